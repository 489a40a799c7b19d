"""GET /health: the output devices (from the stand-in folder of QUILLMERE_AUDIO_FOLDER) and the
other Preamp lines of config.txt, read afresh for each request, over real sockets; a hostile
config folder that cannot make the check long; and a check that never ends (the stand-in's
default device file as a FIFO, as a system that does not answer), which neither the start nor
a gain nor the end waits for."""
import os
import signal

import support
from support import (GAIN_0DB, HOOK_BLOCK, Sandbox, Service, build, connect, exchange, json_headers,
                     page_headers, read, read_to_end, write)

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

    def test_devices_that_cannot_be_read_are_unknown(self):
        not_a_folder = os.path.join(self.sb.root, "audio-file")
        write(not_a_folder, b"")
        with Service(self.sb.env(QUILLMERE_AUDIO_FOLDER=not_a_folder)) as service:
            token = support.pair(service.pairing_code())
            self.assertEqual(self.health(token).body,
                             b'{"app":"' + support.VERSION.encode()
                             + b'","devices":[],"devicesUnknown":true,"preamp":-6,"preampPartial":false}\n')


class HostileConfig(support.HttpCase):
    """Whatever the config folder holds, the answer comes and is right. Nothing is timed."""

    def health(self, token):
        resp = exchange(build("GET", "/health", page_headers(token)), timeout=60)
        self.assertEqual(resp.status, 200, resp)
        return resp.body

    def test_thousands_of_includes_and_equalizer_apos_own_reading(self):
        lines = b"".join(b"Include: missing-%d.txt\r\n" % i for i in range(12000))
        with Sandbox(config=b"Preamp: -6 dB\r\n" + lines + HOOK_BLOCK) as sb, Service(sb.env()) as service:
            token = support.pair(service.pairing_code())
            self.assertEqual(self.health(token), health_body([], b"-6", True))
            # A config.txt of nearly 4 MiB of them: still hooked, and the sum still ends early.
            filler = b"".join(b"Include: gone/%07d.txt\r\n" % i
                              for i in range((4 * 1024 * 1024 - 400) // len(b"Include: gone/0000000.txt\r\n")))
            write(sb.config, b"Preamp: -6 dB\r\n" + filler + HOOK_BLOCK)
            self.assertEqual(self.health(token), health_body([], b"-6", True))
            status = exchange(build("GET", "/status", page_headers(token)))
            self.assertTrue(status.body.startswith(b'{"configured":true,'), status)
            # Commands in Equalizer APO's letter case only; ',' for the point; what follows the
            # number ignored.
            write(sb.config, b"preamp: -20 dB\r\nPreamp: -6,5 dB # the room\r\nPreamp: 1e-1 dB\r\n"
                  b"device: Speakers\r\nPreamp: -0.1 dB\r\n" + HOOK_BLOCK)
            self.assertEqual(self.health(token), health_body([], b"-6.5", False))

    def test_links_below_the_config_folder_are_not_followed(self):
        with Sandbox(config=b"Include: a.txt\r\nInclude: out/eq.txt\r\nInclude: eq.txt\r\n" + HOOK_BLOCK) as sb:
            outside = os.path.join(sb.root, "elsewhere")
            os.makedirs(outside)
            write(os.path.join(outside, "eq.txt"), b"Preamp: -10 dB\r\n")
            os.symlink(outside, os.path.join(sb.config_dir, "out"))
            os.symlink(os.path.join(outside, "eq.txt"), os.path.join(sb.config_dir, "eq.txt"))
            links = [f"d{i}" for i in range(4)]
            for link in links:
                os.symlink(".", os.path.join(sb.config_dir, link))
            write(os.path.join(sb.config_dir, "a.txt"),
                  b"Preamp: -0.001 dB\r\n" + b"".join(b"Include: %s/a.txt\r\n" % l.encode() for l in links))
            with Service(sb.env()) as service:
                token = support.pair(service.pairing_code())
                self.assertEqual(self.health(token), health_body([], b"-0.001", True))


class StuckCheck(support.HttpCase):
    """The device check waits for ever: the stand-in's default device file is a FIFO that nobody
    writes."""

    def setUp(self):
        self.sb = Sandbox(config=SHIPPED_CONFIG)
        self.addCleanup(self.sb.close)
        self.audio = os.path.join(self.sb.root, "audio")
        os.makedirs(self.audio)
        write(os.path.join(self.audio, "{speakers}"), DEVICES["{speakers}"].encode())
        os.mkfifo(os.path.join(self.audio, "default"))

    def test_the_start_a_gain_and_the_end_do_not_wait_for_it(self):
        with Service(self.sb.env(QUILLMERE_AUDIO_FOLDER=self.audio)) as service:
            # The code's notice and pairing come although the first check never ends.
            token = support.pair(service.pairing_code())
            waiting = connect(timeout=30)
            self.addCleanup(waiting.close)
            waiting.sendall(build("GET", "/health", page_headers(token)))
            # Meanwhile the status and a gain are answered, and the gain is written.
            self.assertEqual(exchange(build("GET", "/status", page_headers(token))).status, 200)
            resp = exchange(build("POST", "/gain", page_headers(token), b'{"gain":200}'))
            self.assertEqual(resp.status, 200, resp)
            self.assertEqual(read(self.sb.gain), support.gain_file("6.0206"))
            # The end, with the health request still waiting for its check: 0 dB and status 0.
            service.proc.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(timeout=30), 0)
            self.assertEqual(read(self.sb.gain), GAIN_0DB)
            # The check never ended: the request got no answer, or (on a machine slow enough
            # to take 8 s for the steps above) the one that says so.
            left = read_to_end(waiting)
            self.assertTrue(left == b"" or left.endswith(b'{"error":"the sound check did not finish"}\n'), left)
            self.assertTrue(support.port_closed())


if __name__ == "__main__":
    support.main()
