"""Every user of the PC may put anything at the names of config.txt and the gain file in Equalizer
APO's config folder. Whatever stands there (a link, a FIFO, a folder, a huge file, a link to
/dev/zero), every mode answers at once with the error that names it, writes nothing through it,
never waits on it and never reads more than a bounded amount."""
import json
import os
import stat
import time

import support
from support import (GAIN_0DB, HOOKED_CONFIG, PLAIN_CONFIG, Sandbox, Service, build, exchange,
                     notice, page_headers, read, run, write)

SID = "S-1-5-21-100-200-300-1001"
SETUP_FAILED = "퀼미어 연결 설치 실패"
SERVICE_TITLE = "퀼미어 PC 연결"
INSTALL_FIRST = ("연결 설치 필요", "Install.cmd를 먼저 실행하세요.\n")
TOO_LARGE = "config.txt is larger than 4 MiB"
HUGE = 2 << 30  # a sparse file of 2 GiB
ANSWER_WITHIN = 1.0  # seconds a request may take: a refused file is never waited on
MEMORY_SLACK_KIB = 4096  # the service's peak may grow by less than the 4 MiB read limit
OUTSIDE = b"# a file outside the config folder\r\n" + b"x" * 262 + HOOKED_CONFIG  # 300 bytes + hook


def plant_link(sb, path):
    target = os.path.join(sb.root, "outside.txt")
    write(target, OUTSIDE)
    os.symlink(target, path)
    return lambda: (os.readlink(path) == target and read(target) == OUTSIDE)


def plant_dangling(sb, path):
    target = os.path.join(sb.root, "absent.txt")
    os.symlink(target, path)
    return lambda: os.readlink(path) == target and not os.path.lexists(target)


def plant_fifo(sb, path):
    os.mkfifo(path)
    return lambda: stat.S_ISFIFO(os.lstat(path).st_mode)


def plant_folder(sb, path):
    os.mkdir(path)
    return lambda: os.path.isdir(path) and not os.path.islink(path) and os.listdir(path) == []


def plant_huge(sb, path):
    with open(path, "wb") as f:
        f.truncate(HUGE)
    return lambda: os.path.getsize(path) == HUGE


def plant_dev_zero(sb, path):
    os.symlink("/dev/zero", path)
    return lambda: os.readlink(path) == "/dev/zero"


# What stands at the name, how to put it there, and why it is refused: "huge" is refused only as
# config.txt, since the gain file is only ever written, from its start and then cut to length.
KINDS = [
    ("regular file", None, None),
    ("link to a file", plant_link, "is a link"),
    ("dangling link", plant_dangling, "is a link"),
    ("FIFO", plant_fifo, "is not a regular file"),
    ("folder", plant_folder, "is not a regular file"),
    ("huge sparse file", plant_huge, "huge"),
    ("link to /dev/zero", plant_dev_zero, "is a link"),
]
NAMES = ["config.txt", "quillmere-web-gain.txt"]


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


class Cell:
    """One name with one kind of thing at it, in a fresh sandbox whose config.txt is hooked."""

    def __init__(self, name, kind):
        self.name = name
        self.kind, self.plant, self.reason = kind
        self.sb = Sandbox(HOOKED_CONFIG)
        self.path = os.path.join(self.sb.config_dir, name)
        self.unchanged = lambda: True

    def put(self):
        if self.plant is not None:
            if os.path.lexists(self.path):
                os.remove(self.path)
            self.unchanged = self.plant(self.sb, self.path)

    @property
    def is_config(self):
        return self.name == "config.txt"

    def refusal(self, op="open"):
        """The error for what stands at the name, None when it is used as usual."""
        if self.reason == "huge":
            return TOO_LARGE if self.is_config else None
        return None if self.reason is None else f"{op} {self.path}: {self.reason}"

    @property
    def config_missing(self):
        """A dangling config.txt is no config.txt for the search of the config folder."""
        return self.is_config and self.kind == "dangling link"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sb.close()


