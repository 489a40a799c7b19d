"""Service mode's start-up, its notices and the choice of mode, seen from outside."""
import contextlib
import os
import shutil
import socket

import support
from support import (GAIN_0DB, HOOKED_CONFIG, PLAIN_CONFIG, Sandbox, Service, build, exchange,
                     notice, read, run, write)


@contextlib.contextmanager
def taken_port():
    """Another program listening on 127.0.0.1:19871."""
    with socket.create_server((support.HOST, support.PORT)) as s:
        yield s


class StartUp(support.HttpCase):
    def test_missing_config_is_told_before_the_port_is_tried(self):
        # The port is taken, so a program that opened its socket first would tell the port text.
        cases = [
            ("no EqualizerAPO folder",
             lambda sb: shutil.rmtree(os.path.join(sb.program_files, "EqualizerAPO"))),
            ("config folder without config.txt", lambda sb: os.remove(sb.config)),
        ]
        with taken_port():
            for name, remove in cases:
                with self.subTest(name), Sandbox() as sb:
                    remove(sb)
                    before = sorted(os.walk(sb.root))
                    r = run([], sb.env())
                    self.assertEqual(r.stderr, notice("퀼미어 PC 연결", support.CONFIG_MISSING_TEXT))
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(sorted(os.walk(sb.root)), before)

    def test_port_taken_leaves_the_gain_file_alone(self):
        with Sandbox() as sb, taken_port():
            write(sb.gain, b"earlier gain file")
            r = run([], sb.env())
            self.assertEqual(r.stderr, notice("퀼미어 PC 연결", support.PORT_TEXT))
            self.assertEqual(r.returncode, 0)
            self.assertEqual(read(sb.gain), b"earlier gain file")

    def test_missing_hook_directive_asks_for_the_installer(self):
        for name, gain in (("no gain file", None), ("earlier gain file", b"Preamp: 6 dB\r\n")):
            with self.subTest(name), Sandbox(config=PLAIN_CONFIG) as sb:
                if gain is not None:
                    write(sb.gain, gain)
                r = run([], sb.env())
                self.assertEqual(r.stderr, notice("연결 설치 필요", "Install.cmd를 먼저 실행하세요.\n"
                                                  + support.NOT_HOOKED_TEXT))
                self.assertEqual(r.returncode, 0)
                self.assertEqual(read(sb.gain) if os.path.exists(sb.gain) else None, gain)
                self.assertEqual(read(sb.config), PLAIN_CONFIG)

    def test_running_service_and_a_second_instance(self):
        with Sandbox() as sb:
            write(sb.gain, b"gain file of an earlier run")
            inode = os.stat(sb.gain).st_ino
            with Service(sb.env()) as first:
                code = first.pairing_code()
                self.assertEqual(read(sb.gain), GAIN_0DB)
                self.assertEqual(os.stat(sb.gain).st_ino, inode, "gain file replaced, not rewritten")

                write(sb.gain, b"written while serving")
                second = run([], sb.env())
                self.assertEqual(second.stderr, notice("퀼미어 PC 연결", support.PORT_TEXT))
                self.assertEqual(second.returncode, 0)
                self.assertEqual(read(sb.gain), b"written while serving")

                # The first instance goes on serving, with its own code.
                self.assertIsNone(first.proc.poll())
                self.assertRegex(support.pair(code), "^[0-9a-f]{64}$")
                self.assertEqual(first.stderr(), support.pairing_notice(code))

    def test_two_starts_show_different_codes(self):
        codes = []
        with Sandbox() as sb:
            for _ in range(2):
                with Service(sb.env()) as service:
                    codes.append(service.pairing_code())
        # Two equal draws of eight random digits happen once in 10^8 runs.
        self.assertNotEqual(codes[0], codes[1])


class ModeDispatch(support.HttpCase):
    def test_other_first_arguments_run_the_service(self):
        cases = [["-SETUP", "S-1-5-21-1"], ["-setup2", "S-1-5-21-1"], ["-install2"],
                 ["--install"], ["install"], [""], ["", "-setup", "S-1-5-21-1"],
                 ["-Background"], ["-background2"], ["background"], ["", "-background"]]
        for args in cases:
            with self.subTest(args=args), Sandbox() as sb:
                with Service(sb.env(), args) as service:
                    service.pairing_code()
                    resp = exchange(build("OPTIONS", "*", [("Host", support.AUTHORITY)]))
                    self.assertEqual(resp.status, 200)
                # Neither setup mode nor install mode ran.
                self.assertEqual(sb.icacls_runs(), [])
                self.assertEqual(sb.powershell_runs(), [])
                self.assertEqual(sb.config_files(), ["config.txt", "quillmere-web-gain.txt"])
                self.assertEqual(read(sb.config), HOOKED_CONFIG)


if __name__ == "__main__":
    support.main()
