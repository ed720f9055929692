"""Several connections: the log, the output and the files are those of the one-connection run."""

import os
import random
import re
import shutil
import unittest

from harness import b64
from harness import (ToolTest, copy_rows, fresh_db, make_schema, psql, run_tool, server_env,
                     summary, tree)

RNG = random.Random(23)
WINDOWS = os.environ.get("EXPORT_ATTACHMENT_PLATFORM") == "windows"




class ParallelTest(ToolTest):
    DB = "e2e_parallel"
    BIG = "Grande Schema"  # quoted in SQL

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        files, atts = [], []
        for i in range(300):
            data = RNG.randbytes(RNG.choice([10, 3000, 30000, 90000]))
            files.append(("f%04d" % i, b64(data)))
            atts.append(("r%04d" % i, "d", "bin", "f%04d" % i))
        # Names on two rows far apart in the export order (by stored file): the first decides,
        # also when it writes nothing. Each row has a stored file of its own.
        files += [("f0005d", b64(b"first, with content")), ("f0010d", None),
                  ("f0015d", "Zm9v!!=="), ("f0100d", b64(b"never")),
                  ("f0270d", b64(RNG.randbytes(700))), ("f0280d", b64(RNG.randbytes(800))),
                  ("f0290d", b64(RNG.randbytes(900)))]
        atts += [("dup-content", "d", "bin", "f0005d"), ("dup-content", "d", "bin", "f0290d"),
                 ("dup-null", "d", "bin", "f0010d"), ("dup-null", "d", "bin", "f0280d"),
                 ("dup-bad", "d", "bin", "f0015d"), ("dup-bad", "d", "bin", "f0270d"),
                 ("../escape", "d", "bin", "f0100d"),  # refused
                 ("same-file", "d", "txt", "f0200"), ("same-file-2", "d", "txt", "f0200")]
        make_schema(cls.DB, cls.BIG, files, atts)
        make_schema(cls.DB, "empty_s", [], [])
        make_schema(cls.DB, "bytea_s", [("f%d" % i, b64(RNG.randbytes(5000)).encode())
                                        for i in range(20)],
                    [("b%d" % i, "d", "bin", "f%d" % i) for i in range(20)], dati_type="bytea")

    def setUp(self):
        super().setUp()
        self.one = os.path.join(self.work, "one")
        self.four = os.path.join(self.work, "four")
        self.place_files()

    def place_files(self):
        for d in (self.one, self.four):
            os.makedirs(os.path.join(d, "attachment", self.BIG))
            # A file of the right size, and one of another size, are already there.
            with open(os.path.join(d, "attachment", self.BIG, "r0003.bin"), "wb") as f:
                f.write(b"?" * 5)
            with open(os.path.join(d, "attachment", self.BIG, "r0004.bin"), "wb") as f:
                f.write(b"?" * 4)

    def assert_same(self, a, b):
        self.assertEqual(a.rc, b.rc,
                         "stdout: %r\nstderr: %s" % (b.stdout[-500:], b.stderr[-3000:]))
        self.assertEqual(a.stdout, b.stdout)
        # The same lines in the same order, also for the rows of one stored file.
        self.assertEqual(a.messages(), b.messages())
        self.assertEqual(tree(self.one), tree(self.four))

    def test_four_jobs_give_the_one_job_run(self):
        # Into folders that hold nothing, where the content comes with the records; then into
        # folders with a few files, and again over the complete export, where it is fetched
        # only for the files to write.
        for attempt in ("into nothing", "first", "second"):
            with self.subTest(run=attempt):
                if attempt == "into nothing":
                    for d in (self.one, self.four):
                        shutil.rmtree(os.path.join(d, "attachment"))
                elif attempt == "first":
                    for d in (self.one, self.four):
                        shutil.rmtree(os.path.join(d, "attachment"))
                    self.place_files()
                one = run_tool(self.one, self.DB)
                four = run_tool(self.four, self.DB, args=["--jobs", "4"])
                self.assert_same(one, four)
                self.assertEqual(one.rc, 3)
        msgs = four.messages()
        big = "attachment/%s/" % self.BIG
        files = tree(self.four)[0]
        self.assertEqual(files[big + "dup-content.bin"], b"first, with content")
        self.assertIn(big + "dup-null.bin", files)  # written by its later row
        self.assertIn(big + "dup-bad.bin", files)
        self.assertTrue(any("[%sr0004.bin]  already exist with 4 bytes, not" % big in m
                            for m in msgs), msgs)
        self.assertTrue(any("[%sdup-content.bin]  already exist with 19 bytes, not 900" % big
                            in m for m in msgs), msgs)
        self.assertTrue(any("escape.bin]  not a safe file name" in m for m in msgs))

    def test_setting_from_the_environment(self):
        one = run_tool(self.one, self.DB)
        four = run_tool(self.four, self.DB, env={"EXPORT_ATTACHMENT_JOBS": "4"})
        self.assert_same(one, four)
        # The command line wins.
        again = run_tool(self.four, self.DB, env={"EXPORT_ATTACHMENT_JOBS": "many"},
                         args=["-j8"])
        self.assertEqual(again.rc, 3, again.stderr[-2000:])

    def test_wrong_settings(self):
        cases = [
            (["--jobs", "0"], None, "--jobs"), (["--jobs", "65"], None, "--jobs"),
            (["--jobs", "many"], None, "--jobs"), (["--jobs"], None, "--jobs"),
            (["-j"], None, "-j"), (["-j", "-1"], None, "--jobs"), (["--jobs=2x"], None, "--jobs"),
            ([], "0", "EXPORT_ATTACHMENT_JOBS"), ([], "65", "EXPORT_ATTACHMENT_JOBS"),
            ([], "many", "EXPORT_ATTACHMENT_JOBS"),
        ]
        for args, env, named in cases:
            with self.subTest(args=args, env=env):
                run = run_tool(self.one, "no_such_database", args=args, stdin=b"",
                               env={"EXPORT_ATTACHMENT_JOBS": env})
                self.assertEqual(run.rc, 64, run.stderr)
                self.assertEqual(run.stdout, "")  # not even the banner
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertIn(named, lines[0])
        self.assertEqual(os.listdir(os.path.join(self.one, "attachment")), [self.BIG])


