"""The export on real file systems that operators plug in: ext4 (also a case-folding folder),
XFS, exFAT and NTFS through FUSE (NTFS also ignoring case), each mounted from a loop device, and
a GlusterFS volume that runs on several hosts export into at once. Root only: skipped, and said
so, otherwise. (A full tmpfs: test_faults.StarvedTest.)"""

import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import IS_ROOT, fresh_db, make_schema, run_tool, start_tool, summary, tree
from harness import b64

RNG = random.Random(5)
DB = "e2e_filesystems"
# Two records whose names differ only in letter case, with other bytes, among ordinary ones.
UPPER, LOWER = RNG.randbytes(2000), RNG.randbytes(3000)
PLAIN = {"r%02d" % i: RNG.randbytes(RNG.randrange(1, 40000)) for i in range(40)}


def setUpModule():
    if not IS_ROOT:
        return
    fresh_db(DB)
    files = [("f-0", b64(UPPER)), ("f-1", b64(LOWER))]
    atts = [("Doc", "d", "txt", "f-0"), ("doc", "d", "txt", "f-1")]
    files += [("f-p" + n, b64(d)) for n, d in PLAIN.items()]
    atts += [(n, "d", "bin", "f-p" + n) for n in PLAIN]
    make_schema(DB, "fs", files, atts)


def have(*programs):
    return all(shutil.which(p) for p in programs)


class Mounted:
    """A file system of `kind` made in an image file and mounted on a fresh folder."""

    def __init__(self, kind):
        self.kind = kind
        self.base = tempfile.mkdtemp(prefix="export-attachment-fs.")
        self.image = os.path.join(self.base, "image")
        self.point = os.path.join(self.base, "mnt")
        os.mkdir(self.point)
        with open(self.image, "wb") as f:
            f.truncate((320 if kind == "xfs" else 64) << 20)  # XFS is 300 MiB at the least
        self.loop = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                   capture_output=True, text=True).stdout.strip()
        make, mount = {
            "ext4": (["mkfs.ext4", "-q", "-F"], ["mount"]),
            "ext4-casefold": (["mkfs.ext4", "-q", "-F", "-O", "casefold"], ["mount"]),
            "xfs": (["mkfs.xfs", "-q", "-f"], ["mount"]),
            "exfat": (["mkfs.exfat"], ["mount.exfat-fuse"]),
            "ntfs": (["mkntfs", "-q", "-F", "-f"], ["ntfs-3g"]),
            "ntfs-ignore-case": (["mkntfs", "-q", "-F", "-f"], ["lowntfs-3g", "-o", "ignore_case"]),
        }[kind]
        subprocess.run(make + [self.loop], check=True, capture_output=True)
        subprocess.run(mount + [self.loop, self.point], check=True, capture_output=True)
        self.work = os.path.join(self.point, "work")
        os.mkdir(self.work)
        if kind == "ext4-casefold":
            subprocess.run(["chattr", "+F", self.work], check=True, capture_output=True)

    def close(self):
        subprocess.run(["umount", self.point], capture_output=True)
        subprocess.run(["losetup", "-d", self.loop], capture_output=True)
        shutil.rmtree(self.base, ignore_errors=True)


def casefold_supported():
    return os.path.exists("/sys/fs/ext4/features/casefold") and have("chattr")


