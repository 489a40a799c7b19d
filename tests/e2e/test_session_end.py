"""The session's end on the POSIX stand-in: SIGTERM, SIGINT and SIGHUP reset the gain to 0 dB
under the lock, as quit does, and the service ends with status 0. The end is final: no gain
reaches the gain file after the reset, and no signal, however many and whenever they come,
ends the process otherwise than with status 0."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import unittest

import support
from support import GAIN_0DB, Sandbox, Service, build, page_headers, read, read_response

GAIN_200 = support.gain_file("6.0206")
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
ENDING = b'{"error":"the service is ending"}\n'


def hold_the_lock(s, token, length=12):
    """Sends a gain request's head alone on s: the gate takes the lock before the body is read, so
    the request holds it, its body still to come."""
    s.sendall(build("POST", "/gain", page_headers(token) + [("Content-Length", str(length))]))
    time.sleep(0.3)


class SessionEnd(support.HttpCase):
    def boosted(self, sb, gain=200, **popen):
        """A service paired and boosted; returns it and its token."""
        service = Service(sb.env(), **popen)
        self.addCleanup(service.stop)
        token = support.pair(service.pairing_code())
        resp = support.exchange(build("POST", "/gain", page_headers(token), b'{"gain":%d}' % gain))
        self.assertEqual(resp.status, 200, resp)
        self.assertNotEqual(read(sb.gain), GAIN_0DB)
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
                hold_the_lock(s, token, len(body))
                service.proc.send_signal(signal.SIGTERM)
                time.sleep(0.5)
                self.assertIsNone(service.proc.poll(), "ended without waiting for the lock")
                s.sendall(body)
                self.assertEqual(read_response(s).body, b'{"configured":true,"gain":150}\n')
            self.assertEnded(service, within=5)
            # The reset came after the request's write, not before it.
            self.assertEqual(read(sb.gain), GAIN_0DB)

    def test_a_lock_held_too_long_ends_the_service_with_the_reset_all_the_same(self):
        # The request's body never comes: after the wait for the lock the end is made without it.
        with Sandbox() as sb:
            service, token = self.boosted(sb)
            with support.connect() as s:
                hold_the_lock(s, token)
                service.proc.send_signal(signal.SIGTERM)
                took = self.assertEnded(service, within=10)
            self.assertGreater(took, 2.5)
            self.assertEqual(read(sb.gain), GAIN_0DB)

    def test_a_gain_queued_behind_the_end_writes_nothing(self):
        # A holds the lock (its body still to come) when the end begins; B's whole request then
        # queues for the lock behind the end. A's gain is written before the reset, B's never.
        for run in range(3):
            with self.subTest(run=run), Sandbox() as sb:
                service, token = self.boosted(sb, gain=150)
                body = b'{"gain":180}'
                with support.connect() as a, support.connect() as b:
                    hold_the_lock(a, token, len(body))
                    service.proc.send_signal(signal.SIGTERM)
                    time.sleep(0.3)
                    b.sendall(build("POST", "/gain", page_headers(token), b'{"gain":200}'))
                    time.sleep(0.3)
                    a.sendall(body)
                    self.assertEqual(read_response(a).body, b'{"configured":true,"gain":180}\n')
                    # The end usually closes B's connection before its answer goes out.
                    answer = support.read_to_end(b)
                    if answer:
                        self.assertRegex(answer, rb"^HTTP/1.1 503 Service Unavailable\r\n")
                        self.assertTrue(answer.endswith(b"\r\n\r\n" + ENDING), answer)
                self.assertEnded(service, within=10)
                self.assertEqual(read(sb.gain), GAIN_0DB)

    def test_back_to_back_gains_from_a_keep_alive_client_end_at_0_dB(self):
        for run in range(5):
            with self.subTest(run=run), Sandbox() as sb:
                service, token = self.boosted(sb, gain=150)
                answers = []

                def client():
                    request = build("POST", "/gain", page_headers(token), b'{"gain":200}')
                    buf = bytearray()
                    try:
                        with support.connect() as s:
                            while True:
                                s.sendall(request)
                                answers.append(read_response(s, buf))
                    except OSError:
                        pass  # the end closed the connection

                thread = threading.Thread(target=client)
                thread.start()
                time.sleep(0.2)
                service.proc.send_signal(signal.SIGTERM)
                self.assertEnded(service, within=10)
                thread.join(10)
                self.assertEqual(read(sb.gain), GAIN_0DB)
                self.assertTrue(answers)
                for resp in answers:
                    self.assertIn((resp.status, resp.body),
                                  [(200, b'{"configured":true,"gain":200}\n'), (503, ENDING)])

    def test_a_second_signal_during_the_end_changes_nothing(self):
        # Right after the first, and while the end waits for a lock that a request holds.
        for run in range(10):
            with self.subTest(run=run), Sandbox() as sb:
                service, _ = self.boosted(sb)
                os.kill(service.proc.pid, signal.SIGTERM)
                os.kill(service.proc.pid, signal.SIGHUP)
                self.assertEnded(service, within=10)
                self.assertEqual(read(sb.gain), GAIN_0DB)
        with Sandbox() as sb:
            service, token = self.boosted(sb)
            with support.connect() as s:
                hold_the_lock(s, token)
                service.proc.send_signal(signal.SIGTERM)
                time.sleep(0.5)
                service.proc.send_signal(signal.SIGHUP)
                service.proc.send_signal(signal.SIGINT)
                self.assertEnded(service, within=10)
            self.assertEqual(read(sb.gain), GAIN_0DB)

    def test_a_signal_as_a_quit_ends_serving(self):
        # Quit ends serving a second after its answer; the signal comes about then, before or
        # after. Either way the process ends with status 0 without waiting for the lock's wait
        # (3 s): nothing is left to wait for.
        for delay in (0.9, 0.95, 1.0, 1.0, 1.05, 1.1):
            with self.subTest(delay=delay), Sandbox() as sb:
                service, token = self.boosted(sb)
                resp = support.exchange(build("POST", "/quit", page_headers(token), b""))
                self.assertEqual(resp.status, 200, resp)
                time.sleep(delay)
                signalled = time.monotonic()
                service.proc.send_signal(signal.SIGTERM)
                self.assertEqual(service.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - signalled, 2.5)
                self.assertEqual(read(sb.gain), GAIN_0DB)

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


class StartUp(unittest.TestCase):
    """A signal during start-up. The service takes the signals over before anything else (strace
    shows the order), so that a signal at any later point of the start ends it with status 0;
    it writes 0 dB only once the port is ours. (A signal that comes before the program's first
    instruction takes its default action whatever the program does: no test sends one then.)"""

    # With SIGUSR1, the stand-in's change of the console session, taken over in the same step.
    TAKE_OVER = re.compile(r"rt_sigprocmask\(SIG_BLOCK, \[(HUP )?(INT )?(USR1 )?TERM\]")
    DELAYS = [i / 10000 for i in range(20)]  # 0 to 1.9 ms after the take-over: the start's span

    def test_the_signals_are_taken_over_before_the_start_does_anything(self):
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("strace is not installed (scripts/bootstrap installs it)")
        with Sandbox() as sb, socket.socket() as other:
            other.bind((support.HOST, support.PORT))  # another copy serves: the start ends after its tries
            other.listen()
            log = os.path.join(sb.root, "trace")
            done = support.run(["-qq", "-o", log, support.PROGRAM], sb.env(), program=strace)
            self.assertEqual(done.returncode, 0, done.stderr)
            calls = support.read(log).decode(errors="replace").splitlines()
            taken = next((i for i, line in enumerate(calls) if self.TAKE_OVER.match(line)), None)
            self.assertIsNotNone(taken, "the signals were never taken over")
            for line in calls[:taken]:
                self.assertNotIn(sb.root, line, "the start's work came before the take-over")
                self.assertNotRegex(line, r"^(socket|bind)\(", "the start's work came before the take-over")
            self.assertRegex("\n".join(calls[taken:]), r"\nsocket\(")

    @staticmethod
    def start_and_signal(sb, delay):
        """Starts the service and sends SIGTERM `delay` seconds after it has taken the signals
        over; returns the process and the file of its standard error."""
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([support.PROGRAM], env=sb.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        if taken_over(proc.pid):
            time.sleep(delay)
            proc.send_signal(signal.SIGTERM)
        return proc, err

    @staticmethod
    def ended(proc, err):
        """The exit status and standard error of a process from start_and_signal."""
        with err:
            status = proc.wait(timeout=30)
            err.seek(0)
            return status, err.read()

    def signalled_start(self, sb, delay):
        """Starts the service with the gain file at 200 %, signalled as start_and_signal does;
        returns its exit status and standard error."""
        support.write(sb.gain, GAIN_200)
        return self.ended(*self.start_and_signal(sb, delay))

    def test_a_signal_during_the_start_ends_it_with_status_0(self):
        with Sandbox() as sb:
            for delay in self.DELAYS * 2:
                with self.subTest(delay=delay):
                    status, err = self.signalled_start(sb, delay)
                    self.assertEqual(status, 0, err)
                    # The port was free: it became ours, and the start wrote 0 dB.
                    self.assertEqual(read(sb.gain), GAIN_0DB)
                    self.assertTrue(support.port_closed())

    def test_a_signal_while_another_copy_serves_leaves_its_gain_alone(self):
        with Sandbox() as sb, socket.socket() as other:
            other.bind((support.HOST, support.PORT))
            other.listen()
            support.write(sb.gain, GAIN_200)
            # Each start tries the port for seconds before it gives up; the starts are signalled
            # one after another and their tries overlap, none of them writing the gain file.
            started = [(delay, *self.start_and_signal(sb, delay)) for delay in self.DELAYS]
            for delay, proc, err in started:
                with self.subTest(delay=delay):
                    status, err = self.ended(proc, err)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(err, support.notice("퀼미어 PC 연결", support.PORT_TEXT))
            self.assertEqual(read(sb.gain), GAIN_200)


def taken_over(pid):
    """Waits until process pid blocks SIGTERM; False when it ends first."""
    bit = 1 << (signal.SIGTERM - 1)
    while True:
        try:
            status = support.read(f"/proc/{pid}/status")
        except OSError:
            return False
        if re.search(rb"\nState:\s+Z", status):
            return False
        m = re.search(rb"\nSigBlk:\s+([0-9a-f]+)", status)
        if m and int(m[1], 16) & bit:
            return True


if __name__ == "__main__":
    support.main()