class NoSharedSnapshotTest(ToolTest):
    def test_schema_is_exported_over_one_connection(self):
        db = "e2e_nosnapshot"
        fresh_db(db)
        make_schema(db, "s", [("f%d" % i, b64(RNG.randbytes(60000))) for i in range(80)],
                    [("r%d" % i, "d", "bin", "f%d" % i) for i in range(80)])
        # A server that refuses to export a snapshot, as a standby does: here to a role that may
        # not run pg_export_snapshot().
        psql(db, "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'e2e_nosnap')"
                 " THEN CREATE ROLE e2e_nosnap LOGIN; END IF; END$$;"
                 "ALTER ROLE e2e_nosnap PASSWORD '%s';"
                 "GRANT USAGE ON SCHEMA s TO e2e_nosnap;"
                 "GRANT SELECT ON ALL TABLES IN SCHEMA s TO e2e_nosnap;"
                 "REVOKE EXECUTE ON FUNCTION pg_catalog.pg_export_snapshot() FROM PUBLIC"
                 % os.environ["PGPASSWORD"])
        role = {"PGUSER": "e2e_nosnap"}
        work1, work4 = os.path.join(self.work, "1"), os.path.join(self.work, "4")
        os.makedirs(work1)
        os.makedirs(work4)
        one = run_tool(work1, db, env=role)
        four = run_tool(work4, db, args=["-j", "4"], env=role)
        self.assertEqual(four.rc, 0, four.stderr[-2000:])
        note = ("Schema [s] is exported over one connection: the server cannot share a snapshot "
                "(ERROR:  permission denied for function pg_export_snapshot)")
        notes = [m for m in four.messages() if m == note]
        self.assertEqual(len(notes), 1, four.stderr[-2000:])
        self.assertEqual([m for m in four.messages() if m not in notes], one.messages())
        self.assertEqual(tree(work1), tree(work4))