@unittest.skipUnless(IS_ROOT, "needs root to mount file systems (skipped)")
class FileSystemsTest(unittest.TestCase):
    KINDS = [("ext4", False, have("mkfs.ext4")),
             ("ext4-casefold", True, have("mkfs.ext4") and casefold_supported()),
             ("xfs", False, have("mkfs.xfs")),
             ("exfat", True, have("mkfs.exfat", "mount.exfat-fuse")),
             ("ntfs", False, have("mkntfs", "ntfs-3g")),
             ("ntfs-ignore-case", True, have("mkntfs", "lowntfs-3g"))]

    def expected(self, folds):
        files = {"attachment/fs/%s.bin" % n: d for n, d in PLAIN.items()}
        files["attachment/fs/Doc.txt"] = UPPER
        if not folds:
            files["attachment/fs/doc.txt"] = LOWER
        return {k.lower(): v for k, v in files.items()} if folds else files

    @staticmethod
    def tree(work, folds):
        """The files below `work`; by names in lower case where the system ignores case (some
        show every name so)."""
        files = tree(work)[0]
        return {k.lower(): v for k, v in files.items()} if folds else files

    def check_first(self, run, work, folds, jobs):
        msgs = run.messages()
        if folds:
            self.assertEqual(run.rc, 3, run.stderr[-3000:])
            self.assertIn("00002/00042 [attachment/fs/doc.txt]  already exist with 2000 bytes, "
                          "not 3000. skipping.", msgs)
            self.assertNotIn("attachment/fs/doc.txt len= 3000", msgs)
            self.assertIn(summary(42, 1, 41, len(UPPER) + sum(map(len, PLAIN.values())), 0, 0, 1),
                          msgs)
        else:
            self.assertEqual(run.rc, 0, run.stderr[-3000:])
            self.assertIn("attachment/fs/doc.txt len= 3000", msgs)
        self.assertEqual(self.tree(work, folds), self.expected(folds), "jobs %s" % jobs)
        self.assertFalse([n for n in os.listdir(os.path.join(work, "attachment", "fs"))
                          if n.startswith("~export-attachment-tmp-")])

    def test_runs_reruns_and_verify_on_each_file_system(self):
        tried = []
        for kind, folds, available in self.KINDS:
            if not available:
                print("%s: skipped (its tools are not installed)" % kind)
                continue
            with self.subTest(kind=kind):
                fs = Mounted(kind)
                try:
                    for jobs in ("1", "4"):
                        work = os.path.join(fs.work, jobs)
                        os.mkdir(work)
                        first = run_tool(work, DB, args=["--jobs", jobs],
                                         env={"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"})
                        self.check_first(first, work, folds, jobs)
                        for args in ([], ["--verify"]):
                            again = run_tool(work, DB, args=["--jobs", jobs] + args)
                            self.assertEqual(again.rc, 3 if folds else 0, again.stderr[-3000:])
                            self.assertFalse([m for m in again.messages() if " len= " in m])
                        os.remove(os.path.join(work, "attachment", "fs", "r07.bin"))
                        rerun = run_tool(work, DB, args=["--jobs", jobs])
                        self.assertIn("attachment/fs/r07.bin len= %d" % len(PLAIN["r07"]),
                                      rerun.messages())
                        self.assertEqual(self.tree(work, folds), self.expected(folds))
                    tried.append(kind)
                finally:
                    fs.close()
        # The file systems that matter most to operators are never skipped quietly.
        for kind in ("ext4", "exfat", "ntfs", "ntfs-ignore-case"):
            self.assertIn(kind, tried, "%s could not be tried: install its tools" % kind)

    def test_files_are_made_durable_where_the_system_flushes_them(self):
        # A kernel file system takes one sync of the whole file system for a batch. FUSE passes
        # such a sync to the process that stores the files only on virtiofs: there each file is
        # flushed on its own, or a power loss could take files already given their names.
        for kind, folds, fuse in (("ext4", False, False), ("exfat", True, True)):
            with self.subTest(kind=kind):
                fs = Mounted(kind)
                try:
                    trace = os.path.join(fs.base, "trace")
                    # The leak check of a sanitized build cannot run under a tracer.
                    asan = os.environ.get("ASAN_OPTIONS", "")
                    first = run_tool(fs.work, DB,
                                     env={"ASAN_OPTIONS": (asan + ":" if asan else "") +
                                          "detect_leaks=0"},
                                     wrap=["strace", "-f", "-qq", "-o", trace, "-e",
                                           "trace=syncfs,fdatasync"])
                    self.check_first(first, fs.work, folds, "1")
                    with open(trace) as f:
                        calls = re.findall(r"^\d+ +(syncfs|fdatasync)\(", f.read(), re.M)
                    syncfs, fdatasync = calls.count("syncfs"), calls.count("fdatasync")
                    if fuse:
                        self.assertEqual(syncfs, 0)
                        self.assertGreaterEqual(fdatasync, len(PLAIN) + 1)
                    else:
                        self.assertGreaterEqual(syncfs, 1)
                        self.assertEqual(fdatasync, 0)
                finally:
                    fs.close()

    def test_two_runs_at_once_into_one_exfat_folder(self):
        # Neither links nor renames without replacing there: two runs that write the same
        # names at once must still never replace a file, and both end complete.
        fs = Mounted("exfat")
        try:
            procs = [start_tool(fs.work, DB, args=["--jobs", "2"]) for _ in range(2)]
            outs = [p.communicate(timeout=300) for p in procs]
            written = 0
            for p, (_, err) in zip(procs, outs):
                self.assertEqual(p.returncode, 3, err.decode()[-3000:])
                written += len(re.findall(r" len= ", err.decode()))
            # Every record's file was written once, by one run or the other; Doc/doc collide.
            self.assertEqual(self.tree(fs.work, True), self.expected(True))
            self.assertGreaterEqual(written, 41)
        finally:
            fs.close()


