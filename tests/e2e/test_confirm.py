"""The pass-phrase confirmation: from a pipe, and typed in a real pseudo-terminal."""

import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import unittest

from harness import VERSION, ToolTest, fresh_db, run_tool, server_env, tool_command

DB = "e2e_confirm"
QUESTION = "Ver %s\nEstrazione attachment. Sei sicuro?\n" % VERSION


def setUpModule():
    fresh_db(DB)  # no qualifying schema: a confirmed run only connects, lists and ends


class PipedTest(ToolTest):
    def run_with(self, stdin, phrase="segreto", timeout=300):
        return run_tool(self.work, DB, stdin=stdin, timeout=timeout,
                        env={"EXPORT_ATTACHMENT_REVERSED_PASSPHRASE": phrase[::-1]})

    def test_entries(self):
        cases = [
            # stdin, expected phrase, confirmed, masks and erase texts on stdout
            (b"segreto\n", "segreto", True, "*******"),
            (b"segreto\r", "segreto", True, "*******"),
            (b"segreto", "segreto", True, "*******"),  # end of input without Enter
            (b"segretx\x7fo\n", "segreto", True, "*******\b \b*"),
            (b"\x00segreto\n", "segreto", True, "*******"),
            (b"Segreto\n", "segreto", False, "*******"),
            (b"segret\n", "segreto", False, "******"),
            (b"segreto!\n", "segreto", False, "********"),
            (b"\n", "", True, ""),
            (b"", "", True, ""),
            (b"x\n", "", False, "*"),
            ("pi\u00f9 \U0001F600\n".encode(), "pi\u00f9 \U0001F600", True, "*****"),
            ("pi\u00f9\x7fu\n".encode(), "piu", True, "***\b \b*"),
        ]
        for stdin, phrase, confirmed, echo in cases:
            with self.subTest(stdin=stdin):
                run = self.run_with(stdin, phrase)
                self.assertEqual(run.stdout, QUESTION + echo)
                if confirmed:
                    self.assertEqual(run.rc, 0, run.stderr)
                    self.assertTrue(run.stderr.startswith("\n"), run.stderr)
                    self.assertIn("Found 0 schema with the needed tables: []", run.stderr)
                else:
                    self.assertEqual(run.rc, 1)
                    self.assertEqual(run.stderr, "\n")  # quiet: only the line break

    def test_a_file_piped_in_by_mistake_ends_the_entry_at_once(self):
        start = time.monotonic()
        run = self.run_with(b"x" * (10 << 20) + b"\n", timeout=60)
        self.assertEqual(run.rc, 1, run.stderr)
        self.assertEqual(run.stderr, "\n")
        self.assertEqual(run.stdout, QUESTION + "*" * 4096)
        self.assertLess(time.monotonic() - start, 30)

    def test_setting_missing(self):
        run = run_tool(self.work, DB, env={"EXPORT_ATTACHMENT_REVERSED_PASSPHRASE": None})
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.stdout, "Ver %s\n" % VERSION)
        self.assertIn("EXPORT_ATTACHMENT_REVERSED_PASSPHRASE is not set", run.stderr)
        self.assertNotIn("Found", run.stderr)

    def test_no_database_work_before_confirmation(self):
        # The wrong phrase against an unreachable server: status 1, not a database error.
        run = run_tool(self.work, DB, stdin=b"nope\n", env={"PGPORT": "1"})
        self.assertEqual(run.rc, 1, run.stderr)
        self.assertEqual(os.listdir(self.work), [])


