"""The export on real file systems that operators plug in: ext4 (also a case-folding folder),
XFS, exFAT and NTFS through FUSE (NTFS also ignoring case), each mounted from a loop device."""

import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import IS_ROOT, fresh_db, make_schema, run_tool, summary, tree
from harness import b64_lines as b64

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

    def test_two_runs_at_once_into_one_exfat_folder(self):
        # Neither links nor renames without replacing there: two runs that write the same
        # names at once must still never replace a file, and both end complete.
        fs = Mounted("exfat")
        try:
            procs = []
            from harness import tool_command, tool_env, PASSPHRASE
            for _ in range(2):
                procs.append(subprocess.Popen(
                    tool_command() + ["--jobs", "2"], cwd=fs.work, stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tool_env(DB)))
            outs = [p.communicate((PASSPHRASE + "\n").encode(), timeout=300) for p in procs]
            written = 0
            for p, (_, err) in zip(procs, outs):
                self.assertEqual(p.returncode, 3, err.decode()[-3000:])
                written += len(re.findall(r" len= ", err.decode()))
            # Every record's file was written once, by one run or the other; Doc/doc collide.
            self.assertEqual(self.tree(fs.work, True), self.expected(True))
            self.assertGreaterEqual(written, 41)
        finally:
            fs.close()


if __name__ == "__main__":
    unittest.main()
