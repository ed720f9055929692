"""Runs over a folder that already holds files: the quick check by stored length, --verify,
that content is read only where a file must be written or compared, and files missing across
many batches of records."""

import os
import random
import re
import shutil
import time
import unittest

from harness import b64
from harness import ToolTest, fresh_db, make_schema, psql, run_tool, seed_records, summary

RNG = random.Random(11)
DATA = RNG.randbytes(1000)  # 1000 bytes: 1336 base64 characters, "==" at the end
OTHER = RNG.randbytes(1000)
LONGER = RNG.randbytes(2000)




BAD_LATE = b64(DATA)[:700] + "!" + b64(DATA)[701:]  # fine for its first lines
BAD_EARLY = "!" + b64(DATA)[1:]

# name: (content, what is on disk: bytes, "dir" or None, line of the quick check, of --verify).
# A line is what follows the prefix; None is the line of a written file.
PLAIN = "already exist. skipping."
CASES = {
    "a-equal": (b64(DATA), DATA, PLAIN, PLAIN),
    "b-same-size": (b64(DATA), OTHER, PLAIN, "already exist with other content. skipping."),
    "c-padding": (b64(DATA), DATA + b"x", PLAIN,
                  "already exist with 1001 bytes, not 1000. skipping."),
    "d-cannot-fit": (b64(DATA), DATA + b"xyzwv", "already exist with 1005 bytes, not 1000. skipping.",
                     "already exist with 1005 bytes, not 1000. skipping."),
    "e-shorter": (b64(DATA), DATA[:10], "already exist with 10 bytes, not 1000. skipping.",
                  "already exist with 10 bytes, not 1000. skipping."),
    "f-bad-late": (BAD_LATE, b"abc", PLAIN, PLAIN),
    "g-bad-early": (BAD_EARLY, b"abc", PLAIN, PLAIN),
    "h-empty": ("", b"abc", PLAIN, PLAIN),
    "i-null": (None, b"abc", PLAIN, PLAIN),
    "j-folder": (b64(DATA), "dir", "already exist and is not a regular file. skipping.",
                 "already exist and is not a regular file. skipping."),
    "k-folder-empty": ("", "dir", PLAIN, PLAIN),
    "l-one-line": (b64(DATA, 0), DATA, PLAIN, PLAIN),
    "m-missing": (b64(DATA), None, None, None),
}
# Two records of one name, the second seeing the file the first wrote in the same run.
TWICE = [("n-twice", "f-n1", b64(DATA)), ("n-twice", "f-n2", b64(LONGER)),
         ("o-twice", "f-o1", b64(DATA)), ("o-twice", "f-o2", b64(OTHER))]


class QuickCheckTest(ToolTest):
    DB = "e2e_rerun"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        names = sorted(CASES)
        files = [("f-" + n, CASES[n][0]) for n in names] + [(f, c) for _, f, c in TWICE]
        atts = [(n, "d", "bin", "f-" + n) for n in names] + [(n, "d", "bin", f)
                                                              for n, f, _ in TWICE]
        make_schema(cls.DB, "q", files, atts)

    def prepare(self):
        folder = os.path.join(self.work, "attachment", "q")
        os.makedirs(folder)
        for name, (_, disk, _, _) in CASES.items():
            path = os.path.join(folder, name + ".bin")
            if disk == "dir":
                os.mkdir(path)
            elif disk is not None:
                with open(path, "wb") as f:
                    f.write(disk)
        return folder

    def expected(self, verify):
        total = len(CASES) + len(TWICE)
        lines, failed = [], 0
        for i, name in enumerate(sorted(CASES)):
            line = CASES[name][3 if verify else 2]
            if line is None:
                lines.append("attachment/q/%s.bin len= 1000" % name)
            else:
                lines.append("%05d/%05d [attachment/q/%s.bin]  %s" % (i + 1, total, name, line))
                failed += line != PLAIN
        at = len(CASES) + 1
        second_o = ("already exist with other content. skipping." if verify else PLAIN)
        lines += ["attachment/q/n-twice.bin len= 1000",
                  "%05d/%05d [attachment/q/n-twice.bin]  already exist with 1000 bytes, not "
                  "2000. skipping." % (at + 1, total),
                  "attachment/q/o-twice.bin len= 1000",
                  "%05d/%05d [attachment/q/o-twice.bin]  %s" % (at + 3, total, second_o)]
        failed += 1 + (verify)
        existing = total - 3 - failed
        return lines, failed, existing

    def test_quick_check_and_verify(self):
        for verify in (False, True):
            for jobs in ("1", "4"):
                with self.subTest(verify=verify, jobs=jobs):
                    shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                    folder = self.prepare()
                    args = ["--jobs", jobs] + (["--verify"] if verify else [])
                    run = run_tool(self.work, self.DB, args=args)
                    lines, failed, existing = self.expected(verify)
                    total = len(CASES) + len(TWICE)
                    self.assertEqual(run.rc, 3, run.stderr)
                    self.assertEqual(run.messages(), [
                        "Found 1 schema with the needed tables: [q]", "Exporting [q]",
                        "Schema [q] has %d attachment record" % total] + lines + [
                        "Export attachment [q] terminato",
                        "Export incomplete: 0 schema and %d attachment record not exported"
                        % failed,
                        summary(total, 1, 3, 3000, existing, 0, failed),
                        "Program terminated"])
                    # Nothing there was touched.
                    for name, (_, disk, _, _) in CASES.items():
                        path = os.path.join(folder, name + ".bin")
                        if isinstance(disk, bytes):
                            with open(path, "rb") as f:
                                self.assertEqual(f.read(), disk, name)
                    with open(os.path.join(folder, "m-missing.bin"), "rb") as f:
                        self.assertEqual(f.read(), DATA)