class StoredFilesNoOneNamesTest(ToolTest):
    def test_ranges_of_files_alone_lose_no_record(self):
        # Ranges are cut by the weight of the stored files: here most of it lies in files that
        # no attachment names, between the named ones, after them and under a null guid, so
        # that some ranges hold no record at all.
        db = "e2e_orphans"
        fresh_db(db)
        heavy = lambda: b64(RNG.randbytes(700000))
        files, atts = [], []
        for i in range(40):
            files.append(("f%03d" % i, b64(RNG.randbytes(RNG.choice([10, 2000, 50000])))))
            atts.append(("r%03d" % i, "d", "bin", "f%03d" % i))
            if i % 8 == 3:
                files.append(("f%03dx" % i, heavy()))
        files += [("zz%d" % i, heavy()) for i in range(3)]
        make_schema(db, "s", files, atts)
        psql(db, "ALTER TABLE s.tb_files DROP CONSTRAINT tb_files_pkey;"
                 "ALTER TABLE s.tb_files ALTER guid DROP NOT NULL")
        copy_rows(db, "s.tb_files", [(None, heavy()), (None, heavy())])
        copy_rows(db, "s.tb_allegati", [("n1", "d", "bin", None)])
        for folder, first in (("into nothing", None), ("over a few files", "r005.bin")):
            with self.subTest(folder=folder):
                work1 = os.path.join(self.work, folder, "1")
                work4 = os.path.join(self.work, folder, "4")
                for w in (work1, work4):
                    os.makedirs(os.path.join(w, "attachment", "s"))
                    if first:
                        open(os.path.join(w, "attachment", "s", first), "wb").close()
                one = run_tool(work1, db)
                four = run_tool(work4, db, args=["-j", "4"])
                self.assertEqual(one.rc, 0 if first is None else 3, one.stderr[-2000:])
                self.assertEqual(four.messages(), one.messages())
                self.assertEqual(tree(work1), tree(work4))
                files = tree(work4)[0]
                self.assertEqual(len([n for n in files if n.startswith("attachment/s/r")]), 40)


class AttachmentsReferenceTest(ToolTest):
    # Ranges bound the attachments by their reference too where the server compares it as it
    # compares the stored file id, since two values equal in the join must then fall on the same
    # side of every bound. Here they would not: each heavy stored file ends a range, and the light
    # one after it in the export order, which the reference orders elsewhere, begins the next.
    FILES = "CREATE TABLE s.tb_files (guid %s PRIMARY KEY, dati text)"
    ATTACHMENTS = "(guid text, descrizione text, estensionefile text, guidfile text%s)"
    CASES = {
        # A char(n) id compares without its trailing blanks, a text reference with them: "f007"
        # and a tab is above the bound "f007" as the id, below it as the reference.
        "a char(n) id": (
            FILES % "char(12)" + "; CREATE TABLE s.tb_allegati " + ATTACHMENTS % "",
            "s.tb_allegati", lambda i: ("f%03d" % i, "f%03d\t" % i)),
        # The foreign server orders the reference by its own collation: "a007" is above every
        # "A..." here, and below "A008" there.
        "a foreign table": (
            FILES % "text" + "; CREATE EXTENSION postgres_fdw; CREATE SCHEMA remote;"
            " CREATE TABLE remote.att " + ATTACHMENTS % ' COLLATE "und-x-icu"' +
            "; CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '{PGHOST}',"
            " port '{PGPORT}', dbname '{db}'); CREATE USER MAPPING FOR CURRENT_USER SERVER loop"
            " OPTIONS (user '{PGUSER}', password '{PGPASSWORD}'); CREATE FOREIGN TABLE"
            " s.tb_allegati " + ATTACHMENTS % "" + " SERVER loop OPTIONS (schema_name 'remote',"
            " table_name 'att')",
            "remote.att", lambda i: ("A%03d" % i, "a%03d" % i)),
    }

    def test_ranges_keep_the_records_their_bounds_split(self):
        db = "e2e_references"
        for case, (create, into, ids) in self.CASES.items():
            with self.subTest(case=case):
                fresh_db(db)
                env = dict(server_env(), db=db)
                psql(db, "CREATE SCHEMA s; " + create.format(**env))
                files, atts = [], []
                for i in range(40):
                    heavy, light = ids(i)
                    files += [(heavy, b64(RNG.randbytes(300000))), (light, b64(RNG.randbytes(10)))]
                    atts += [("r%03d" % i, "d", "bin", heavy), ("t%03d" % i, "d", "bin", light)]
                copy_rows(db, "s.tb_files", files)
                copy_rows(db, into, atts)
                for args in ([], ["--verify"]):
                    work1 = os.path.join(self.work, case, "1")
                    work4 = os.path.join(self.work, case, "4")
                    for w in (work1, work4):
                        os.makedirs(w, exist_ok=True)
                    one = run_tool(work1, db, args=args)
                    four = run_tool(work4, db, args=args + ["-j", "4"])
                    self.assertEqual(one.rc, 0, one.stderr[-2000:])
                    self.assertEqual(four.rc, 0, four.stderr[-2000:])
                    self.assertEqual(four.messages(), one.messages(), args)
                    self.assertEqual(tree(work1), tree(work4))
                    self.assertEqual(len(tree(work4)[0]), 80)


