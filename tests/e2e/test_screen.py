"""A PC shared by several people, on the POSIX stand-in: two copies, each in a stand-in session
of its own (QUILLMERE_SESSION_ID), the console session named by the file that
QUILLMERE_CONSOLE_SESSION_FILE names, and SIGUSR1 telling a copy to look at it again. Only the
copy of the session at the screen answers, and the gain file holds its user's gain."""
import math
import os
import signal
import socket
import time

import support
from support import GAIN_0DB, Sandbox, Service, build, exchange, page_headers, read, write

SWITCHES = 100


def gain_bytes(gain):
    """The gain file for a gain, as the program writes it (20·log10(gain/100), four decimals)."""
    return support.gain_file(f"{math.log(gain / 100) * 0.4342944819032518 * 20:.4f}")


def ask_status(token):
    """GET /status with a token: the answer's status, or None when nothing answers."""
    try:
        return exchange(build("GET", "/status", page_headers(token)), timeout=5)
    except OSError:
        return None


def port_refuses():
    """Whether nothing listens; a connection reset as the listener closes is no answer yet."""
    try:
        return support.port_closed()
    except ConnectionResetError:
        return False


class User:
    """One account of the PC: its session's id, its own LOCALAPPDATA and its copy."""

    def __init__(self, case, sb, session, console_file, *args):
        self.session = session
        local = os.path.join(sb.root, "Users", session, "AppData", "Local")
        env = sb.env(LOCALAPPDATA=local, QUILLMERE_SESSION_ID=session,
                     QUILLMERE_CONSOLE_SESSION_FILE=console_file)
        self.copy = Service(env, args)
        case.addCleanup(self.copy.stop)
        self.token = None
        self.gain = 100

    def tell(self):
        """The console session changed: the copy looks again."""
        self.copy.proc.send_signal(signal.SIGUSR1)


