"""What the HTTP server of the running service answers by itself, over real sockets."""
import select
import socket
import threading
import time

import support
from support import Sandbox, Service, build, connect, page_headers, read_response, read_to_end

ANSWER_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
              b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              b"431 Request Header Fields Too Large")
ANSWER_400 = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              b"Connection: close\r\n\r\n400 Bad Request")
PAIRING_REQUIRED = b'{"error":"Pairing required"}\n'


def padded_head(total):
    """A GET /status head from the page, without a token, filled up to total bytes."""
    head = build("GET", "/status", page_headers() + [("X-Fill", "")])
    fill = total - len(head)
    return build("GET", "/status", page_headers() + [("X-Fill", "f" * fill)])


# Head shapes that never end, after the request line; each is cut to what a client may send
# before it must have been answered. A head that has not ended within the limit is refused
# with 431, malformed or not.
REQUEST_LINE = b"GET /status HTTP/1.1\r\n"
HEAD_LIMIT = 12_288
SEND_AT_MOST = HEAD_LIMIT + 4_096
HEAD_SHAPES = [
    ("empty values 'a:'", b"a:\r\n" * 5_000, ANSWER_431),
    ("empty values 'a: '", b"a: \r\n" * 5_000, ANSWER_431),
    ("many small fields", b"".join(b"X-%d: v\r\n" % i for i in range(3_000)), ANSWER_431),
    ("one large field", b"X-Fill: " + b"f" * 20_000, ANSWER_431),
    ("obsolete line folding", b"X-Fold: a\r\n" + b" b\r\n" * 5_000, ANSWER_431),
    ("bare CR", b"X-CR: a\rb\r\n" * 2_000, ANSWER_431),
]


def send_split(sock, data, split):
    """Sends data as the named split makes it arrive (TCP_NODELAY is set, and pauses let the
    server read each piece on its own)."""
    if split == "one segment":
        sock.sendall(data)
    elif split == "request line alone, then the rest":
        sock.sendall(data[:len(REQUEST_LINE)])
        time.sleep(0.1)
        sock.sendall(data[len(REQUEST_LINE):])
    elif split == "1000-byte pieces":
        for at in range(0, len(data), 1_000):
            sock.sendall(data[at:at + 1_000])
            time.sleep(0.002)
    elif split == "one byte per read for the first 100 bytes":
        for at in range(100):
            sock.sendall(data[at:at + 1])
            time.sleep(0.002)
        sock.sendall(data[100:])
    else:
        raise ValueError(split)


HEAD_SPLITS = ["one segment", "request line alone, then the rest", "1000-byte pieces",
               "one byte per read for the first 100 bytes"]