class LargeStoredFilesTest(ToolTest):
    # A stored files' table of more than a few hundred pages is cut from a sample of its pages,
    # where its kind allows one: every kind must still give the one-connection run.
    KINDS = {
        "a table": "CREATE TABLE s.tb_files (guid text, dati text)",
        "a partitioned table": "CREATE TABLE s.tb_files (guid text, dati text) PARTITION BY RANGE"
                               " (guid); CREATE TABLE s.files_a PARTITION OF s.tb_files FOR VALUES"
                               " FROM (MINVALUE) TO ('f05000'); CREATE TABLE s.files_b PARTITION"
                               " OF s.tb_files FOR VALUES FROM ('f05000') TO (MAXVALUE)",
        "a parent table": "CREATE TABLE s.tb_files (guid text, dati text); CREATE TABLE"
                          " s.files_child () INHERITS (s.tb_files)",
        "a view": "CREATE TABLE s.files_base (guid text, dati text); CREATE VIEW s.tb_files AS"
                  " SELECT * FROM s.files_base",
    }
    INTO = {"a table": "s.tb_files", "a partitioned table": "s.tb_files",
            "a parent table": "s.files_child", "a view": "s.files_base"}

    def test_every_kind_of_table_gives_the_one_job_run(self):
        db = "e2e_large_files"
        records = {"r%05d" % i: RNG.randbytes(RNG.choice([10, 900, 5000]))
                   for i in range(0, 10000, 250)}
        for kind, create in self.KINDS.items():
            with self.subTest(kind=kind):
                fresh_db(db)
                psql(db, "CREATE SCHEMA s; %s; CREATE TABLE s.tb_allegati (guid text,"
                         " descrizione text, estensionefile text, guidfile text)" % create)
                # 10,000 stored files that no attachment names (over 300 pages), the named ones
                # among them.
                psql(db, "INSERT INTO %s SELECT 'f' || pg_catalog.lpad(i::text, 5, '0'),"
                         " pg_catalog.repeat('QUFB', 60) FROM generate_series(0, 9999) i"
                         % self.INTO[kind])
                copy_rows(db, self.INTO[kind],
                          [("f%sn" % n[1:], b64(d)) for n, d in records.items()])
                copy_rows(db, "s.tb_allegati", [(n, "d", "bin", "f%sn" % n[1:]) for n in records])
                work1 = os.path.join(self.work, kind, "1")
                work4 = os.path.join(self.work, kind, "4")
                for w in (work1, work4):
                    os.makedirs(w)
                one = run_tool(work1, db)
                four = run_tool(work4, db, args=["-j", "4"])
                self.assertEqual(one.rc, 0, one.stderr[-2000:])
                self.assertEqual(four.rc, 0, four.stderr[-2000:])
                self.assertEqual(four.messages(), one.messages())
                self.assertEqual(tree(work4)[0], {"attachment/s/%s.bin" % n: d
                                                  for n, d in records.items()})


