"""GET /health: the output devices (from the stand-in folder of QUILLMERE_AUDIO_FOLDER) and the
other Preamp lines of config.txt, read afresh for each request, over real sockets."""
import os

import support
from support import (HOOK_BLOCK, Sandbox, Service, build, exchange, json_headers, page_headers,
                     write)

# Equalizer APO's config.txt as its installer writes it, hooked, and its example.txt.
SHIPPED_CONFIG = (b"Preamp: -6 dB\r\nInclude: example.txt\r\n"
                  b"GraphicEQ: 25 0; 40 0; 63 0; 100 0; 160 0; 250 0; 400 0; 630 0; 1000 0; 1600 0; "
                  b"2500 0; 4000 0; 6300 0; 10000 0; 16000 0\r\n" + HOOK_BLOCK)
SHIPPED_EXAMPLE = (b"# This is an example of a configuration file\r\n"
                   b"Filter: ON PK Fc 50 Hz Gain -10 dB Q 2.50\r\n"
                   b"Filter: ON PK Fc 100 Hz Gain 5 dB Q 3.00\r\n")

DEVICES = {
    "{speakers}": "name=스피커 (Realtek(R) Audio)\nactive=1\napo=1\neffects=1\n",
    "{hdmi}": "name=HDMI (NVIDIA High Definition Audio)\nactive=1\napo=0\neffects=1\n",
    "{usb}": "name=헤드셋 (USB Audio)\nactive=1\napo=1\neffects=0\n",
    "{unplugged}": "name=Bluetooth\nactive=0\napo=1\neffects=1\n",
}


def device(name, apo, default, effects):
    flag = lambda b: b"true" if b else b"false"
    return (b'{"apo":' + flag(apo) + b',"default":' + flag(default) + b',"effects":' + flag(effects)
            + b',"name":"' + name.encode() + b'"}')


def health_body(devices, preamp, partial):
    """The answer's exact bytes; "app" is the version project() sets, as CTest passes it on."""
    return (b'{"app":"' + support.VERSION.encode() + b'","devices":[' + b",".join(devices)
            + b'],"preamp":' + preamp + b',"preampPartial":' + (b"true" if partial else b"false") + b"}\n")


def undated(resp):
    """The status line, headers and body, without the Date header."""
    return resp.status_line, [h for h in resp.headers if h[0].lower() != "date"], resp.body


class Health(support.HttpCase):
    def setUp(self):
        self.sb = Sandbox(config=SHIPPED_CONFIG)
        self.addCleanup(self.sb.close)
        write(os.path.join(self.sb.config_dir, "example.txt"), SHIPPED_EXAMPLE)
        self.audio = os.path.join(self.sb.root, "audio")
        os.makedirs(self.audio)
        for name, text in DEVICES.items():
            write(os.path.join(self.audio, name), text.encode())
        write(os.path.join(self.audio, "default"), b"{speakers}\n")

    def health(self, token):
        return exchange(build("GET", "/health", page_headers(token)))

    def test_devices_default_first_and_the_shipped_preamp_read_afresh(self):
        self.assertRegex(support.VERSION, r"^[0-9]+\.[0-9]+\.[0-9]+$", "QUILLMERE_VERSION from CTest")
        with Service(self.sb.env(QUILLMERE_AUDIO_FOLDER=self.audio)) as service:
            token = support.pair(service.pairing_code())
            expected = health_body([
                device("스피커 (Realtek(R) Audio)", True, True, True),
                device("HDMI (NVIDIA High Definition Audio)", False, False, True),
                device("헤드셋 (USB Audio)", True, False, False),
            ], b"-6", False)
            self.assertAnswer(self.health(token), b"HTTP/1.1 200 OK", expected, json_headers(expected))

            # Another default, a narrowing line and a missing include: seen at the next request.
            write(os.path.join(self.audio, "default"), b"{usb}")
            write(self.sb.config, b"Preamp: -1.25 dB\r\nInclude: gone.txt\r\nPreamp: -0.5dB\r\n"
                  b"Device: HDMI\r\nPreamp: -20 dB\r\n" + HOOK_BLOCK)
            expected = health_body([
                device("헤드셋 (USB Audio)", True, True, False),
                device("HDMI (NVIDIA High Definition Audio)", False, False, True),
                device("스피커 (Realtek(R) Audio)", True, False, True),
            ], b"-1.75", True)
            self.assertEqual(self.health(token).body, expected)

            # A default that is not active is no default.
            write(os.path.join(self.audio, "default"), b"{unplugged}")
            os.remove(os.path.join(self.audio, "{hdmi}"))
            expected = health_body([
                device("스피커 (Realtek(R) Audio)", True, False, True),
                device("헤드셋 (USB Audio)", True, False, False),
            ], b"-1.75", True)
            self.assertEqual(self.health(token).body, expected)

            # The gate: a preflight as for /status, and no answer without the token.
            preflight = exchange(build("OPTIONS", "/health", page_headers() + [
                ("Access-Control-Request-Method", "GET"),
                ("Access-Control-Request-Headers", "authorization")]))
            status_preflight = exchange(build("OPTIONS", "/status", page_headers() + [
                ("Access-Control-Request-Method", "GET"),
                ("Access-Control-Request-Headers", "authorization")]))
            self.assertEqual(preflight.status, 204)
            self.assertEqual(undated(preflight), undated(status_preflight))
            for token_sent in (None, "0" * 64):
                with self.subTest(token=token_sent):
                    refused = self.health(token_sent)
                    self.assertEqual((refused.status, refused.body),
                                     (401, b'{"error":"Pairing required"}\n'))
                    self.assertEqual(undated(refused),
                                     undated(exchange(build("GET", "/status", page_headers(token_sent)))))
        # Nothing was written anywhere but the gain file.
        self.assertEqual(self.sb.config_files(), ["config.txt", "example.txt", "quillmere-web-gain.txt"])

    def test_without_the_folder_there_are_no_devices(self):
        for name, env in (("unset", {}), ("empty", {"QUILLMERE_AUDIO_FOLDER": ""}),
                          ("missing", {"QUILLMERE_AUDIO_FOLDER": os.path.join(self.sb.root, "none")})):
            with self.subTest(name), Service(self.sb.env(**env)) as service:
                token = support.pair(service.pairing_code())
                self.assertEqual(self.health(token).body, health_body([], b"-6", False))
                self.assertEqual(service.stderr(), support.pairing_notice(service.pairing_code()))


if __name__ == "__main__":
    support.main()
