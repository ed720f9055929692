"""The export end to end: log lines, exact files, the second run, the faults it survives."""

import os
import random
import re
import socket
import unittest

from harness import b64
from harness import (PASSPHRASE, VERSION, ToolTest, copy_rows, fresh_db, ident, make_schema,
                     pad_attachments, psql, run_tool, summary, tree)

WINDOWS = os.environ.get("EXPORT_ATTACHMENT_PLATFORM") == "windows"




def blocks_match(test, got, expected):
    """`expected` is a list whose items are messages or sets of messages that may come in any
    order among themselves (rows with the same stored file come in no set order)."""
    at = 0
    for item in expected:
        if isinstance(item, str):
            test.assertEqual(got[at:at + 1], [item], "at message %d of %r" % (at, got))
            at += 1
        else:
            test.assertEqual(sorted(got[at:at + len(item)]), sorted(item), "at %d" % at)
            at += len(item)
    test.assertEqual(got[at:], [])


RNG = random.Random(7)
LINES = bytes(RNG.randrange(256) for _ in range(3000))
ALL_BYTES = bytes(range(256))
CRLF = b"with crlf line breaks " * 20


class ExportTest(ToolTest):
    DB = "e2e_export"

    @classmethod
    def setUpClass(cls):
        db = cls.DB
        fresh_db(db)
        make_schema(db, "s_main", [
            ("f1", b64(b"hello world")),
            ("f2", b64(LINES, 76)),
            ("f3", None),
            ("f4", ""),
            ("f5", b64(CRLF, 76, "\r\n")),
            ("f6", b64(ALL_BYTES, 0)),
        ], [
            ("a-one", "first", "txt", "f1"),
            ("a-two", "same stored file", "txt", "f1"),
            ("b-lines", "d", "bin", "f2"),
            ("c-null", "d", "pdf", "f3"),
            ("d-empty", "d", "pdf", "f4"),
            ("e-noext", "d", None, "f1"),
            ("e-emptyext", "d", "", "f1"),
            (None, "null identifier", "dat", "f5"),
            ("fattura-\u00e8", "d", "pdf", "f6"),
            ("dangling", "d", "txt", "nofile"),
        ])
        make_schema(db, "Upper Case", [("f1", b64(b"quoted"))], [("q", None, "txt", "f1")])
        make_schema(db, "bytea_s", [("f1", b64(ALL_BYTES, 76).encode())],
                    [("raw", "d", "bin", "f1")], dati_type="bytea")
        make_schema(db, "empty_s", [], [])
        psql(db, "CREATE SCHEMA with_view; CREATE TABLE with_view.tb_files (guid text, dati text);"
                 "CREATE TABLE with_view.base (guid text, descrizione text, estensionefile text,"
                 " guidfile text);"
                 "CREATE VIEW with_view.tb_allegati AS SELECT * FROM with_view.base;"
                 "INSERT INTO with_view.tb_files VALUES ('f1', '%s');"
                 "INSERT INTO with_view.base VALUES ('v', 'd', 'txt', 'f1');"
                 "CREATE SCHEMA only_files; CREATE TABLE only_files.tb_files (guid text, dati text);"
                 'CREATE SCHEMA wrongcase; CREATE TABLE wrongcase."TB_FILES" (guid text, dati text);'
                 'CREATE TABLE wrongcase."TB_ALLEGATI" (guid text, estensionefile text,'
                 ' descrizione text, guidfile text);' % b64(b"from a view"))

    def expected_first(self):
        return {
            "s_main": ["Exporting [s_main]", "Schema [s_main] has 7 attachment record",
                       {"attachment/s_main/a-one.txt len= 11", "attachment/s_main/a-two.txt len= 11"},
                       "attachment/s_main/b-lines.bin len= 3000",
                       "attachment/s_main/.dat len= %d" % len(CRLF),
                       "attachment/s_main/fattura-\u00e8.pdf len= 256",
                       "Export attachment [s_main] terminato"],
            "Upper Case": ["Exporting [Upper Case]", "Schema [Upper Case] has 1 attachment record",
                           "attachment/Upper Case/q.txt len= 6",
                           "Export attachment [Upper Case] terminato"],
            "bytea_s": ["Exporting [bytea_s]", "Schema [bytea_s] has 1 attachment record",
                        "attachment/bytea_s/raw.bin len= 256", "Export attachment [bytea_s] terminato"],
            "empty_s": ["Exporting [empty_s]", "Schema [empty_s] has 0 attachment record",
                        "Export attachment [empty_s] terminato"],
            "with_view": ["Exporting [with_view]", "Schema [with_view] has 1 attachment record",
                          "attachment/with_view/v.txt len= 11",
                          "Export attachment [with_view] terminato"],
        }

    def expected_files(self):
        return {
            "attachment/s_main/a-one.txt": b"hello world",
            "attachment/s_main/a-two.txt": b"hello world",
            "attachment/s_main/b-lines.bin": LINES,
            "attachment/s_main/.dat": CRLF,
            "attachment/s_main/fattura-\u00e8.pdf": ALL_BYTES,
            "attachment/Upper Case/q.txt": b"quoted",
            "attachment/bytea_s/raw.bin": ALL_BYTES,
            "attachment/with_view/v.txt": b"from a view",
        }

    def written_bytes(self):
        return sum(len(v) for v in self.expected_files().values())

    def check_run(self, run, per_schema, summary_line):
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertTrue(run.stdout.startswith("Ver %s\nEstrazione attachment. Sei sicuro?\n" % VERSION),
                        run.stdout)
        names = run.schemas_found()
        self.assertCountEqual(names, per_schema.keys())
        expected = ["Found %d schema with the needed tables: [%s]" % (len(names), " ".join(names))]
        for n in names:
            expected += per_schema[n]
        expected += [summary_line, "Program terminated"]
        blocks_match(self, run.messages(), expected)

    def test_first_run_writes_every_record_and_second_run_only_skips(self):
        first = run_tool(self.work, self.DB)
        self.check_run(first, self.expected_first(), summary(10, 5, 8, self.written_bytes(), 0, 2, 0))
        files, dirs = __import__("harness").tree(self.work)
        self.assertEqual(files, self.expected_files())
        self.assertIn("attachment/empty_s", dirs)
        self.assertNotIn("attachment/only_files", dirs)
        self.assertNotIn("attachment/wrongcase", dirs)
        stats = {p: os.stat(os.path.join(self.work, p)) for p in files}

        second = run_tool(self.work, self.DB)
        skip = "%s  already exist. skipping."
        self.check_run(second, {
            "s_main": ["Exporting [s_main]", "Schema [s_main] has 7 attachment record",
                       {skip % "00001/00007 [attachment/s_main/a-one.txt]",
                        skip % "00002/00007 [attachment/s_main/a-two.txt]"}
                       if self.a_one_first(second) else
                       {skip % "00002/00007 [attachment/s_main/a-one.txt]",
                        skip % "00001/00007 [attachment/s_main/a-two.txt]"},
                       skip % "00003/00007 [attachment/s_main/b-lines.bin]",
                       skip % "00006/00007 [attachment/s_main/.dat]",
                       skip % "00007/00007 [attachment/s_main/fattura-\u00e8.pdf]",
                       "Export attachment [s_main] terminato"],
            "Upper Case": ["Exporting [Upper Case]", "Schema [Upper Case] has 1 attachment record",
                           skip % "00001/00001 [attachment/Upper Case/q.txt]",
                           "Export attachment [Upper Case] terminato"],
            "bytea_s": ["Exporting [bytea_s]", "Schema [bytea_s] has 1 attachment record",
                        skip % "00001/00001 [attachment/bytea_s/raw.bin]",
                        "Export attachment [bytea_s] terminato"],
            "empty_s": self.expected_first()["empty_s"],
            "with_view": ["Exporting [with_view]", "Schema [with_view] has 1 attachment record",
                          skip % "00001/00001 [attachment/with_view/v.txt]",
                          "Export attachment [with_view] terminato"],
        }, summary(10, 5, 0, 0, 8, 2, 0))
        self.assertEqual(self.files(), self.expected_files())
        for p, st in stats.items():
            now = os.stat(os.path.join(self.work, p))
            self.assertEqual((now.st_ino, now.st_mtime_ns), (st.st_ino, st.st_mtime_ns), p)

    @staticmethod
    def a_one_first(run):
        for m in run.messages():
            if m.startswith("00001/00007"):
                return "a-one" in m
        return True

    def test_existing_file_or_folder_is_never_rewritten(self):
        os.makedirs(os.path.join(self.work, "attachment/s_main/a-one.txt"))
        with open(os.path.join(self.work, "attachment/s_main/b-lines.bin"), "wb") as f:
            f.write(b"operator's own")
        run = run_tool(self.work, self.DB)
        self.assertEqual(run.rc, 3, run.stderr)
        msgs = run.messages()
        self.assertTrue(any(re.fullmatch(r"0000[12]/00007 \[attachment/s_main/a-one.txt\]  already "
                                         r"exist and is not a regular file\. skipping\.", m)
                            for m in msgs), msgs)
        self.assertIn("00003/00007 [attachment/s_main/b-lines.bin]  already exist with 14 bytes, "
                      "not 3000. skipping.", msgs)
        self.assertIn("Export incomplete: 0 schema and 2 attachment record not exported", msgs)
        files = self.files()
        self.assertEqual(files["attachment/s_main/b-lines.bin"], b"operator's own")
        self.assertTrue(os.path.isdir(os.path.join(self.work, "attachment/s_main/a-one.txt")))
        self.assertEqual(files["attachment/s_main/a-two.txt"], b"hello world")


