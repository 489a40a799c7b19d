"""The session's end on the POSIX stand-in: SIGTERM, SIGINT and SIGHUP reset the gain to 0 dB
under the lock, as quit does, and the service ends with status 0."""
import signal
import socket
import subprocess
import time

import support
from support import GAIN_0DB, Sandbox, Service, build, page_headers, read, read_response

GAIN_200 = support.gain_file("6.0206")
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


class SessionEnd(support.HttpCase):
    def boosted(self, sb, **popen):
        """A service paired and boosted to 200 %; returns it and its token."""
        service = Service(sb.env(), **popen)
        self.addCleanup(service.stop)
        token = support.pair(service.pairing_code())
        resp = support.exchange(build("POST", "/gain", page_headers(token), b'{"gain":200}'))
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(read(sb.gain), GAIN_200)
        return service, token

    def assertEnded(self, service, within):
        started = time.monotonic()
        self.assertEqual(service.wait(timeout=within), 0)
        self.assertTrue(support.port_closed())
        return time.monotonic() - started

    def test_each_signal_resets_the_gain_and_ends_with_status_0(self):
        for sig in SIGNALS:
            with self.subTest(sig.name), Sandbox() as sb:
                service, _ = self.boosted(sb)
                service.proc.send_signal(sig)
                self.assertEnded(service, within=5)
                self.assertEqual(read(sb.gain), GAIN_0DB)
                # No notice or other output beyond the pairing-code notice.
                self.assertEqual(service.stderr(), support.pairing_notice(service.pairing_code()))

    def test_reset_waits_for_a_request_that_holds_the_lock(self):
        with Sandbox() as sb:
            service, token = self.boosted(sb)
            body = b'{"gain":150}'
            with support.connect() as s:
                # The gate takes the lock before the body is read: the request holds it.
                s.sendall(build("POST", "/gain", page_headers(token) + [("Content-Length", str(len(body)))]))
                time.sleep(0.3)
                service.proc.send_signal(signal.SIGTERM)
                time.sleep(0.5)
                self.assertIsNone(service.proc.poll(), "ended without waiting for the lock")
                s.sendall(body)
                self.assertEqual(read_response(s).body, b'{"configured":true,"gain":150}\n')
            self.assertEnded(service, within=5)
            # The reset came after the request's write, not before it.
            self.assertEqual(read(sb.gain), GAIN_0DB)

    def test_a_lock_held_too_long_ends_the_service_without_the_reset(self):
        with Sandbox() as sb:
            service, token = self.boosted(sb)
            with support.connect() as s:
                s.sendall(build("POST", "/gain", page_headers(token) + [("Content-Length", "12")]))
                time.sleep(0.3)
                service.proc.send_signal(signal.SIGTERM)
                took = self.assertEnded(service, within=8)
            self.assertGreater(took, 2.5)
            self.assertEqual(read(sb.gain), GAIN_200)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As nohup leaves SIGHUP, and a shell leaves SIGINT for a background job.
        with Sandbox() as sb:
            service, _ = self.boosted(
                sb, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
            service.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertIsNone(service.proc.poll(), "an ignored SIGHUP ended the service")
            self.assertEqual(read(sb.gain), GAIN_200)
            service.proc.send_signal(signal.SIGTERM)
            self.assertEnded(service, within=5)
            self.assertEqual(read(sb.gain), GAIN_0DB)


if __name__ == "__main__":
    support.main()