class OutOfLineTest(ToolTest):
    """One connection reads much content stored out of line in several statements, one after
    another: nothing is lost, doubled or reordered where they meet."""
    DB = "e2e_out_of_line"
    ROWS = 260  # of 1 MiB of base64 each: more than one statement's share

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        make_schema(cls.DB, "s", [], [])
        # Made by the server and kept uncompressed, so that it is stored out of line whole.
        psql(cls.DB, "ALTER TABLE s.tb_files ALTER COLUMN dati SET STORAGE EXTERNAL;"
                     "INSERT INTO s.tb_files SELECT 'f' || lpad(i::text, 4, '0'),"
                     " encode(convert_to(lpad(i::text, 6, '0'), 'UTF8'), 'base64')"
                     " || repeat('QUJD', 262144) FROM generate_series(1, %d) i;"
                     "INSERT INTO s.tb_allegati SELECT 'r' || lpad(i::text, 4, '0'), 'd', 'bin',"
                     " 'f' || lpad(i::text, 4, '0') FROM generate_series(1, %d) i;"
                     # Two records of one stored file, in the middle of the order.
                     "INSERT INTO s.tb_allegati VALUES ('r0130-again', 'd', 'bin', 'f0130')"
                     % (cls.ROWS, cls.ROWS))
        psql(cls.DB, "VACUUM s.tb_files")  # so that the statistics know its size

    def expected(self):
        files = {"attachment/s/r%04d.bin" % i: b"%06d" % i + b"ABC" * 262144
                 for i in range(1, self.ROWS + 1)}
        files["attachment/s/r0130-again.bin"] = files["attachment/s/r0130.bin"]
        return files

    def run_logged(self, cwd, args=()):
        """Runs the tool as run_tool() does, with the server logging its statements; returns the
        run, the statements that read records with their content and the cursors declared."""
        log = os.path.join(os.path.dirname(os.environ["PG_DATA_DIR"]), "server.log")
        start = os.path.getsize(log)
        run = run_tool(cwd, self.DB, args=args, env={"PGOPTIONS": "-c log_statement=all"})
        with open(log, "rb") as f:
            f.seek(start)
            logged = f.read().decode("utf-8", "replace")
        return (run, logged.count("LOG:  statement: select a.guid, a.estensionefile, f.dati "),
                logged.count("LOG:  statement: DECLARE export_records "))

    def test_one_job_exports_and_verifies_every_record_once_in_order(self):
        one = os.path.join(self.work, "one")
        four = os.path.join(self.work, "four")
        for d in (one, four):
            os.makedirs(d)
        first, statements, _ = self.run_logged(one)
        self.assertEqual(first.rc, 0, first.stderr[-2000:])
        self.assertEqual(tree(one)[0], self.expected())
        self.assertGreater(statements, 1, "the content was not cut into statements")
        # A rerun reads the records without content, in one statement that stays small.
        rerun, statements, cursors = self.run_logged(one)
        self.assertEqual(rerun.rc, 0, rerun.stderr[-2000:])
        self.assertIn(summary(self.ROWS + 1, 1, 0, 0, self.ROWS + 1, 0, 0), rerun.messages())
        self.assertEqual((statements, cursors), (0, 1))
        # The lines, in order, are those of a run over four connections.
        parallel = run_tool(four, self.DB, args=["--jobs", "4"])
        self.assertEqual(parallel.rc, 0, parallel.stderr[-2000:])
        self.assertEqual(first.messages(), parallel.messages())
        verify, statements, _ = self.run_logged(one, args=["--verify"])
        self.assertEqual(verify.rc, 0, verify.stderr[-2000:])
        self.assertIn(summary(self.ROWS + 1, 1, 0, 0, self.ROWS + 1, 0, 0), verify.messages())
        self.assertGreater(statements, 1, "the content was not cut into statements")


@unittest.skipIf(WINDOWS, "stops the tool with POSIX signals")
class ParallelCutOffTest(ToolTest):
    def test_server_stopped_in_the_middle_of_a_four_job_export(self):
        from test_faults import stop_server_mid_export
        records = {"r%03d" % i: RNG.randbytes(400000) for i in range(250)}
        rc, err = stop_server_mid_export(self.work, records, {
            "EXPORT_ATTACHMENT_JOBS": "4", "EXPORT_ATTACHMENT_NAMED_TEMPORARIES": "1"})
        self.assertEqual(rc, 2, err[-2000:])
        self.assertIn("\npanic: ", "\n" + err)
        self.assertNotIn("terminato", err)
        folder = os.path.join(self.work, "attachment", "s")
        names = os.listdir(folder)
        self.assertLess(len(names), len(records))
        logged = set(re.findall(r"attachment/s/(r\d+\.bin) len= ", err))
        for n in names:
            self.assertFalse(n.startswith("~export-attachment-tmp-"), "temporary %s left" % n)
            self.assertIn(n, logged, "%s published without its line in the log" % n)
            with open(os.path.join(folder, n), "rb") as f:
                self.assertEqual(f.read(), records[n[:-4]])


if __name__ == "__main__":
    unittest.main()