class SizeCheckTest(ToolTest):
    """A file already under a record's name is compared by size with the record; never touched."""
    DB = "e2e_sizes"
    DATA = bytes(range(256)) * 4  # 1000 bytes below

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        data = b64(cls.DATA[:1000], 76)
        cases = ["a-shorter", "b-longer", "c-equal", "d-folder", "e-empty", "f-bad", "g-absent"]
        contents = {"e-empty": "", "f-bad": "Zm9v!!=="}
        make_schema(cls.DB, "public", [("f-" + c, contents.get(c, data)) for c in cases],
                    [(c, "d", "bin", "f-" + c) for c in cases])

    def test_table_of_cases(self):
        folder = os.path.join(self.work, "attachment", "public")
        os.makedirs(os.path.join(folder, "d-folder.bin"))
        on_disk = {"a-shorter.bin": b"x" * 400, "b-longer.bin": b"y" * 1003,
                   "c-equal.bin": b"z" * 1000, "e-empty.bin": b"e" * 3, "f-bad.bin": b"f" * 3}
        for name, data in on_disk.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        run = run_tool(self.work, self.DB)
        self.assertEqual(run.rc, 3, run.stderr)
        p = "%05d/00007 [attachment/public/%s]  "
        self.assertEqual(run.messages(), [
            "Found 1 schema with the needed tables: [public]", "Exporting [public]",
            "Schema [public] has 7 attachment record",
            p % (1, "a-shorter.bin") + "already exist with 400 bytes, not 1000. skipping.",
            p % (2, "b-longer.bin") + "already exist with 1003 bytes, not 1000. skipping.",
            p % (3, "c-equal.bin") + "already exist. skipping.",
            p % (4, "d-folder.bin") + "already exist and is not a regular file. skipping.",
            p % (5, "e-empty.bin") + "already exist. skipping.",
            p % (6, "f-bad.bin") + "already exist. skipping.",
            "attachment/public/g-absent.bin len= 1000",
            "Export attachment [public] terminato",
            "Export incomplete: 0 schema and 3 attachment record not exported",
            summary(7, 1, 1, 1000, 3, 0, 3),
            "Program terminated"])
        files = self.files()
        for name, data in on_disk.items():
            self.assertEqual(files["attachment/public/" + name], data, name)
        self.assertEqual(files["attachment/public/g-absent.bin"], self.DATA[:1000])


