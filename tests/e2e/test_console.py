"""The pass phrase typed in a real terminal: the tool runs in a tmux pane, keys are sent one by
one, and the screen is read back (for the Windows build, this exercises the Windows console
reader under Wine)."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

from harness import VERSION, fresh_db, server_env, tool_command

DB = "e2e_console"
WINDOWS = os.environ.get("EXPORT_ATTACHMENT_PLATFORM") == "windows"


def setUpModule():
    if not shutil.which("tmux"):
        raise RuntimeError("tmux is needed for the console tests")
    fresh_db(DB)


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="export-attachment-console.")
        self.session = "ea-" + uuid.uuid4().hex[:8]

    def tmux(self, *args):
        # A server of the test's own: the one of the test before may still be exiting, and a
        # client that reaches it then fails with "server exited unexpectedly".
        return ["tmux", "-L", self.session] + list(args)

    def tearDown(self):
        subprocess.run(self.tmux("kill-server"), capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, phrase):
        env = dict(server_env(), PGDATABASE=DB, EXPORT_ATTACHMENT_REVERSED_PASSPHRASE=phrase[::-1])
        script = os.path.join(self.work, "run.sh")
        with open(script, "w") as f:
            for k, v in env.items():
                f.write("export %s=%s\n" % (k, shlex.quote(v)))
            f.write("cd %s\n" % shlex.quote(self.work))
            f.write("trap : INT\n")  # the shell outlives an interrupt of the tool
            f.write("stty -g > mode.before\n")
            f.write("%s\n" % " ".join(shlex.quote(a) for a in tool_command()))
            f.write("rc=$?\n")
            if WINDOWS:
                # Wine's console host, a process of its own, gives the terminal its mode back
                # when it ends, which may come after the program's end: the mode is read then.
                f.write("for _ in $(seq 200); do pgrep -t \"$(tty | cut -c6-)\" -f conhost.exe"
                        " >/dev/null || break; sleep 0.05; done\n")
            f.write("stty -g > mode.after\necho \"[rc=$rc]\"\nsleep 600\n")
        subprocess.run(self.tmux("new-session", "-d", "-s", self.session, "-x", "150", "-y", "40",
                                 "bash --norc --noprofile " + shlex.quote(script)), check=True,
                       env=dict(os.environ, LANG="C.UTF-8"))

    def screen(self):
        return subprocess.run(self.tmux("capture-pane", "-p", "-t", self.session),
                              capture_output=True, check=True).stdout.decode("utf-8", "replace")

    def wait_for(self, predicate, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.screen()
            if predicate(s):
                return s
            time.sleep(0.05)
        raise AssertionError("timed out; screen:\n" + self.screen())

    def entry_line(self, screen):
        lines = screen.splitlines()
        for i, line in enumerate(lines):
            if "Sei sicuro?" in line:
                return lines[i + 1] if i + 1 < len(lines) else ""
        return ""

    def send(self, *keys, literal=True):
        subprocess.run(self.tmux("send-keys", "-t", self.session, *(["-l"] if literal else []),
                                 *keys), check=True)

    def type_and_check(self, keys, masks_after):
        # The question is written just before the reader turns the terminal's echo off for the
        # first key: a key typed in between would be echoed by the terminal itself. (A loaded
        # machine showed it once.)
        time.sleep(0.3)
        for key, masks in zip(keys, masks_after):
            if key == "BSpace":
                self.send("BSpace", literal=False)
            else:
                self.send(key)
            self.wait_for(lambda s: self.entry_line(s).strip() == "*" * masks)
            time.sleep(0.1)

    def result(self):
        s = self.wait_for(lambda s: "[rc=" in s)
        rc = int(s.split("[rc=")[1].split("]")[0])
        with open(os.path.join(self.work, "mode.before")) as b, \
                open(os.path.join(self.work, "mode.after")) as a:
            self.assertEqual(a.read(), b.read(), "terminal mode changed")
        return rc, s

    def test_typed_phrase_is_masked_and_confirms(self):
        self.start("ca\u00e8 1")
        s = self.wait_for(lambda s: "Sei sicuro?" in s)
        self.assertIn("Ver " + VERSION, s)
        keys = ["c", "x", "BSpace", "a", "\u00e8", " ", "1"]
        self.type_and_check(keys, [1, 2, 1, 2, 3, 4, 5])
        shown = self.screen()
        for typed in ("c", "x", "\u00e8", "1"):
            self.assertNotIn(typed, self.entry_line(shown))
        self.send("Enter", literal=False)
        rc, s = self.result()
        self.assertEqual(rc, 0, s)
        self.assertIn("Found 0 schema with the needed tables: []", s)

    def test_wrong_phrase_ends_with_status_1(self):
        self.start("giusta")
        self.wait_for(lambda s: "Sei sicuro?" in s)
        self.type_and_check(["n", "o"], [1, 2])
        self.send("Enter", literal=False)
        rc, s = self.result()
        self.assertEqual(rc, 1, s)
        self.assertNotIn("Found", s)

    def test_an_entry_longer_than_any_phrase_ends_without_enter(self):
        self.start("giusta")
        self.wait_for(lambda s: "Sei sicuro?" in s)
        self.type_and_check(["x"], [1])
        self.send("x" * 4200)
        rc, s = self.result()
        self.assertEqual(rc, 1, s)
        self.assertNotIn("Found", s)
        self.assertNotIn("x", s.split("Sei sicuro?")[1].split("[rc=")[0])

    def test_ctrl_c_restores_the_mode(self):
        self.start("giusta")
        self.wait_for(lambda s: "Sei sicuro?" in s)
        self.type_and_check(["g"], [1])
        self.send("C-c", literal=False)
        rc, s = self.result()
        self.assertNotIn(rc, (0, 1), s)  # ended by the interrupt, not by a verdict
        self.assertNotIn("Found", s)


if __name__ == "__main__":
    unittest.main()