class Gluster:
    """A replica-3 GlusterFS volume of three bricks on 127.0.0.2 (glusterd started if it is not
    running, and stopped again), mounted through FUSE."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="export-attachment-gluster.")
        self.name = "ea" + os.path.basename(self.base).split(".")[-1].lower().replace("_", "")
        self.point = os.path.join(self.base, "mnt")
        os.mkdir(self.point)
        self.started = subprocess.run(["pgrep", "-x", "glusterd"], capture_output=True).returncode
        if self.started:
            subprocess.run(["glusterd", "-p", os.path.join(self.base, "glusterd.pid")],
                           check=True, capture_output=True)
        bricks = []
        for i in range(3):
            os.mkdir(os.path.join(self.base, "b%d" % i))
            bricks.append("127.0.0.2:" + os.path.join(self.base, "b%d" % i))
        self.gluster(["volume", "create", self.name, "replica", "3"] + bricks + ["force"])
        self.gluster(["volume", "start", self.name])
        subprocess.run(["mount", "-t", "glusterfs", "127.0.0.2:/" + self.name, self.point],
                       check=True, capture_output=True, timeout=120)
        self.work = os.path.join(self.point, "work")
        os.mkdir(self.work)

    def gluster(self, args):
        # glusterd may need a moment after its start before it takes commands.
        for attempt in range(30):
            out = subprocess.run(["gluster", "--mode=script"] + args, capture_output=True,
                                 text=True, timeout=120)
            if out.returncode == 0:
                return
            if "Connection failed" not in out.stderr + out.stdout or attempt == 29:
                raise RuntimeError("gluster %s: %s%s" % (args, out.stdout, out.stderr))
            time.sleep(0.5)

    def close(self):
        subprocess.run(["umount", self.point], capture_output=True)
        subprocess.run(["gluster", "--mode=script", "volume", "stop", self.name, "force"],
                       capture_output=True, timeout=120)
        subprocess.run(["gluster", "--mode=script", "volume", "delete", self.name],
                       capture_output=True, timeout=120)
        if self.started:
            for signal in ("TERM", "KILL"):
                for proc in ("glusterd", "glusterfsd", "glusterfs"):
                    subprocess.run(["pkill", "-" + signal, "-x", proc], capture_output=True)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and subprocess.run(
                        ["pgrep", "-x", "glusterd|glusterfsd|glusterfs"],
                        capture_output=True).returncode == 0:
                    time.sleep(0.1)
        shutil.rmtree(self.base, ignore_errors=True)


GLUSTER_DB = "e2e_gluster"
SHARES = {"east": ["east1", "east2"], "west": ["west1", "west2"]}


@unittest.skipUnless(IS_ROOT, "needs root to run glusterd and mount its volume (skipped)")
class GlusterTest(unittest.TestCase):
    """Operators on several hosts, each with its own -n share, export into one shared volume."""

    @classmethod
    def setUpClass(cls):
        if not have("glusterd", "gluster", "mount.glusterfs"):
            raise AssertionError("GlusterFS is not installed (scripts/test installs it)")
        fresh_db(GLUSTER_DB)
        cls.records = {}
        for schemas in SHARES.values():
            for s in schemas:
                recs = {"%s-%02d" % (s, i): RNG.randbytes(RNG.randrange(1, 6000))
                        for i in range(60)}
                cls.records[s] = recs
                make_schema(GLUSTER_DB, s, [("f-" + n, b64(d)) for n, d in recs.items()],
                            [(n, "d", "bin", "f-" + n) for n in recs])
        cls.volume = Gluster()

    @classmethod
    def tearDownClass(cls):
        cls.volume.close()

    def expected(self, shares):
        return {"attachment/%s/%s.bin" % (s, n): d for share in shares for s in SHARES[share]
                for n, d in self.records[s].items()}

    def test_run_rerun_and_verify(self):
        work = os.path.join(self.volume.work, "one")
        os.mkdir(work)
        for args in (["--jobs", "4", "-n", "east*"], ["-n", "east*"], ["--verify", "-n", "east*"]):
            run = run_tool(work, GLUSTER_DB, args=args)
            self.assertEqual(run.rc, 0, run.stderr[-3000:])
        self.assertEqual(tree(work)[0], self.expected(["east"]))

    def test_two_hosts_with_disjoint_shares_into_one_folder(self):
        work = os.path.join(self.volume.work, "shared")
        os.mkdir(work)
        procs = {share: start_tool(work, GLUSTER_DB, {"EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"},
                                   args=["--jobs", "4", "-n", share + "*"])
                 for share in SHARES}
        for share, p in procs.items():
            _, err = p.communicate(timeout=600)
            err = err.decode()
            self.assertEqual(p.returncode, 0, err[-3000:])
            # Each log is that run's own: its schemas, and none of the other share's.
            self.assertIn("Selected 2 schema: [%s]" % " ".join(SHARES[share]), err)
            other = [s for sh, ss in SHARES.items() if sh != share for s in ss]
            for s in other:
                self.assertNotIn("attachment/%s/" % s, err)
        self.assertEqual(tree(work)[0], self.expected(SHARES))
        for base, _, names in os.walk(work):
            self.assertFalse([n for n in names if n.startswith("~export-attachment-tmp-")])


if __name__ == "__main__":
    unittest.main()
