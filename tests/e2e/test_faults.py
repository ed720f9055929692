"""The export under faults: killed, paused, interrupted, cut off, out of space, not allowed."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (IS_ROOT, PASSPHRASE, OwnServer, ToolTest, fresh_db, run_tool, seed_records,
                     start_tool, tool_command, tool_env, tree)

TEMP_PREFIX = "~export-attachment-tmp-"
RNG = random.Random(11)


def mixed_records(count, seed):
    """{name: bytes} of mixed sizes, from empty to a few MiB."""
    rng = random.Random(seed)
    out = {}
    for i in range(count):
        size = rng.choice([0, 1, 100, 1500, 20000, 150000, 600000, 2500000])
        out["r%04d" % i] = rng.randbytes(size)
    return out


def stop_server_mid_export(work, records, extra=None):
    """Runs the tool in `work` on `records` served by a server of its own, stops that server
    once the first record has been written (long before the last row), and returns the tool's
    exit status and log."""
    server = OwnServer()
    try:
        server.psql("postgres", "CREATE DATABASE cut")
        seed_records("cut", "s", records, server.psql)
        p = start_tool(work, "cut", dict(server.env(), **(extra or {})))
        log = []
        reader = threading.Thread(target=lambda: log.extend(iter(p.stderr.readline, b"")))
        reader.start()
        deadline = time.time() + 60
        while time.time() < deadline and not any(b"len=" in l for l in log):
            time.sleep(0.001)
        p.send_signal(signal.SIGSTOP)
        server.stop("immediate")
        p.send_signal(signal.SIGCONT)
        p.wait(timeout=60)
        reader.join()
        return p.returncode, b"".join(log).decode()
    finally:
        server.close()


class FaultTest(ToolTest):
    def folder(self, schema):
        return os.path.join(self.work, "attachment", schema)

    def check_final_files(self, schema, records, complete=False):
        """Every file under a final name is byte-identical to its record; returns the temporaries."""
        folder = self.folder(schema)
        names = os.listdir(folder) if os.path.isdir(folder) else []
        temps = [n for n in names if n.startswith(TEMP_PREFIX)]
        for n in names:
            if n in temps:
                continue
            self.assertTrue(n.endswith(".bin"), n)
            with open(os.path.join(folder, n), "rb") as f:
                self.assertEqual(f.read(), records[n[:-4]], "file %s differs from its record" % n)
        if complete:
            wanted = {n + ".bin" for n, d in records.items() if d}
            self.assertEqual(set(names), wanted)
        return temps


class KilledTest(FaultTest):
    DB = "e2e_killed"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        cls.records = mixed_records(300, 1)
        seed_records(cls.DB, "s", cls.records)

    def kill_repeatedly(self, extra):
        kills = 0
        # One kill early enough to fall inside any export, the others anywhere.
        for delay in [0.03] + [RNG.uniform(0.05, 0.6) for _ in range(5)]:
            p = start_tool(self.work, self.DB, extra)
            time.sleep(delay)
            if p.poll() is None:
                p.kill()
                kills += 1
            p.communicate()
            self.check_final_files("s", self.records)
        self.assertGreater(kills, 0, "the export always ended before the kill")
        run = run_tool(self.work, self.DB, env=extra)
        self.assertEqual(run.rc, 0, run.stderr[-2000:])
        temps = self.check_final_files("s", self.records, complete=True)
        self.assertEqual(temps, [])

    def test_killed_with_unnamed_temporaries(self):
        self.kill_repeatedly({})

    def test_killed_with_named_temporaries(self):
        self.kill_repeatedly({"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"})

    def test_left_temporaries_are_removed_by_a_complete_run(self):
        os.makedirs(self.folder("s"))
        ended = subprocess.Popen(["true"])
        ended.wait()
        left = TEMP_PREFIX + "%d-1" % ended.pid
        # A process still running may be another export writing in this folder.
        running = TEMP_PREFIX + "%d-7" % os.getpid()
        for n in (left, running):
            with open(os.path.join(self.folder("s"), n), "wb") as f:
                f.write(b"half")
        run = run_tool(self.work, self.DB)
        self.assertEqual(run.rc, 0, run.stderr[-2000:])
        self.assertEqual(self.check_final_files("s", self.records, complete=False), [running])
        os.remove(os.path.join(self.folder("s"), running))
        self.check_final_files("s", self.records, complete=True)

    def test_two_runs_at_once_in_one_folder(self):
        for extra in ({}, {"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"}):
            with self.subTest(extra=extra):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                runs = [start_tool(self.work, self.DB, extra) for _ in range(2)]
                for p in runs:
                    out, err = p.communicate(timeout=120)
                    self.assertEqual(p.returncode, 0, err[-2000:])
                self.assertEqual(self.check_final_files("s", self.records, complete=True), [])

    def test_few_open_files_allowed(self):
        import resource
        fresh_db("e2e_fewfiles")
        records = {"r%04d" % i: RNG.randbytes(RNG.choice([1, 200, 5000])) for i in range(3000)}
        seed_records("e2e_fewfiles", "s", records)

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        # With several jobs, files written ahead share the same few open files.
        for args in ([], ["--jobs", "4"]):
            with self.subTest(args=args):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                p = subprocess.run(tool_command() + args, cwd=self.work,
                                   env=tool_env("e2e_fewfiles"),
                                   input=(PASSPHRASE + "\n").encode(), capture_output=True,
                                   preexec_fn=limit, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr.decode()[-2000:])
                self.check_final_files("s", records, complete=True)

    def test_paused_export_never_shows_a_short_file(self):
        p = start_tool(self.work, self.DB, {"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"})
        looks = 0
        while p.poll() is None and looks < 200:
            time.sleep(0.005)
            try:
                p.send_signal(signal.SIGSTOP)
            except ProcessLookupError:
                break
            looks += 1
            folder = self.folder("s")
            for n in (os.listdir(folder) if os.path.isdir(folder) else []):
                if n.startswith(TEMP_PREFIX):
                    continue
                size = os.stat(os.path.join(folder, n)).st_size
                self.assertEqual(size, len(self.records[n[:-4]]), "%s seen short" % n)
            p.send_signal(signal.SIGCONT)
        p.communicate()
        self.assertEqual(p.returncode, 0)
        self.assertGreater(looks, 5)
        self.check_final_files("s", self.records, complete=True)

    def test_interrupt_removes_the_temporary(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for extra in ({}, {"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"}):
                with self.subTest(sig=sig, extra=extra):
                    shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                    p = start_tool(self.work, self.DB, extra)
                    deadline = time.time() + 20
                    named = bool(extra)
                    # With named temporaries wait until one is on disk, so that it must go.
                    while time.time() < deadline and p.poll() is None:
                        folder = self.folder("s")
                        names = os.listdir(folder) if os.path.isdir(folder) else []
                        if (named and any(n.startswith(TEMP_PREFIX) for n in names)) or \
                                (not named and names):
                            break
                        time.sleep(0.001)
                    p.send_signal(sig)
                    p.communicate()
                    self.assertEqual(p.returncode, -sig)
                    self.assertEqual(self.check_final_files("s", self.records), [])


class CutOffTest(FaultTest):
    def test_server_stopped_in_the_middle_of_the_rows(self):
        records = {"r%03d" % i: RNG.randbytes(400000) for i in range(250)}
        # Named temporaries, as Windows always has them, are removed on the fatal path too.
        for extra in ({}, {"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"}):
            with self.subTest(extra=extra):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                rc, err = stop_server_mid_export(self.work, records, extra)
                self.assertEqual(rc, 2, err[-2000:])
                self.assertIn("\npanic: ", "\n" + err)
                self.assertNotIn("Program terminated", err)
                self.assertNotIn("terminato", err)
                self.assertEqual(self.check_final_files("s", records), [])
                self.assertLess(len(os.listdir(self.folder("s"))), len(records))


@unittest.skipUnless(IS_ROOT, "needs root to mount a small file system and to switch users")
class StarvedTest(FaultTest):
    DB = "e2e_starved"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        cls.records = {"r%02d" % i: RNG.randbytes(300000) for i in range(20)}
        seed_records(cls.DB, "s", cls.records)

    def test_disk_that_fills_up(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.work], check=True)
        try:
            run = run_tool(self.work, self.DB)
            self.assertEqual(run.rc, 3, run.stderr[-2000:])
            failed = [m for m in run.messages() if m.startswith("Cannot write [attachment/s/")]
            self.assertTrue(failed, run.stderr)
            self.assertTrue(all(m.endswith(": No space left on device") for m in failed), failed)
            self.assertIn("Export incomplete: 0 schema and %d attachment record not exported"
                          % len(failed), run.messages())
            self.assertEqual(self.check_final_files("s", self.records), [])
            written = len(os.listdir(self.folder("s")))
            self.assertEqual(written + len(failed), len(self.records))

            subprocess.run(["mount", "-o", "remount,size=64m", self.work], check=True)
            again = run_tool(self.work, self.DB)
            self.assertEqual(again.rc, 0, again.stderr[-2000:])
            self.check_final_files("s", self.records, complete=True)
        finally:
            subprocess.run(["umount", "-l", self.work])

    def test_folder_that_cannot_be_written(self):
        os.chmod(self.work, 0o777)
        os.makedirs(self.folder("s"))
        os.chmod(self.folder("s"), 0o555)
        run = self.run_as_nobody()
        self.assertEqual(run.returncode, 3, run.stderr[-2000:])
        lines = [l for l in run.stderr.decode().splitlines() if "Cannot write" in l]
        self.assertEqual(len(lines), len(self.records))
        self.assertTrue(all("Permission denied" in l and "[attachment/s/r" in l for l in lines))
        self.assertEqual(os.listdir(self.folder("s")), [])

        os.chmod(self.folder("s"), 0o777)
        again = self.run_as_nobody()
        self.assertEqual(again.returncode, 0, again.stderr[-2000:])
        self.check_final_files("s", self.records, complete=True)

    def test_folder_that_cannot_be_created(self):
        os.makedirs(os.path.join(self.work, "attachment"))
        os.chmod(os.path.join(self.work, "attachment"), 0o555)
        run = self.run_as_nobody()
        self.assertEqual(run.returncode, 3)
        self.assertIn("Schema [s] not exported: cannot create folder attachment/s/: Permission denied",
                      run.stderr.decode())

    def run_as_nobody(self):
        p = start_tool(self.work, self.DB, user="nobody")
        out, err = p.communicate(timeout=120)
        if b"runuser: failed to execute" in err:
            # A checkout in a folder that only its owner may enter (mktemp -d makes one).
            self.skipTest("the built binary cannot be run by nobody here: " + err.decode())
        p.stderr = err
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)


if __name__ == "__main__":
    unittest.main()