class SmallCasesTest(ToolTest):
    def test_no_qualifying_schema(self):
        fresh_db("e2e_none")
        psql("e2e_none", "CREATE TABLE public.tb_files (guid text, dati text)")
        run = run_tool(self.work, "e2e_none")
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertEqual(run.messages(), ["Found 0 schema with the needed tables: []",
                                          summary(0, 0, 0, 0, 0, 0, 0), "Program terminated"])
        self.assertEqual(os.listdir(self.work), [])

    def test_schema_refused_after_an_exported_one(self):
        # With one connection, the next schema's count goes out while a schema ends; a schema
        # refused for its name gets no count, and the run goes on past it.
        db = "e2e_unsafe_next"
        fresh_db(db)
        safe = ["s%d" % i for i in range(6)]
        for name in safe + ["s0/x", "s3/y"]:
            make_schema(db, name, [("f1", b64(name.encode()))], [("a", "d", "txt", "f1")])
        run = run_tool(self.work, db)
        self.assertEqual(run.rc, 3, run.stderr)
        msgs = run.messages()
        order = [m[len("Exporting ["):-1] for m in msgs if m.startswith("Exporting [")]
        self.assertTrue(any(a in safe and b not in safe for a, b in zip(order, order[1:])),
                        "the server lists no refused schema after an exported one: %r" % order)
        files = self.files()
        for name in safe:
            self.assertIn("Export attachment [%s] terminato" % name, msgs)
            self.assertEqual(files.get("attachment/%s/a.txt" % name), name.encode())
        self.assertEqual(msgs[-2:], [summary(6, 6, 6, 12, 0, 0, 0), "Program terminated"])

    def test_unsafe_names_are_refused_and_counted(self):
        db = "e2e_unsafe"
        fresh_db(db)
        make_schema(db, "s", [("f1", b64(b"ok")), ("f2", b64(b"evil"))], [
            ("good", "d", "txt", "f1"),
            ("../../escape", "d", "txt", "f2"),
            ("", "d", ".", "f2"),
            ("CON", "d", "txt", "f1"),
            ("x", "d", "a\\b", "f2"),
        ])
        make_schema(db, "..", [("f1", b64(b"x"))], [("a", "d", "txt", "f1")])
        make_schema(db, "a/b", [("f1", b64(b"x"))], [("a", "d", "txt", "f1")])
        run = run_tool(self.work, db)
        self.assertEqual(run.rc, 3, run.stderr)
        msgs = run.messages()
        for schema in ("..", "a/b"):
            self.assertIn("Exporting [%s]" % schema, msgs)
            self.assertTrue(any(m.startswith("Schema [%s] not exported: not a safe folder name"
                                             % schema) for m in msgs), msgs)
        refused = [m for m in msgs if "not a safe file name" in m]
        paths = sorted(re.search(r"\[(.*)\]", m).group(1) for m in refused)
        want = ["attachment/s/../../escape.txt", "attachment/s/..", "attachment/s/x.a\\b"]
        if WINDOWS:
            want.append("attachment/s/CON.txt")
        self.assertEqual(paths, sorted(want))
        self.assertIn("Export incomplete: 2 schema and %d attachment record not exported"
                      % len(want), msgs)
        self.assertEqual(msgs[-2:], [summary(5, 1, 5 - len(want), 2 * (5 - len(want)), 0, 0,
                                             len(want)), "Program terminated"])
        files = self.files()
        expected = {"attachment/s/good.txt": b"ok"}
        if not WINDOWS:
            expected["attachment/s/CON.txt"] = b"ok"
        self.assertEqual(files, expected)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "attachment"))), ["s"])

    def test_invalid_base64_writes_nothing(self):
        db = "e2e_badb64"
        fresh_db(db)
        make_schema(db, "s", [("f1", "Zm9v!!=="), ("f2", b64(b"fine")), ("f3", "Zm9")],
                    [("bad", "d", "txt", "f1"), ("good", "d", "txt", "f2"),
                     ("short", "d", "txt", "f3")])
        run = run_tool(self.work, db)
        self.assertEqual(run.rc, 3, run.stderr)
        self.assertEqual(run.messages(), [
            "Found 1 schema with the needed tables: [s]", "Exporting [s]",
            "Schema [s] has 3 attachment record",
            "00001/00003 [attachment/s/bad.txt]  not valid base64: illegal base64 data at input "
            "byte 4 (byte 0x21). skipping.",
            "attachment/s/good.txt len= 4",
            "00003/00003 [attachment/s/short.txt]  not valid base64: illegal base64 data at input "
            "byte 3 (input ends inside a group of four). skipping.",
            "Export attachment [s] terminato",
            "Export incomplete: 0 schema and 2 attachment record not exported",
            summary(3, 1, 1, 4, 0, 0, 2), "Program terminated"])
        self.assertEqual(self.files(), {"attachment/s/good.txt": b"fine"})

    def test_folder_that_cannot_be_created(self):
        db = "e2e_nofolder"
        fresh_db(db)
        make_schema(db, "s", [("f1", b64(b"x"))], [("a", "d", "txt", "f1")])
        make_schema(db, "t", [("f1", b64(b"y"))], [("b", "d", "txt", "f1")])
        os.makedirs(os.path.join(self.work, "attachment"))
        with open(os.path.join(self.work, "attachment/s"), "w") as f:
            f.write("in the way")
        run = run_tool(self.work, db)
        self.assertEqual(run.rc, 3, run.stderr)
        msgs = run.messages()
        self.assertTrue(any(m.startswith("Schema [s] not exported: cannot create folder "
                                         "attachment/s/: ") for m in msgs), msgs)
        self.assertIn("Export incomplete: 1 schema and 0 attachment record not exported", msgs)
        self.assertEqual(self.files(), {"attachment/s": b"in the way", "attachment/t/b.txt": b"y"})

    def test_name_the_system_refuses_is_reported(self):
        db = "e2e_longname"
        fresh_db(db)
        long_id = "x" * 300
        make_schema(db, "s", [("f1", b64(b"x"))], [(long_id, "d", "txt", "f1")])
        run = run_tool(self.work, db)
        self.assertEqual(run.rc, 3, run.stderr)
        # Reported with the system's reason, never taken for an existing file.
        named = [m for m in run.messages() if "attachment/s/%s.txt]" % long_id in m]
        self.assertTrue(named, run.stderr)
        self.assertFalse(any("already exist" in m for m in named), named)
        if not WINDOWS:  # Wine's reason varies
            self.assertTrue(any("too long" in m for m in named), named)
        self.assertIn("Export incomplete: 0 schema and 1 attachment record not exported",
                      run.messages())
        self.assertEqual(self.files(), {})