class HttpServer(support.HttpCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.service = Service(cls.sandbox.env())
        cls.service.pairing_code()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.sandbox.close()

    def tearDown(self):
        self.assertIsNone(self.service.proc.poll(), "the service ended")

    def test_head_size_limit(self):
        for total in (300, 12_000):
            with self.subTest(head_bytes=total):
                head = padded_head(total)
                self.assertEqual(len(head), total)
                resp = support.exchange(head)
                self.assertEqual((resp.status, resp.body), (401, PAIRING_REQUIRED))
        with connect(timeout=10) as s:
            s.sendall(padded_head(13_000))
            got = read_to_end(s)  # the answer, then the end of the server's sending side
            answered = time.monotonic()
            # The socket itself stays open for a while: bytes sent now are taken in, until its
            # close turns them into a reset.
            lingered = None
            while time.monotonic() - answered < 5:
                try:
                    s.send(b"x")
                except OSError:
                    lingered = time.monotonic() - answered
                    break
                time.sleep(0.02)
        self.assertEqual(got, ANSWER_431)
        self.assertIsNotNone(lingered, "connection not closed")
        self.assertGreaterEqual(lingered, 0.3, "closed without the half-second linger")

    def test_head_limit_holds_for_every_shape_and_split(self):
        prefix = REQUEST_LINE + b"Host: 127.0.0.1:19871\r\nConnection: close\r\n"
        for shape, fill, answer in HEAD_SHAPES:
            data = (prefix + fill)[:SEND_AT_MOST]
            self.assertEqual(len(data), SEND_AT_MOST, shape)
            for split in HEAD_SPLITS:
                with self.subTest(shape=shape, split=split), connect(timeout=10) as s:
                    try:
                        send_split(s, data, split)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # refused before everything went out: the answer still counts
                    self.assertEqual(read_to_end(s), answer)

    def test_head_trickling_in_is_closed_at_the_head_time_out(self):
        # Four bytes every 50 ms stay far below the size limit; the head must still be whole
        # 5 s after its first bytes, or the connection is closed without an answer.
        with connect(timeout=20) as s:
            start = time.monotonic()
            s.sendall(REQUEST_LINE + b"Host: 127.0.0.1:19871\r\n")
            received, closed_after = b"", None
            while time.monotonic() - start < 12:
                try:
                    s.sendall(b"a:\r\n")
                except OSError:
                    closed_after = time.monotonic() - start
                    break
                if select.select([s], [], [], 0.05)[0]:
                    try:
                        received = s.recv(65536)
                    except ConnectionResetError:
                        received = b""
                    closed_after = time.monotonic() - start
                    break
        self.assertEqual(received, b"")
        self.assertIsNotNone(closed_after, "the trickling head was never cut off")
        self.assertGreaterEqual(closed_after, 4.5)
        self.assertLess(closed_after, 9.0)  # before the 10 s request time-out, on a busy machine too

    def test_empty_lines_before_the_request_line_are_skipped(self):
        for lead in (b"\r\n", b"\r\n\r\n\r\n"):
            with self.subTest(lead=lead):
                resp = support.exchange(lead + build("GET", "/status", page_headers()))
                self.assertEqual((resp.status, resp.body), (401, PAIRING_REQUIRED))
        with self.subTest("one byte at a time"), connect() as s:
            for byte in b"\r\n\r\n":
                s.sendall(bytes([byte]))
                time.sleep(0.05)
            s.sendall(build("GET", "/status", page_headers()))
            resp = read_response(s)
            self.assertEqual((resp.status, resp.body), (401, PAIRING_REQUIRED))

    def test_transfer_codings(self):
        cases = [
            ("gzip", b"abc", 501, b"Unsupported transfer encoding"),
            ("gzip, chunked", b"3\r\nabc\r\n0\r\n\r\n", 501, b"Unsupported transfer encoding"),
            ("chunked", b"3\r\nabc\r\n0\r\n\r\n", 401, PAIRING_REQUIRED),
        ]
        for coding, body, status, answer in cases:
            with self.subTest(coding):
                resp = support.exchange(build("POST", "/gain", page_headers()
                                              + [("Transfer-Encoding", coding)], body))
                self.assertEqual((resp.status, resp.body), (status, answer))

    def test_server_wide_options(self):
        # Answered before the gate: no host or origin checks, no CORS headers.
        for host in (support.AUTHORITY, "example.com"):
            with self.subTest(host=host):
                resp = support.exchange(build("OPTIONS", "*", [("Host", host)]))
                self.assertAnswer(resp, b"HTTP/1.1 200 OK", b"", {"Content-Length": "0"})

    def test_malformed_requests(self):
        cases = [
            ("HTTP/1.1 without Host", build("GET", "/status", [("Origin", support.ORIGIN)]), 400),
            ("two Host headers", build("GET", "/status", page_headers() + [("Host", "x")]), 400),
            ("bad Host", build("GET", "/status", page_headers(host="a b")), 400),
            ("HTTP/1.0 without Host", build("GET", "/status", [("Origin", support.ORIGIN)],
                                            version="HTTP/1.0"), 403),
            # HTTP/1.0 has no transfer codings: the framing is faulty.
            ("HTTP/1.0 with Transfer-Encoding",
             build("POST", "/gain", page_headers() + [("Transfer-Encoding", "chunked")],
                   b"3\r\nabc\r\n0\r\n\r\n", version="HTTP/1.0"), 400),
        ]
        for name, data, status in cases:
            with self.subTest(name), connect() as s:
                s.sendall(data)
                resp = read_response(s)
                self.assertEqual(resp.status, status, resp)
                if status == 400:
                    self.assertEqual(resp.header("Connection"), "close")
                    self.assertEqual(read_to_end(s), b"", "connection left open after 400")
        with connect() as s:
            s.sendall(b"NOT A REQUEST\r\n\r\n")
            self.assertEqual(read_to_end(s), ANSWER_400)

    def test_persistent_connections(self):
        one = build("GET", "/status", page_headers())
        with connect() as s:
            s.sendall(one + one)  # pipelined
            buf = bytearray()
            for _ in range(2):
                self.assertEqual(read_response(s, buf).status, 401)
            s.sendall(one)  # and a third later on the same connection
            self.assertEqual(read_response(s, buf).status, 401)
        with connect() as s:
            s.sendall(build("GET", "/status", page_headers() + [("Connection", "keep-alive")],
                            version="HTTP/1.0"))
            resp = read_response(s)
            self.assertEqual((resp.status_line, resp.header("Connection")),
                             (b"HTTP/1.0 401 Unauthorized", "keep-alive"))

    def test_head_time_out_closes_without_answer(self):
        # Both connections wait side by side; each must be closed with nothing sent back.
        cases = [("silent", b""), ("unfinished head", b"GET /status HTTP/1.1\r\nHost: 127.0")]
        results = {}

        def wait_closed(name, data):
            with connect(timeout=20) as s:
                start = time.monotonic()
                s.sendall(data)
                results[name] = (read_to_end(s), time.monotonic() - start)

        threads = [threading.Thread(target=wait_closed, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for name, _ in cases:
            with self.subTest(name):
                received, waited = results[name]
                self.assertEqual(received, b"")
                self.assertGreaterEqual(waited, 4.0)


if __name__ == "__main__":
    support.main()