class MissingAcrossBatchesTest(ToolTest):
    """A rerun over many batches of records, with files missing here and there: small content,
    which a batch receives whole before its records go on (and the next batch is asked for
    meanwhile), and over 1 MiB of it missing in one batch, which streams as it comes."""
    DB = "e2e_rerun_batches"
    N = 6000
    BIG = range(2400, 2404)  # 400 KiB each

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        cls.data = {"r%04d" % i: RNG.randbytes(400 * 1024 if i in cls.BIG else 1 + i % 300)
                    for i in range(cls.N)}
        seed_records(cls.DB, "s", cls.data)

    def test_each_missing_file_is_written_in_its_place(self):
        names = sorted(self.data)
        gone = [n for i, n in enumerate(names)
                if i % 7 == 3 or i in self.BIG or i in (0, 1, self.N - 1)]
        folder = os.path.join(self.work, "attachment", "s")
        run = run_tool(self.work, self.DB)
        self.assertEqual(run.rc, 0, run.stderr)
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                for n in gone:
                    os.remove(os.path.join(folder, n + ".bin"))
                run = run_tool(self.work, self.DB, args=["--jobs", jobs])
                self.assertEqual(run.rc, 0, run.stderr)
                nbytes = sum(len(self.data[n]) for n in gone)
                self.assertIn(summary(self.N, 1, len(gone), nbytes, self.N - len(gone), 0, 0),
                              run.messages())
                # Every record has its line, in order: those written are the ones missing.
                lines = [(m.group(1), bool(m.group(2))) for m in (
                    re.match(r"(?:\d{5}/%05d \[)?attachment/s/(r\d{4})\.bin(\]? len= )?" % self.N,
                             line) for line in run.messages()) if m]
                self.assertEqual([n for n, _ in lines], names)
                self.assertEqual([n for n, wrote in lines if wrote], gone)
                self.assertEqual(sorted(os.listdir(folder)), [n + ".bin" for n in names])
                for n in gone:
                    with open(os.path.join(folder, n + ".bin"), "rb") as f:
                        self.assertEqual(f.read(), self.data[n], n)


def toast_blocks(db, schema):
    """Blocks of tb_files' TOAST table read or found in memory so far, once every other session
    of `db` has ended (a session's statistics are kept when it ends)."""
    for _ in range(100):
        if psql(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                    " AND pid <> pg_backend_pid()").split()[2] == "0":
            break
        time.sleep(0.05)
    def blocks():
        out = psql(db, "SELECT coalesce(toast_blks_read, 0) + coalesce(toast_blks_hit, 0) FROM "
                       "pg_statio_all_tables WHERE schemaname = '%s' AND relname = 'tb_files'"
                       % schema)
        return int(out.split()[2])
    # An ended session's counts can reach the statistics a moment after it is gone: they are
    # read once they hold still.
    last = blocks()
    for _ in range(40):
        time.sleep(0.25)
        now = blocks()
        if now == last:
            break
        last = now
    return last


class ContentReadTest(ToolTest):
    """What a rerun reads of the content, by the server's own count of TOAST blocks."""
    DB = "e2e_rerun_reads"
    N = 24
    SIZE = 200 * 1024

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        cls.data = {i: RNG.randbytes(cls.SIZE) for i in range(cls.N)}
        make_schema(cls.DB, "big", [("f%02d" % i, b64(d)) for i, d in cls.data.items()],
                    [("r%02d" % i, "d", "bin", "f%02d" % i) for i in cls.data])
        psql(cls.DB, "ALTER TABLE big.tb_files ALTER COLUMN dati SET STORAGE EXTERNAL")
        # The server's own vacuum of the TOAST table, due after so many rows came, reads every
        # block of it: it would be counted as read by whichever run it came in. It is done now.
        psql(cls.DB, "ALTER TABLE big.tb_files SET (autovacuum_enabled = false,"
                     " toast.autovacuum_enabled = false)")
        psql(cls.DB, "VACUUM big.tb_files")

    def reads(self, args):
        before = toast_blocks(self.DB, "big")
        run = run_tool(self.work, self.DB, args=args)
        self.assertIn(run.rc, (0, 3), run.stderr)
        return run, toast_blocks(self.DB, "big") - before

    def test_rerun_reads_only_what_it_writes(self):
        # About 60 blocks per stored file hold its content.
        whole = self.N * self.SIZE * 4 // 3 // 8192
        run, first = self.reads([])
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertGreater(first, whole)
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                run, n = self.reads(["--jobs", jobs])
                self.assertEqual(run.rc, 0, run.stderr)
                self.assertIn(summary(self.N, 1, 0, 0, self.N, 0, 0), run.messages())
                # The first slice of each value at most, never its content.
                self.assertLess(n, 6 * self.N, run.stderr)
        # Two files gone: their content only.
        for i in (3, 17):
            os.remove(os.path.join(self.work, "attachment", "big", "r%02d.bin" % i))
        run, n = self.reads([])
        self.assertIn(summary(self.N, 1, 2, 2 * self.SIZE, self.N - 2, 0, 0), run.messages())
        self.assertLess(n, 6 * self.N + 4 * whole // self.N)
        self.assertGreater(n, 2 * whole // self.N)
        for i in (3, 17):
            with open(os.path.join(self.work, "attachment", "big", "r%02d.bin" % i), "rb") as f:
                self.assertEqual(f.read(), self.data[i])
        # --verify reads it all.
        run, n = self.reads(["--verify"])
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertGreater(n, whole)


if __name__ == "__main__":
    unittest.main()