class SharedFiles(support.HttpCase):
    def test_each_thing_at_each_name_in_each_mode(self):
        modes = [("setup", self.setup_mode), ("unsetup", self.unsetup_mode),
                 ("service start-up", self.start_up), ("gain request", self.requests),
                 ("status request", self.requests)]
        for name in NAMES:
            for kind in KINDS:
                for mode, check in modes:
                    with self.subTest(name=name, kind=kind[0], mode=mode), Cell(name, kind) as cell:
                        check(cell, mode)
                        if cell.refusal():
                            self.assertTrue(cell.unchanged(), "what stood at the name was changed")

    def test_config_folder_that_is_a_link(self):
        """Setup and unsetup, which run with administrator rights, keep to a config folder that
        is no link; the service, with the user's own rights, follows it as before."""
        with Sandbox(HOOKED_CONFIG) as sb:
            real = os.path.join(sb.root, "real-config")
            os.rename(sb.config_dir, real)
            os.symlink(real, sb.config_dir)
            for args in (["-setup", SID], ["-unsetup"]):
                with self.subTest(args[0]):
                    r = run(args, sb.env(), timeout=10)
                    self.assertEqual((r.returncode, r.stderr.decode()),
                                     (1, notice(SETUP_FAILED, f"open {sb.config_dir}: is a link").decode()))
                    self.assertEqual(sorted(os.listdir(real)), ["config.txt"])
                    self.assertEqual(sb.icacls_runs(), [])
            with Service(sb.env()) as service:
                service.pairing_code()
                self.assertEqual(read(os.path.join(real, "quillmere-web-gain.txt")), GAIN_0DB)

    def assertRuns(self, cell, args, status, stderr):
        r = run(args, cell.sb.env(), timeout=10)
        self.assertEqual((r.returncode, r.stderr.decode()), (status, stderr.decode()))

    def setup_mode(self, cell, mode):
        cell.put()
        if cell.config_missing:
            expected = (1, notice(SETUP_FAILED, support.CONFIG_MISSING_TEXT))
        elif cell.refusal():
            expected = (1, notice(SETUP_FAILED, cell.refusal()))
        else:
            expected = (0, b"")
        self.assertRuns(cell, ["-setup", SID], *expected)
        refused = expected[0] != 0
        self.assertEqual(cell.sb.icacls_runs(), [] if refused else [[cell.sb.gain, "/grant", f"*{SID}:(M)"]])
        self.assertEqual(cell.sb.backups(), [])
        if refused and cell.is_config:
            self.assertFalse(os.path.lexists(cell.sb.gain), "a gain file was written")
        if not refused:
            self.assertEqual(read(cell.sb.gain), GAIN_0DB)

    def unsetup_mode(self, cell, mode):
        write(cell.sb.gain, GAIN_0DB)
        cell.put()
        refusal = cell.refusal("open" if cell.is_config else "remove")
        if cell.config_missing:
            expected = (1, notice(SETUP_FAILED, support.CONFIG_MISSING_TEXT))
        elif refusal:
            expected = (1, notice(SETUP_FAILED, refusal))
        else:
            expected = (0, b"")
        self.assertRuns(cell, ["-unsetup"], *expected)
        if expected[0] == 0:
            self.assertEqual(read(cell.sb.config), PLAIN_CONFIG)
            self.assertFalse(os.path.lexists(cell.sb.gain))
        elif cell.is_config:
            self.assertEqual(cell.sb.backups(), [])
            self.assertEqual(read(cell.sb.gain), GAIN_0DB)
        else:  # the hook block went first, with its backup; the gain file's name stays
            self.assertEqual(read(cell.sb.config), PLAIN_CONFIG)
            self.assertEqual(len(cell.sb.backups()), 1)

    def start_up(self, cell, mode):
        cell.put()
        if cell.config_missing:
            expected = notice(SERVICE_TITLE, support.CONFIG_MISSING_TEXT)
        elif cell.refusal():
            why = support.NOT_HOOKED_TEXT if cell.is_config else cell.refusal()
            expected = notice(INSTALL_FIRST[0], INSTALL_FIRST[1] + why)
        else:
            with Service(cell.sb.env()) as service:
                service.pairing_code()
                self.assertEqual(read(cell.sb.gain), GAIN_0DB)
            return
        self.assertRuns(cell, [], 0, expected)
        if cell.is_config:
            self.assertFalse(os.path.lexists(cell.sb.gain), "a gain file was written")

    def requests(self, cell, mode):
        """A running, paired service; then the thing is put at the name and the request comes,
        answered at once and with no more memory than before."""
        with Service(cell.sb.env()) as service:
            token = support.pair(service.pairing_code())
            before = peak_kib(service.proc.pid)
            cell.put()
            headers = page_headers(token)
            if mode == "gain request":
                request = build("POST", "/gain", headers, b'{"gain":150}')
                if cell.refusal():
                    answer = (409, {"error": support.NOT_HOOKED_TEXT if cell.is_config else cell.refusal()})
                else:
                    answer = (200, {"configured": True, "gain": 150})
            else:
                request = build("GET", "/status", headers)
                configured = cell.refusal() is None or not cell.is_config
                answer = (200, {"configured": configured, "gain": 100,
                                "scope": "Equalizer APO output devices", "version": "1.0"})
            started = time.monotonic()
            resp = exchange(request, timeout=ANSWER_WITHIN)
            self.assertLess(time.monotonic() - started, ANSWER_WITHIN)
            self.assertEqual((resp.status, json.loads(resp.body)), answer)
            self.assertLess(peak_kib(service.proc.pid) - before, MEMORY_SLACK_KIB)
            if answer[0] == 200 and mode == "gain request":  # a huge gain file too is cut to length
                self.assertEqual(read(cell.sb.gain), support.gain_file("3.5218"))


if __name__ == "__main__":
    support.main()
