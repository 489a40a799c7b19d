"""The request gate of the running service, over real sockets: refusals, preflights, the
access token, routes, and which requests wait for the lock."""
import re
import socket
import time

import support
from support import (ORIGIN, Sandbox, Service, build, common_headers, connect, exchange,
                     json_headers, page_headers, read, read_response)

TEXT = {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"}
PREFLIGHT = {**common_headers(), "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
             "Access-Control-Allow-Headers": "Content-Type, Authorization",
             "Access-Control-Allow-Private-Network": "true"}
PAIRING_REQUIRED = b'{"error":"Pairing required"}\n'
NOT_FOUND = b'{"error":"Not found"}\n'
STATUS_BODY = re.compile(rb'\{"configured":true,"gain":1\d\d,"scope":"Equalizer APO output devices",'
                         rb'"version":"1\.0"\}\n')

# Each kind of answer, exactly: status line, body and the full set of headers besides Date.
ANSWERS = {
    "host": (b"HTTP/1.1 403 Forbidden", b"Invalid host\n",
             {**TEXT, "Content-Length": "13"}),
    "origin": (b"HTTP/1.1 403 Forbidden", b"Origin not allowed\n",
               {**TEXT, "Content-Length": "19"}),
    "preflight": (b"HTTP/1.1 204 No Content", b"", PREFLIGHT),
    "pairing": (b"HTTP/1.1 401 Unauthorized", PAIRING_REQUIRED, json_headers(PAIRING_REQUIRED)),
    "notfound": (b"HTTP/1.1 404 Not Found", NOT_FOUND, json_headers(NOT_FOUND)),
}


def gate_cases(token):
    """(name, method, target, headers, expected kind); "status" means the status endpoint."""
    good = page_headers(token)
    scheme, _, host = ORIGIN.partition("://")
    return [
        ("host localhost", "GET", "/status", page_headers(token, host="localhost:19871"), "host"),
        ("host without port", "GET", "/status", page_headers(token, host="127.0.0.1"), "host"),
        ("host [::1]", "GET", "/status", page_headers(token, host="[::1]:19871"), "host"),
        ("wrong host and origin", "OPTIONS", "/pair",
         page_headers(host="localhost:19871", origin="https://evil.example"), "host"),
        ("absolute-form target names another host", "GET", "http://localhost:19871/status",
         good, "host"),
        ("no Origin", "GET", "/status", [("Host", support.AUTHORITY)], "origin"),
        ("Origin with trailing slash", "GET", "/status", page_headers(token, ORIGIN + "/"), "origin"),
        ("Origin with port", "GET", "/status", page_headers(token, ORIGIN + ":443"), "origin"),
        ("Origin over http", "GET", "/status", page_headers(token, "http://" + host), "origin"),
        ("Origin in capitals", "GET", "/status", page_headers(token, ORIGIN.upper()), "origin"),
        ("Origin null", "GET", "/status", page_headers(token, "null"), "origin"),
        ("preflight from another origin", "OPTIONS", "/pair",
         page_headers(origin="https://evil.example"), "origin"),
        ("preflight", "OPTIONS", "/pair", page_headers() + [
            ("Access-Control-Request-Method", "POST"),
            ("Access-Control-Request-Headers", "content-type"),
            ("Access-Control-Request-Private-Network", "true")], "preflight"),
        ("preflight to any path", "OPTIONS", "/anything", page_headers(), "preflight"),
        ("no token", "GET", "/status", page_headers(), "pairing"),
        ("GET /pair without token", "GET", "/pair", page_headers(), "pairing"),
        ("scheme in lower case", "GET", "/status", page_headers() + [
            ("Authorization", "bearer " + token)], "pairing"),
        ("two blanks after Bearer", "GET", "/status", page_headers() + [
            ("Authorization", "Bearer  " + token)], "pairing"),
        ("token in capitals", "GET", "/status", page_headers(token.upper()), "pairing"),
        ("wrong token sent first", "GET", "/status", page_headers() + [
            ("Authorization", "Bearer " + "0" * 64), ("Authorization", "Bearer " + token)],
         "pairing"),
        ("right token sent first", "GET", "/status", good + [
            ("Authorization", "Bearer " + "0" * 64)], "status"),
        ("GET /pair with token", "GET", "/pair", good, "notfound"),
        ("root path", "GET", "/", good, "notfound"),
        ("trailing slash", "GET", "/status/", good, "notfound"),
        ("doubled slash", "GET", "//status", good, "notfound"),
        ("GET /gain", "GET", "/gain", good, "notfound"),
        ("POST /status", "POST", "/status", good, "notfound"),
        ("GET /quit", "GET", "/quit", good, "notfound"),
        ("lower-case method", "get", "/status", good, "notfound"),
        ("query dropped", "GET", "/status?x=1", good, "status"),
        ("percent-encoded path", "GET", "/st%61tus", good, "status"),
        ("absolute-form target", "GET", "http://127.0.0.1:19871/status",
         page_headers(token, host="example.com:80"), "status"),
        ("header names in any case", "GET", "/status", [
            ("HOST", support.AUTHORITY), ("origin", ORIGIN), ("AUTHORIZATION", "Bearer " + token)],
         "status"),
    ]


class Gate(support.HttpCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.service = Service(cls.sandbox.env())
        cls.token = support.pair(cls.service.pairing_code())

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.sandbox.close()

    def test_gate_answers(self):
        for name, method, target, headers, kind in gate_cases(self.token):
            with self.subTest(name):
                resp = exchange(build(method, target, headers))
                if kind == "status":
                    self.assertEqual(resp.status, 200, resp)
                    self.assertRegex(resp.body, STATUS_BODY)
                    self.assertHeaders(resp, json_headers(resp.body))
                else:
                    self.assertAnswer(resp, *ANSWERS[kind])

    def test_pairing_route_ignores_authorization(self):
        for auth in ("garbage", "Bearer " + "f" * 64):
            with self.subTest(auth=auth):
                resp = exchange(build("POST", "/pair", page_headers() + [("Authorization", auth)],
                                      b'{"code":"x"}'))
                self.assertEqual((resp.status, resp.body), (401, b'{"error":"Incorrect code"}\n'))

    def test_a_slow_gain_request_holds_only_authenticated_requests(self):
        gain_body = b'{"gain":150}'
        before = read(self.sandbox.gain)
        with connect(timeout=10) as slow:
            slow.sendall(build("POST", "/gain", page_headers(self.token)
                               + [("Content-Length", str(len(gain_body)))]) + gain_body[:5])
            time.sleep(0.2)  # the gain request now holds the lock, waiting for its body

            # Turned away before the lock: answered while the body is still incomplete (the
            # rest is only sent after these answers, so a waiting answer would time out here).
            for kind, data in [
                ("host", build("GET", "/status", page_headers(self.token, host="localhost:19871"))),
                ("preflight", build("OPTIONS", "/gain", page_headers())),
                ("pairing", build("GET", "/status", page_headers())),
            ]:
                with self.subTest(kind):
                    self.assertAnswer(exchange(data, timeout=5), *ANSWERS[kind])

            # Authenticated: waits for the gain request to finish.
            with connect(timeout=10) as waiting:
                waiting.sendall(build("GET", "/status", page_headers(self.token)))
                waiting.settimeout(1.0)
                with self.assertRaises(socket.timeout, msg="status answered while the lock was held"):
                    waiting.recv(1)
                self.assertEqual(read(self.sandbox.gain), before)

                slow.sendall(gain_body[5:])
                gain = read_response(slow)
                self.assertEqual((gain.status, gain.body), (200, b'{"configured":true,"gain":150}\n'))
                waiting.settimeout(5)
                status = read_response(waiting)
                self.assertEqual(status.status, 200)
                self.assertIn(b'"gain":150', status.body)
        self.assertEqual(read(self.sandbox.gain), support.gain_file("3.5218"))


if __name__ == "__main__":
    support.main()
