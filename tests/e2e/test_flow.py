"""The companion web application's whole use of the service, and the pairing limit."""
import json
import socket
import subprocess
import time

import support
from support import (HOOKED_CONFIG, PLAIN_CONFIG, Sandbox, Service, build, exchange, gain_file,
                     json_headers, page_headers, read, write)

NOT_HOOKED = b'{"error":"Equalizer APO connection missing; run installer again"}\n'
USE_100_TO_200 = b'{"error":"Use 100 to 200"}\n'


def status_body(configured, gain):
    return (b'{"configured":' + (b"true" if configured else b"false") + b',"gain":'
            + str(gain).encode() + b',"scope":"Equalizer APO output devices","version":"1.0"}\n')


class PageFlow(support.HttpCase):
    def post(self, path, body, token=None):
        return exchange(build("POST", path, page_headers(token), body))

    def status(self, token):
        return exchange(build("GET", "/status", page_headers(token)))

    def test_pair_set_gain_lose_the_hook_and_quit(self):
        with Sandbox() as sb, Service(sb.env()) as service:
            code = service.pairing_code()

            preflight = exchange(build("OPTIONS", "/pair", page_headers() + [
                ("Access-Control-Request-Method", "POST"),
                ("Access-Control-Request-Headers", "content-type")]))
            self.assertEqual(preflight.status, 204)

            paired = self.post("/pair", json.dumps({"code": code}).encode())
            self.assertEqual(paired.status, 200)
            token = json.loads(paired.body)["token"]
            self.assertEqual(paired.body, b'{"configured":true,"gain":100,"token":"'
                             + token.encode() + b'"}\n')
            self.assertHeaders(paired, json_headers(paired.body))
            self.assertRegex(token, "^[0-9a-f]{64}$")

            resp = self.status(token)
            self.assertAnswer(resp, b"HTTP/1.1 200 OK", status_body(True, 100),
                              json_headers(status_body(True, 100)))

            resp = self.post("/gain", b'{"gain":150}', token)
            self.assertAnswer(resp, b"HTTP/1.1 200 OK", b'{"configured":true,"gain":150}\n')
            self.assertEqual(read(sb.gain), gain_file("3.5218"))
            self.assertEqual(self.status(token).body, status_body(True, 150))

            # Refused gains change nothing.
            for body in (b'{"gain":99}', b'{"gain":201}', b'{"gain":150.5}', b'{"gain":1e2}',
                         b'{"gain":"150"}', b'{"gain":150,"x":1}', b''):
                with self.subTest(body=body):
                    resp = self.post("/gain", body, token)
                    self.assertEqual((resp.status, resp.body), (400, USE_100_TO_200))
            resp = self.post("/gain", b'{"GAIN":200}', token)
            self.assertEqual((resp.status, resp.body), (200, b'{"configured":true,"gain":200}\n'))
            self.assertEqual(read(sb.gain), gain_file("6.0206"))
            self.post("/gain", b'{"gain":150}', token)

            # The hook directive disappears while serving.
            write(sb.config, PLAIN_CONFIG)
            resp = self.post("/gain", b'{"gain":175}', token)
            self.assertAnswer(resp, b"HTTP/1.1 409 Conflict", NOT_HOOKED, json_headers(NOT_HOOKED))
            self.assertEqual(read(sb.gain), gain_file("3.5218"))
            self.assertEqual(self.status(token).body, status_body(False, 150))
            resp = self.post("/quit", b"", token)
            self.assertEqual((resp.status, resp.body), (409, NOT_HOOKED))
            self.assertIsNone(service.proc.poll(), "a refused quit ended the service")

            # Back again; quit.
            write(sb.config, HOOKED_CONFIG)
            resp = self.post("/quit", b"", token)
            quit_answered = time.monotonic()
            self.assertAnswer(resp, b"HTTP/1.1 200 OK", b'{"gain":100}\n',
                              json_headers(b'{"gain":100}\n'))
            self.assertEqual(read(sb.gain), support.GAIN_0DB)
            # Still served within the second that follows.
            self.assertEqual(self.status(token).body, status_body(True, 100))

            self.assertEqual(service.wait(10), 0)
            self.assertGreaterEqual(time.monotonic() - quit_answered, 0.8)
            self.assertTrue(support.port_closed())
            self.assertEqual(read(sb.gain), support.GAIN_0DB)

    def test_five_attempts_per_window(self):
        with Sandbox() as sb, Service(sb.env()) as service:
            code = service.pairing_code()
            # Bodies that do not decode are refused without counting.
            for body in (b"", b'{"code":12345678}', b'{"code":"1","extra":1}', b'{}{}') * 2:
                with self.subTest(body=body):
                    resp = self.post("/pair", body)
                    self.assertEqual((resp.status, resp.body), (400, b'{"error":"Invalid code"}\n'))
            other = f"{(int(code) + 1) % 100_000_000:08d}"
            for wrong in (other, code + " ", code[:7], code + "0", None):
                with self.subTest(wrong=wrong):
                    body = b"{}" if wrong is None else json.dumps({"code": wrong}).encode()
                    resp = self.post("/pair", body)
                    self.assertEqual((resp.status, resp.body), (401, b'{"error":"Incorrect code"}\n'))
            resp = self.post("/pair", json.dumps({"CODE": code}).encode())
            self.assertEqual((resp.status, resp.body),
                             (429, b'{"error":"Wait one minute before retrying"}\n'))

    def test_clients_that_never_read_hold_no_one_up(self):
        # Three clients pipeline pairing attempts, whose answers are made under the lock, and
        # never read them: once their sockets are full the server's writes to them wait.
        with Sandbox() as sb, Service(sb.env()) as service:
            token = support.pair(service.pairing_code())
            attempts = build("POST", "/pair", page_headers(), b'{"code":"00000000"}') * 1000
            stuck = []
            for _ in range(3):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect((support.HOST, support.PORT))
                s.settimeout(0.5)
                stuck.append(s)
                sent = 0
                try:
                    while sent < 64 << 20:
                        sent += s.send(attempts)
                except socket.timeout:
                    pass  # the server no longer reads: it waits to write an answer
                self.assertLess(sent, 64 << 20, "the server kept reading")
            try:
                for _ in range(3):
                    started = time.monotonic()
                    resp = self.status(token)
                    waited = time.monotonic() - started
                    self.assertEqual(resp.status, 200)
                    # A stuck client's write waits up to the 10 s write time-out.
                    self.assertLess(waited, 5.0, "a status request waited for a stuck client")
            finally:
                for s in stuck:
                    s.close()
            self.assertEqual(self.status(token).status, 200)

    def test_quit_leaves_no_connection_on_the_port(self):
        # The page keeps its connections open. A connection the service closed in order would
        # linger on port 19871 (FIN_WAIT, TIME_WAIT), where Windows refuses the next start's
        # exclusive listener: at quit the service resets them.
        with Sandbox() as sb, Service(sb.env()) as service:
            token = support.pair(service.pairing_code())
            kept = support.connect(timeout=5)
            kept.sendall(build("GET", "/status", page_headers(token)))
            self.assertEqual(support.read_response(kept).status, 200)
            self.assertEqual(self.post("/quit", b"", token).status, 200)
            kept_port = kept.getsockname()[1]
            self.assertEqual(service.wait(10), 0)
            kept.close()
            sockets = subprocess.run(["ss", "-Htan", f"( sport = :19871 and dport = :{kept_port} )"],
                                     capture_output=True, text=True, check=True).stdout
            self.assertEqual(sockets, "", "the kept connection lingers on the service's port")
            # So a new start gets the port at once.
            with Service(sb.env()) as again:
                again.pairing_code()


if __name__ == "__main__":
    support.main()