class SharedPc(support.HttpCase):
    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.console = os.path.join(self.sb.root, "console-session")

    def at_screen(self, session):
        # Written whole under another name and renamed: a copy never reads half a file.
        write(self.console + ".new", session.encode() + b"\n")
        os.replace(self.console + ".new", self.console)

    def user(self, session, *args):
        return User(self, self.sb, session, self.console, *args)

    def wait_until(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"not within {timeout} s: {what}")
            time.sleep(0.02)

    def serves(self, user, leaving_told_first):
        """Waits until the user's copy answers. When the leaving copy was told first and has let
        the port go, every answer before then is the refusal of a closed port, never another
        copy's; otherwise the leaving copy may still answer until it has heard."""
        def answered():
            resp = ask_status(user.token)
            if resp is None or (resp.status == 401 and not leaving_told_first):
                return False
            self.assertEqual(resp.status, 200, f"answered by a copy not on screen: {resp!r}")
            return True
        self.wait_until(answered, f"the copy of session {user.session} serves")

    def test_two_users_switched_back_and_forth(self):
        self.at_screen("1")
        a = self.user("1")
        a.token = support.pair(a.copy.pairing_code())
        a.gain = 150
        self.assertEqual(exchange(build("POST", "/gain", page_headers(a.token), b'{"gain":150}')).status, 200)

        # B signs in while A is at the screen: B's copy waits, writing nothing.
        b = self.user("2")
        b_code = b.copy.pairing_code()
        self.assertEqual(read(self.sb.gain), gain_bytes(150))
        self.assertIsNone(b.copy.proc.poll())

        users = [a, b]
        carried = wrong_answers = 0
        for n in range(1, SWITCHES + 1):
            leaving, coming = users[(n - 1) % 2], users[n % 2]
            self.at_screen(coming.session)
            # Usually the leaving copy hears it first, as when a user switches; every fifth
            # time the coming one does, and must wait for the port.
            if n % 5:
                leaving.tell()
                self.wait_until(port_refuses, "the leaving copy lets the port go")
                self.assertEqual(read(self.sb.gain), GAIN_0DB, f"switch {n}: not 0 dB between users")
                coming.tell()
            else:
                coming.tell()
                leaving.tell()
            if coming.token is None:  # B's first turn (the port was let go first): B's own code
                self.wait_until(lambda: not port_refuses(), "B's copy listens")
                coming.token = support.pair(b_code)
            self.serves(coming, leaving_told_first=n % 5 != 0)
            # The other user's token is unknown here: the copy at the screen answers it, not theirs.
            other = ask_status(leaving.token)
            if other is None or other.status != 401:
                wrong_answers += 1
            if read(self.sb.gain) != gain_bytes(coming.gain):
                carried += 1
            self.assertEqual(read(self.sb.gain), gain_bytes(coming.gain), f"switch {n}")
            self.assertIn(b'"gain":%d,' % coming.gain, ask_status(coming.token).body)
            # Each user changes their own boost now and then.
            if n % 3 == 0:
                coming.gain = 100 + (n * 7) % 101
                resp = exchange(build("POST", "/gain", page_headers(coming.token),
                                      b'{"gain":%d}' % coming.gain))
                self.assertEqual(resp.status, 200, resp)
                self.assertEqual(read(self.sb.gain), gain_bytes(coming.gain))
        print(f"\n{SWITCHES} switches: {wrong_answers} answers from a copy not on screen, "
              f"{carried} boosts carried to the other user", flush=True)
        self.assertEqual((wrong_answers, carried), (0, 0))

        # The ends: the waiting copy's leaves the serving user's boost alone, the serving copy's
        # leaves 0 dB.
        serving, waiting = users[SWITCHES % 2], users[(SWITCHES + 1) % 2]
        waiting.copy.proc.send_signal(signal.SIGTERM)
        self.assertEqual(waiting.copy.wait(timeout=20), 0)
        self.assertEqual(read(self.sb.gain), gain_bytes(serving.gain))
        self.assertEqual(ask_status(serving.token).status, 200)
        serving.copy.proc.send_signal(signal.SIGTERM)
        self.assertEqual(serving.copy.wait(timeout=20), 0)
        self.assertEqual(read(self.sb.gain), GAIN_0DB)

    def test_a_copy_away_from_the_screen_at_start_waits_writing_nothing(self):
        self.at_screen("1")
        other = gain_bytes(180)  # the boost of the user at the screen
        write(self.sb.gain, other)
        b = self.user("2")
        b.copy.pairing_code()  # started by hand: the code all the same
        self.assertTrue(port_refuses())
        self.assertEqual(read(self.sb.gain), other)
        # Its session comes to the screen: it serves, with the 100 of a fresh start.
        self.at_screen("2")
        b.tell()
        self.assertTrue(support.wait_serving(timeout=20))
        self.assertEqual(read(self.sb.gain), GAIN_0DB)
        # Another look that changes nothing, and one with the file gone (cannot tell: on screen).
        b.tell()
        os.remove(self.console)
        b.tell()
        self.assertTrue(support.wait_serving())
        # A user who left ends without a word to the gain file.
        self.at_screen("1")
        b.tell()
        self.wait_until(port_refuses, "the copy lets the port go")
        write(self.sb.gain, other)
        b.copy.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.copy.wait(timeout=20), 0)
        self.assertEqual(read(self.sb.gain), other)

    def test_a_copy_at_the_screen_waits_for_the_port_at_start(self):
        holder = socket.create_server((support.HOST, support.PORT))
        try:
            copy = Service(self.sb.env())
            self.addCleanup(copy.stop)
            time.sleep(0.5)  # well inside the copy's 5 s of tries
        finally:
            holder.close()
        self.assertTrue(support.wait_serving(timeout=20))
        support.pair(copy.pairing_code())  # the code, and no port notice before it
        self.assertEqual(read(self.sb.gain), GAIN_0DB)


if __name__ == "__main__":
    support.main()