class DatabaseFailureTest(ToolTest):
    def assert_fatal(self, run, *texts):
        self.assertEqual(run.rc, 2, run.stderr)
        panic = [l for l in run.stderr.splitlines() if l.startswith("panic: ")]
        self.assertEqual(len(panic), 1, run.stderr)
        for t in texts:
            self.assertIn(t, panic[0])
        self.assertNotIn("Program terminated", run.stderr)

    def test_refused_login(self):
        fresh_db("e2e_login")
        secret = "Wrong-Secret-3141"
        run = run_tool(self.work, "e2e_login", env={"PGPASSWORD": secret})
        self.assert_fatal(run, "password authentication failed")
        self.assertNotIn(secret, run.stdout + run.stderr)
        self.assertEqual(os.listdir(self.work), [])

    def test_unreachable_server(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        run = run_tool(self.work, "postgres", env={"PGPORT": str(port)})
        self.assert_fatal(run, str(port))
        self.assertEqual(os.listdir(self.work), [])

    def test_error_in_the_middle_of_the_rows(self):
        db = "e2e_midway"
        fresh_db(db)
        # A view that fails on row 60, read in index order so that the rows before it are sent
        # before the error (a sort of the tie-break takes groups of 32 rows at a time).
        psql(db, "CREATE SCHEMA s; CREATE TABLE s.real_files (guid text PRIMARY KEY, dati text);"
                 "CREATE VIEW s.tb_files AS SELECT guid, CASE WHEN guid = 'f60' THEN"
                 " (1/(length(guid)-3))::text ELSE dati END AS dati FROM s.real_files;"
                 "CREATE TABLE s.tb_allegati (guid text, descrizione text, estensionefile text,"
                 " guidfile text);"
                 "ALTER DATABASE %s SET enable_sort = off;"
                 "ALTER DATABASE %s SET enable_hashjoin = off;" % (db, db))
        big = {i: bytes(RNG.randrange(256) for _ in range(3000)) for i in range(10, 90)}
        copy_rows(db, "s.real_files", [("f%d" % i, b64(big[i], 76)) for i in big])
        copy_rows(db, "s.tb_allegati", [("a%d" % i, "d", "bin", "f%d" % i) for i in big])
        run = run_tool(self.work, db)
        self.assert_fatal(run, "division by zero")
        self.assertNotIn("terminato", run.stderr)
        files = self.files()
        # Every record logged before the error has its file, whole; nothing from the failing
        # row on.
        logged = [m.split()[0] for m in run.messages() if m.endswith(" len= 3000")]
        self.assertTrue(logged)
        self.assertEqual(sorted(files), sorted(logged))
        for i in big:
            name = "attachment/s/a%d.bin" % i
            if i >= 60:
                self.assertNotIn(name, files)
            elif name in files:
                self.assertEqual(files[name], big[i], name)


    def test_error_in_a_schema_count(self):
        # The schemas before it end whole, with every line, while the run goes on to the next:
        # a database error there still leaves them so, their end lines before the panic. Alone,
        # the failing schema is counted on a connection of its own while its rows are asked for:
        # nothing of it is logged either.
        for before in (("s1", "s2", "s3"), ()):
            with self.subTest(before=before):
                db = "e2e_later_%d" % len(before)
                work = os.path.join(self.work, str(len(before)))
                os.mkdir(work)
                fresh_db(db)
                data = {}
                for s in before:
                    data[s] = {"a%d" % i: RNG.randbytes(2000 + i) for i in range(40)}
                    make_schema(db, s, [("f" + n, b64(d, 76)) for n, d in data[s].items()],
                                [(n, "d", "bin", "f" + n) for n in data[s]])
                psql(db, "CREATE SCHEMA zz; CREATE TABLE zz.real_files (guid text, dati text);"
                         "CREATE VIEW zz.tb_files AS SELECT guid, dati FROM zz.real_files"
                         " WHERE 1/(length(guid)-length(guid)) = 1;"
                         "CREATE TABLE zz.tb_allegati (guid text, descrizione text,"
                         " estensionefile text, guidfile text);"
                         "INSERT INTO zz.real_files VALUES ('f', 'AAAA');"
                         "INSERT INTO zz.tb_allegati VALUES ('a', 'd', 'bin', 'f');")
                pad_attachments(db, "zz")
                run = run_tool(work, db)
                self.assert_fatal(run, "division by zero")
                msgs = run.messages()
                order = [m[len("Exporting ["):-1] for m in msgs if m.startswith("Exporting [")]
                self.assertEqual(order[-1], "zz", msgs)
                self.assertEqual(msgs[-1], "Exporting [zz]")
                self.assertEqual(sorted(order[:-1]), sorted(before),
                                 "the server lists the failing schema first: %r" % order)
                files = tree(work)[0]
                self.assertEqual(len(files), 40 * len(before))
                for s in order[:-1]:
                    self.assertIn("Export attachment [%s] terminato" % s, msgs)
                    for n, d in data[s].items():
                        self.assertEqual(files.get("attachment/%s/%s.bin" % (s, n)), d, n)


class CommandLineTest(ToolTest):
    def test_options(self):
        help_ = run_tool(self.work, "postgres", args=["--help"], stdin=b"")
        self.assertEqual(help_.rc, 0)
        self.assertIn("Usage: export-attachment", help_.stdout)
        self.assertIn("64 wrong usage", help_.stdout)
        version = run_tool(self.work, "postgres", args=["--version"], stdin=b"")
        self.assertEqual((version.rc, version.stdout.strip()), (0, "export-attachment " + VERSION))
        for bad in (["-x"], ["extra"], ["--help", "more"]):
            run = run_tool(self.work, "postgres", args=bad, stdin=b"")
            self.assertEqual(run.rc, 64, bad)
            self.assertEqual(run.stdout, "")
            self.assertIn("unexpected argument", run.stderr)
        self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
