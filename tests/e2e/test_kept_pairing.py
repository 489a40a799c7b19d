"""The pairing kept between starts (the token file in LOCALAPPDATA\\QuillmerePC) and the start
at sign-in (-background), seen from outside."""
import os
import socket

import support
from support import (GAIN_0DB, Sandbox, Service, build, exchange, notice, page_headers, read, run,
                     write)

TOKEN_HEADER = b"quillmere-pairing-token 1\n"
STATUS_OK = b'{"configured":true,"gain":100,"scope":"Equalizer APO output devices","version":"1.0"}\n'
PAIRING_REQUIRED = b'{"error":"Pairing required"}\n'


def status(token):
    return exchange(build("GET", "/status", page_headers(token)))


class KeptPairing(support.HttpCase):
    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.local, self.folder, self.file = self.sb.local, self.sb.install_folder, self.sb.token_file

    def env(self, local=None):
        return self.sb.env(LOCALAPPDATA=self.local if local is None else local)

    def start(self, *args, local=None):
        service = Service(self.env(local), args)
        self.addCleanup(service.stop)
        self.assertTrue(support.wait_serving(), "not serving")
        return service

    def test_a_paired_page_stays_paired_after_a_restart(self):
        first = self.start()
        token = support.pair(first.pairing_code())
        # Written whole at the pairing, owner-only, in a folder made owner-only.
        self.assertEqual(read(self.file), TOKEN_HEADER + token.encode() + b"\n")
        self.assertEqual(os.stat(self.file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(self.folder), ["pairing-token.dat"])
        first.stop()

        second = self.start()
        code = second.pairing_code()  # a new code at every start
        self.assertAnswer(status(token), b"HTTP/1.1 200 OK", STATUS_OK,
                          support.json_headers(STATUS_OK))
        # A page that pairs again gets the same token, and the file is not written again.
        before = os.stat(self.file)
        self.assertEqual(support.pair(code), token)
        self.assertEqual(os.stat(self.file).st_mtime_ns, before.st_mtime_ns)
        self.assertEqual(os.stat(self.file).st_ino, before.st_ino)

    def test_damaged_or_foreign_files_are_replaced_at_the_next_pairing(self):
        good = TOKEN_HEADER + b"0123456789abcdef" * 4 + b"\n"
        cases = [
            ("torn", good[:-10]),
            ("upper-case token", TOKEN_HEADER + b"0123456789ABCDEF" * 4 + b"\n"),
            ("foreign", b"\x00\xffnot ours"),
            ("empty", b""),
            ("huge", b"a" * (1 << 20)),
        ]
        for name, data in cases:
            with self.subTest(name):
                os.makedirs(self.folder, exist_ok=True)
                write(self.file, data)
                os.chmod(self.file, 0o600)  # refused for what it holds, not for its mode
                service = self.start()
                code = service.pairing_code()
                self.assertAnswer(status("0123456789abcdef" * 4), b"HTTP/1.1 401 Unauthorized",
                                  PAIRING_REQUIRED)
                self.assertEqual(read(self.file), data, "changed before a pairing")
                token = support.pair(code)
                self.assertEqual(read(self.file), TOKEN_HEADER + token.encode() + b"\n")
                service.stop()

    def test_a_link_at_the_token_file_is_not_followed(self):
        elsewhere = os.path.join(self.sb.root, "elsewhere")
        write(elsewhere, TOKEN_HEADER + b"0123456789abcdef" * 4 + b"\n")
        os.makedirs(self.folder)
        os.symlink(elsewhere, self.file)
        service = self.start()
        self.assertEqual(status("0123456789abcdef" * 4).status, 401)
        token = support.pair(service.pairing_code())
        # The link is replaced by a file of our own; its target is left alone.
        self.assertFalse(os.path.islink(self.file))
        self.assertEqual(read(self.file), TOKEN_HEADER + token.encode() + b"\n")
        self.assertEqual(read(elsewhere), TOKEN_HEADER + b"0123456789abcdef" * 4 + b"\n")

    def test_a_token_file_that_others_could_read_is_not_used(self):
        kept = "0123456789abcdef" * 4
        os.makedirs(self.folder)
        write(self.file, TOKEN_HEADER + kept.encode() + b"\n")
        os.chmod(self.file, 0o644)
        service = self.start()
        self.assertAnswer(status(kept), b"HTTP/1.1 401 Unauthorized", PAIRING_REQUIRED)
        token = support.pair(service.pairing_code())
        self.assertNotEqual(token, kept)
        self.assertEqual(read(self.file), TOKEN_HEADER + token.encode() + b"\n")
        self.assertEqual(os.stat(self.file).st_mode & 0o7777, 0o600)

    def test_a_link_at_the_new_copys_name_is_removed_not_written_through(self):
        elsewhere = os.path.join(self.sb.root, "elsewhere")
        write(elsewhere, b"someone else's\n")
        os.chmod(elsewhere, 0o644)
        os.makedirs(self.folder)
        os.symlink(elsewhere, self.file + ".new")
        service = self.start()
        token = support.pair(service.pairing_code())
        self.assertEqual(read(self.file), TOKEN_HEADER + token.encode() + b"\n")
        self.assertEqual(os.listdir(self.folder), ["pairing-token.dat"])
        self.assertEqual(read(elsewhere), b"someone else's\n")
        self.assertEqual(os.stat(elsewhere).st_mode & 0o7777, 0o644)

    def test_no_token_is_kept_without_an_absolute_localappdata(self):
        for local in ("", "AppData/Local"):
            with self.subTest(local=local):
                cwd = os.path.join(self.sb.root, "cwd")
                os.makedirs(cwd, exist_ok=True)
                service = Service(self.env(local), cwd=cwd)
                self.assertTrue(support.wait_serving())
                support.pair(service.pairing_code())
                service.stop()
                self.assertEqual(os.listdir(cwd), [])
                self.assertFalse(os.path.exists(self.folder))


class Background(support.HttpCase):
    def test_starts_without_the_code_notice_and_a_second_start_is_silent(self):
        with Sandbox() as sb:
            with Service(sb.env(), ["-background"]) as first:
                self.assertTrue(support.wait_serving())
                self.assertEqual(read(sb.gain), GAIN_0DB)
                second = run(["-background"], sb.env())
                self.assertEqual((second.returncode, second.stderr), (0, b""))
                # A start by hand still tells why it cannot serve.
                by_hand = run([], sb.env())
                self.assertEqual(by_hand.stderr, notice("퀼미어 PC 연결", support.PORT_TEXT))
                self.assertIsNone(first.proc.poll())
                self.assertEqual(first.stderr(), b"")
                # It serves like any start: an unpaired page is refused.
                self.assertEqual(exchange(build("GET", "/status", page_headers("0" * 64))).status, 401)

    def test_other_start_up_notices_stay(self):
        with Sandbox() as sb:
            os.remove(sb.config)
            r = run(["-background"], sb.env())
            self.assertEqual((r.returncode, r.stderr),
                             (0, notice("퀼미어 PC 연결", support.CONFIG_MISSING_TEXT)))
        with Sandbox(config=support.PLAIN_CONFIG) as sb:
            r = run(["-background"], sb.env())
            self.assertEqual((r.returncode, r.stderr),
                             (0, notice("연결 설치 필요", "Install.cmd를 먼저 실행하세요.\n"
                                        + support.NOT_HOOKED_TEXT)))
        # Something else on the port: silent as well, since it cannot tell who holds it.
        with Sandbox() as sb, socket.create_server((support.HOST, support.PORT)):
            r = run(["-background"], sb.env())
            self.assertEqual((r.returncode, r.stderr), (0, b""))


if __name__ == "__main__":
    support.main()