class TerminalTest(ToolTest):
    """The tool in a pseudo-terminal that is its controlling terminal, typed key by key."""

    def start(self, phrase):
        master, slave = os.openpty()
        self.master = master
        env = dict(os.environ, **server_env())
        env.update(PGDATABASE=DB, EXPORT_ATTACHMENT_REVERSED_PASSPHRASE=phrase[::-1])

        def controlling_tty():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.mode_before = termios.tcgetattr(slave)
        self.proc = subprocess.Popen(tool_command(), cwd=self.work, env=env, stdin=slave,
                                     stdout=slave, stderr=slave, preexec_fn=controlling_tty)
        self.slave = slave
        self.screen = b""

    def read_until(self, predicate, timeout=20, watch=None):
        """Reads the screen until `predicate` holds; `watch`, if given, runs before each read
        and reads at most a millisecond apart, to sample the terminal meanwhile."""
        deadline = time.time() + timeout
        while not predicate(self.screen):
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("timed out; screen so far: %r" % self.screen)
            if watch:
                watch()
                left = min(left, 0.001)
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    if self.proc.poll() is not None:
                        raise AssertionError("tool ended; screen: %r" % self.screen)
                    continue
                self.screen += chunk

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def entry(self):
        """What the entry showed: the line after the question's."""
        return self.screen.split(b"Sei sicuro?\r\n", 1)[1].split(b"\n")[0].strip()

    def wait_for_key_read(self, timeout=20):
        """Waits until echo is off on the terminal, as the tool has it from before the question
        shows until Enter."""
        deadline = time.time() + timeout
        while self.echo_on():
            if time.time() > deadline or self.proc.poll() is not None:
                raise AssertionError("no key read; screen so far: %r" % self.screen)
            time.sleep(0.005)

    def type_keys(self, keys):
        """Types each key once the previous one has been answered, as a person would."""
        for key in keys:
            self.wait_for_key_read()
            before = len(self.screen)
            os.write(self.master, key)
            self.read_until(lambda s: len(s) > before)

    def finish(self):
        rc = self.proc.wait(timeout=60)
        # Collect the rest of the output.
        while True:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if not r:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.screen += chunk
        mode_after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return rc, mode_after

    def test_typed_phrase_is_masked_and_confirms(self):
        phrase = "pi\u00f9 ok"
        self.start(phrase)
        self.read_until(lambda s: b"Sei sicuro?\r\n" in s)
        self.assertTrue(self.screen.startswith(b"Ver %s\r\nEstrazione attachment. Sei sicuro?"
                                               % VERSION.encode()),
                        self.screen)
        start = len(self.screen)
        keys = [b"p", b"i", "\u00f9".encode(), b"x", b"\x7f", b" ", b"o", b"k"]
        self.type_keys(keys)
        typed = self.screen[start:]
        self.assertEqual(typed, b"****" + b"\b \b" + b"***")  # nothing typed shows
        self.wait_for_key_read()
        os.write(self.master, b"\r")
        rc, mode_after = self.finish()
        self.assertEqual(rc, 0, self.screen)
        self.assertIn(b"Found 0 schema with the needed tables: []", self.screen)
        self.assertNotIn("\u00f9".encode(), self.screen)
        self.assertEqual(mode_after, self.mode_before)

    def test_wrong_phrase_ends_with_status_1(self):
        self.start("giusta")
        self.read_until(lambda s: b"Sei sicuro?\r\n" in s)
        self.type_keys([b"s", b"b", b"a", b"g", b"l", b"i", b"a", b"t", b"a"])
        self.wait_for_key_read()
        os.write(self.master, b"\r")
        rc, mode_after = self.finish()
        self.assertEqual(rc, 1, self.screen)
        self.assertNotIn(b"Found", self.screen)
        self.assertNotIn(b"sbagliata", self.screen)
        self.assertEqual(mode_after, self.mode_before)

    def test_an_entry_longer_than_any_phrase_ends_without_enter(self):
        self.start("giusta")
        self.read_until(lambda s: b"Sei sicuro?\r\n" in s)
        self.wait_for_key_read()
        os.set_blocking(self.master, False)
        deadline = time.time() + 60
        while self.proc.poll() is None and time.time() < deadline:
            try:
                os.write(self.master, b"x" * 512)
            except BlockingIOError:
                pass
            if select.select([self.master], [], [], 0.01)[0]:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:
                    pass
        os.set_blocking(self.master, True)
        rc, mode_after = self.finish()
        self.assertEqual(rc, 1, self.screen[-500:])
        self.assertEqual(self.entry(), b"*" * 4096)
        self.assertEqual(mode_after, self.mode_before)

    def test_no_key_is_echoed_while_the_one_before_is_shown(self):
        """A terminal echoes a key as it comes, not as it is read: keys that come faster than
        the masks are shown find its echo off from the first key to Enter."""
        self.start("giusta")
        self.read_until(lambda s: b"Sei sicuro?\r\n" in s)
        self.type_keys([b"q"])  # the entry has begun
        echoed = []
        watch = lambda: echoed.append(self.echo_on())
        keys = b"abcdefghijklmnopqrstuvwxyz" * 4
        for k in keys:
            os.write(self.master, bytes([k]))
            watch()
        self.read_until(lambda s: s.count(b"*") == 1 + len(keys), watch=watch)
        self.assertNotIn(True, echoed, "the terminal echoed between two keys")
        os.write(self.master, b"\r")
        rc, mode_after = self.finish()
        self.assertEqual(rc, 1, self.screen)  # not the phrase
        self.assertEqual(self.entry(), b"*" * (1 + len(keys)))
        self.assertEqual(mode_after, self.mode_before)

    def test_keys_typed_as_soon_as_the_question_shows(self):
        self.start("giusta")
        self.read_until(lambda s: b"Sei sicuro?" in s)
        # Echo is off once the question can be seen: the terminal echoes what comes while it is on.
        self.assertFalse(self.echo_on(), "echo on after the question: %r" % self.screen)
        os.write(self.master, b"giusta\r")  # no wait for the entry
        rc, mode_after = self.finish()
        self.assertEqual(rc, 0, self.screen)
        self.assertEqual(self.entry(), b"******")
        self.assertNotIn(b"giusta", self.screen)
        self.assertEqual(mode_after, self.mode_before)

    def test_ctrl_c_restores_the_terminal(self):
        self.start("giusta")
        self.read_until(lambda s: b"Sei sicuro?\r\n" in s)
        self.type_keys([b"g", b"i"])
        time.sleep(0.2)
        os.write(self.master, b"\x03")
        rc, mode_after = self.finish()
        self.assertEqual(rc, -signal.SIGINT, self.screen)
        self.assertEqual(mode_after, self.mode_before)
        self.assertNotIn(b"Found", self.screen)


if __name__ == "__main__":
    unittest.main()
