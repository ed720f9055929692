"""The tool against hostile data and surroundings: tables of every kind, names that try to forge
log lines or drive the terminal, crafted contents, odd settings, closed descriptors, a server
that refuses connections, patterns it cannot read, few open files."""

import os
import re
import resource
import shutil
import struct
import subprocess
import unittest
import urllib.parse

from harness import (PASSPHRASE, ToolTest, fresh_db, make_schema, pad_attachments, psql, run_tool,
                     seed_records, tool_command, tool_env)
from harness import b64

WINDOWS = os.environ.get("EXPORT_ATTACHMENT_PLATFORM") == "windows"
PLAIN = "already exist. skipping."


def stamped_only(test, run):
    """Every line of the log is one stamped line with no control character but its line feed."""
    test.assertNotRegex(run.stderr, r"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]")
    run.messages()  # raises on a line without its time stamp


class TableKindsTest(ToolTest):
    """Content fetched after its record is the record's own, whatever tb_files is."""

    DB = "e2e_table_kinds"
    KINDS = {
        "inherits": "CREATE TABLE {s}.tb_files (guid text, dati text);"
                    "CREATE TABLE {s}.child () INHERITS ({s}.tb_files);",
        "partitioned": "CREATE TABLE {s}.tb_files (guid text, dati text) PARTITION BY LIST (guid);"
                       "CREATE TABLE {s}.p1 PARTITION OF {s}.tb_files FOR VALUES IN ('f-parent');"
                       "CREATE TABLE {s}.child PARTITION OF {s}.tb_files DEFAULT;",
        "viewed": "CREATE TABLE {s}.real_files (guid text, dati text);"
                  "CREATE TABLE {s}.child (guid text, dati text);"
                  "CREATE VIEW {s}.tb_files AS SELECT * FROM {s}.real_files UNION ALL"
                  " SELECT * FROM {s}.child;",
    }
    PARENT = b"old parent row"
    CHILD = b"the child row's own content"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        for s, ddl in cls.KINDS.items():
            first = "p1" if s == "partitioned" else ("real_files" if s == "viewed" else "tb_files")
            psql(cls.DB, "CREATE SCHEMA %s;" % s + ddl.format(s=s) +
                 "CREATE TABLE %s.tb_allegati (guid text, descrizione text, estensionefile text,"
                 " guidfile text);" % s +
                 # Each table's first row sits at (0,1).
                 "INSERT INTO %s.%s VALUES ('f-parent', '%s');" % (s, first, b64(cls.PARENT)) +
                 "INSERT INTO %s.child VALUES ('f-child', '%s');" % (s, b64(cls.CHILD)) +
                 "INSERT INTO %s.tb_allegati VALUES ('a-parent', 'd', 'bin', 'f-parent'),"
                 " ('b-child', 'd', 'bin', 'f-child');" % s)
        # The child's row sorts first: its file is the one a rerun must fetch again.

    def path(self, s, name):
        return os.path.join(self.work, "attachment", s, name + ".bin")

    def test_reruns_and_verify_read_the_records_own_rows(self):
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                first = run_tool(self.work, self.DB, args=["--jobs", jobs])
                self.assertEqual(first.rc, 0, first.stderr)
                verify = run_tool(self.work, self.DB, args=["--jobs", jobs, "--verify"])
                self.assertEqual(verify.rc, 0, verify.stderr)
                for s in self.KINDS:
                    for n in ("00001/00002 [attachment/%s/b-child.bin]" % s,
                              "00002/00002 [attachment/%s/a-parent.bin]" % s):
                        self.assertIn("%s  %s" % (n, PLAIN), verify.messages())
                    os.remove(self.path(s, "b-child"))
                rerun = run_tool(self.work, self.DB, args=["--jobs", jobs])
                self.assertEqual(rerun.rc, 0, rerun.stderr)
                for s in self.KINDS:
                    self.assertIn("attachment/%s/b-child.bin len= %d" % (s, len(self.CHILD)),
                                  rerun.messages())
                    with open(self.path(s, "b-child"), "rb") as f:
                        self.assertEqual(f.read(), self.CHILD, s)
                    with open(self.path(s, "a-parent"), "rb") as f:
                        self.assertEqual(f.read(), self.PARENT, s)


def old_mix_collision():
    """Two 16-byte contents that a 64-bit multiply-xorshift mix of 8-byte words calls equal."""
    mask, k = (1 << 64) - 1, 0x9e3779b97f4a7c15

    def mix(h, w):
        h = ((h ^ w) * k) & mask
        return h ^ (h >> 29)
    h0 = 0xcbf29ce484222325
    w1, w2, w1b = 0x1111111111111111, 0x2222222222222222, 0x3333333333333333
    w2b = mix(h0, w1) ^ w2 ^ mix(h0, w1b)
    return struct.pack("<QQ", w1, w2), struct.pack("<QQ", w1b, w2b)


class CraftedContentTest(ToolTest):
    DB = "e2e_crafted"

    def test_verify_tells_same_length_contents_apart(self):
        a, b = old_mix_collision()
        self.assertNotEqual(a, b)
        fresh_db(self.DB)
        make_schema(self.DB, "s", [("f1", b64(a)), ("f2", b64(b))],
                    [("same", "d", "bin", "f1"), ("same", "d", "bin", "f2")])
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                run = run_tool(self.work, self.DB, args=["--verify", "--jobs", jobs])
                self.assertEqual(run.rc, 3, run.stderr)
                self.assertIn("00002/00002 [attachment/s/same.bin]  already exist with other "
                              "content. skipping.", run.messages())
                with open(os.path.join(self.work, "attachment", "s", "same.bin"), "rb") as f:
                    self.assertEqual(f.read(), a)

    def test_empty_blank_and_invalid_contents_on_reruns(self):
        # Run under the sanitizers too: an empty piece must never reach a comparison.
        fresh_db(self.DB)
        contents = {"empty": "", "newline": "\n", "crlf": "\r\n", "blank": "   ",
                    "invalid": "!!!!", "null": None, "one": b64(b"1")}
        make_schema(self.DB, "s", [("f-" + n, c) for n, c in contents.items()],
                    [(n, "d", "bin", "f-" + n) for n in contents])
        for args in ([], [], ["--verify"], ["--list"], ["--verify", "--jobs", "4"]):
            with self.subTest(args=args):
                run = run_tool(self.work, self.DB, args=args)
                self.assertNotIn("runtime error", run.stderr)
                self.assertNotIn("Sanitizer", run.stderr)
                # The blank and invalid contents are never exported (--list reads no content).
                self.assertEqual(run.rc, 0 if "--list" in args else 3, run.stderr)
        files = sorted(os.listdir(os.path.join(self.work, "attachment", "s")))
        self.assertEqual(files, ["crlf.bin", "newline.bin", "one.bin"])


class TemporaryLookalikeTest(ToolTest):
    DB = "e2e_tmp_lookalike"

    def test_a_name_that_begins_like_a_temporary_is_an_ordinary_file(self):
        fresh_db(self.DB)
        name = "~export-attachment-tmp-1"
        make_schema(self.DB, "s", [("f", b64(b"0123456789"))], [(name, "d", "txt", "f")])
        folder = os.path.join(self.work, "attachment", "s")
        os.makedirs(folder)
        with open(os.path.join(folder, name + ".txt"), "wb") as f:
            f.write(b"x")
        for args in ([], ["--jobs", "4"], ["--list"]):
            with self.subTest(args=args):
                run = run_tool(self.work, self.DB, args=args)
                self.assertEqual(run.rc, 0 if args == ["--list"] else 3, run.stderr)
                if args != ["--list"]:
                    self.assertEqual(
                        [m for m in run.messages() if name in m],
                        ["00001/00001 [attachment/s/%s.txt]  already exist with 1 bytes, not 10."
                         " skipping." % name])
                else:
                    self.assertIn("Schema [s] has 1 attachment record: 1 already there, 0 to write"
                                  " (about 0 bytes)", run.messages())
                with open(os.path.join(folder, name + ".txt"), "rb") as f:
                    self.assertEqual(f.read(), b"x")


class NamesOnTheLogTest(ToolTest):
    DB = "e2e_log_names"

    def test_no_name_forges_a_line_or_reaches_the_terminal_raw(self):
        fresh_db(self.DB)
        schema = "esc\x1b[31mred"
        names = ["forged\n2026-01-01 00:00:00 Program terminated", "bell\x07", "c1\u0085x",
                 "tab\tx"]
        make_schema(self.DB, schema, [("f%d" % i, b64(b"abc")) for i in range(len(names))],
                    [(n, "d", "txt", "f%d" % i) for i, n in enumerate(names)])
        make_schema(self.DB, "plain", [("f", b64(b"abc"))], [("ok\x1b]0;title\x07", "d", "t", "f")])
        shown = "esc\\x1b[31mred"
        for i, args in enumerate(([], [], ["--list"], ["-n", "esc*"])):
            with self.subTest(args=args):
                run = run_tool(self.work, self.DB, args=args)
                stamped_only(self, run)
                msgs = run.messages()
                self.assertEqual(msgs.count("Program terminated"), 1, msgs)
                self.assertEqual(msgs[-1], "Program terminated")
                self.assertTrue(any(m.startswith("Found 2 schema") and shown in m for m in msgs))
                if args == ["-n", "esc*"]:
                    self.assertIn("Selected 1 schema: [%s]" % shown, msgs)
                if args != ["--list"]:
                    self.assertIn("Exporting [%s]" % shown, msgs)
                if i == 0 and not WINDOWS:
                    self.assertIn("attachment/%s/forged\\x0a2026-01-01 00:00:00 Program "
                                  "terminated.txt len= 3" % shown, msgs)
        if not WINDOWS:  # the files keep their real names
            self.assertEqual(sorted(os.listdir(os.path.join(self.work, "attachment", schema))),
                             sorted(n + ".txt" for n in names))


class ClosedDescriptorsTest(ToolTest):
    DB = "e2e_closed_fds"

    def test_closed_standard_output_and_error(self):
        fresh_db(self.DB)
        data = {"r%03d" % i: os.urandom(3000) for i in range(300)}
        seed_records(self.DB, "s", data)
        env = tool_env(self.DB)
        cases = [("2>&-", "1"), ("2>&-", "4"), (">&-", "4"), (">&- 2>&-", "4")]
        if WINDOWS:  # Wine itself does not start a program with both closed
            cases.pop()
        for closing, jobs in cases:
            with self.subTest(closing=closing, jobs=jobs):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                p = subprocess.run(["sh", "-c", 'exec "$@" %s' % closing, "sh"] + tool_command() +
                                   ["--jobs", jobs], cwd=self.work, env=env,
                                   input=(PASSPHRASE + "\n").encode(), stdout=subprocess.DEVNULL,
                                   timeout=300)
                self.assertEqual(p.returncode, 0)
                for n, d in data.items():
                    with open(os.path.join(self.work, "attachment", "s", n + ".bin"), "rb") as f:
                        self.assertEqual(f.read(), d)


class SettingsTest(ToolTest):
    DB = "e2e_hostile_settings"
    SECRET = "Sup3r$ecret!/@:%x"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        make_schema(cls.DB, "s", [("f", b64(b"abc"))], [("a", "d", "bin", "f")])

    def test_no_form_of_the_password_in_any_output(self):
        hosts = ["[::1]", "::1", "[[::1]]", "fe80::1%lo", "[fe80::1%25lo", "no such host",
                 "127.0.0.1:5432", "%zz", "127.0.0.1?x=1"]
        forms = {self.SECRET, urllib.parse.quote(self.SECRET, safe=""),
                 urllib.parse.quote(self.SECRET), self.SECRET.replace("%", "%25")}
        for host in hosts:
            with self.subTest(host=host):
                run = run_tool(self.work, self.DB, env={"PGHOST": host, "PGPASSWORD": self.SECRET,
                                                        "PGCONNECT_TIMEOUT": "5"})
                self.assertEqual(run.rc, 2, run.stderr)
                self.assertIn("panic: ", run.stderr)
                for form in forms:
                    self.assertNotIn(form, run.stderr + run.stdout)

    @unittest.skipIf(WINDOWS, "no socket folders on Windows")
    def test_a_socket_folder_works(self):
        folder = os.path.dirname(os.environ["PG_DATA_DIR"])
        run = run_tool(self.work, self.DB, env={"PGHOST": folder})
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertIn("attachment/s/a.bin len= 3", run.messages())


class RefusedConnectionsTest(ToolTest):
    DB = "e2e_refused"

    def test_a_role_with_fewer_connections_than_jobs(self):
        fresh_db(self.DB)
        data = {"r%03d" % i: os.urandom(40000) for i in range(200)}  # 8 MiB: cut into ranges
        seed_records(self.DB, "s", data)
        make_schema(self.DB, "small", [("f", b64(b"abc"))], [("a", "d", "bin", "f")])
        psql(self.DB, "DROP ROLE IF EXISTS two_only; CREATE ROLE two_only LOGIN PASSWORD 'pw2'"
                      " CONNECTION LIMIT 2; GRANT USAGE ON SCHEMA s, small TO two_only;"
                      " GRANT SELECT ON ALL TABLES IN SCHEMA s, small TO two_only")
        run = run_tool(self.work, self.DB, env={"PGUSER": "two_only", "PGPASSWORD": "pw2"},
                       args=["--jobs", "4"])
        self.assertEqual(run.rc, 0, run.stderr)
        lines = [m for m in run.messages() if "connections" in m]
        self.assertEqual(len(lines), 1, run.messages())
        # The role allows 2: the first connection and at most one more, since the server may
        # refuse all of the others when they start at once.
        self.assertRegex(lines[0], r"^Schema \[s\] is exported over [12] of 4 connections: the "
                                   r"server refused the others \(.*too many connections for role")
        for n, d in data.items():
            with open(os.path.join(self.work, "attachment", "s", n + ".bin"), "rb") as f:
                self.assertEqual(f.read(), d)

    def test_a_role_with_one_connection(self):
        # What the run opens beside the first connection is only a help: a role that allows one
        # gets the run it always got, with nothing said.
        db = "e2e_refused_one"
        fresh_db(db)
        make_schema(db, "s", [("f%d" % i, b64(b"x%d" % i)) for i in range(50)],
                    [("a%d" % i, "d", "bin", "f%d" % i) for i in range(50)])
        pad_attachments(db, "s")
        psql(db, "DROP ROLE IF EXISTS one_only; CREATE ROLE one_only LOGIN PASSWORD 'pw1'"
                 " CONNECTION LIMIT 1; GRANT USAGE ON SCHEMA s TO one_only;"
                 " GRANT SELECT ON ALL TABLES IN SCHEMA s TO one_only")
        run = run_tool(self.work, db, env={"PGUSER": "one_only", "PGPASSWORD": "pw1"})
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertEqual([m for m in run.messages() if "connection" in m], [])
        self.assertIn("Schema [s] has 50 attachment record", run.messages())
        self.assertEqual(self.files(), {"attachment/s/a%d.bin" % i: b"x%d" % i
                                        for i in range(50)})


class PatternsTest(ToolTest):
    DB = "e2e_hostile_patterns"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        for s in ("s1", "s2"):
            make_schema(cls.DB, s, [("f", b64(b"abc"))], [("a", "d", "bin", "f")])

    def test_a_pattern_the_server_cannot_read_is_a_usage_error(self):
        for args, option in ((["-n", "("], "-n"), (["-n", "s1", "-N", "a{2,1}"], "-N")):
            with self.subTest(args=args):
                run = run_tool(self.work, self.DB, args=args)
                self.assertEqual(run.rc, 64, run.stderr)
                self.assertRegex(run.stderr, r"export-attachment: %s \S+ is not a pattern the "
                                             r"server can read: invalid regular expression" % option)
                self.assertNotIn("Exporting", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, "attachment")))

    def test_any_number_of_patterns(self):
        # More than a statement's 1664 columns, within a Windows command line.
        args = []
        for i in range(1700):
            args += ["-n", "n%d" % i]
        args += ["-n", "s2", "-N", "x*"] * 100
        run = run_tool(self.work, self.DB, args=args)
        self.assertEqual(run.rc, 3, run.stderr)  # the patterns that match nothing say so
        self.assertIn("Selected 1 schema: [s2]", run.messages())
        self.assertIn("attachment/s2/a.bin len= 3", run.messages())


class ListMeetsWhatTheRunMeetsTest(ToolTest):
    DB = "e2e_list_folders"

    def test_a_file_in_the_way(self):
        fresh_db(self.DB)
        make_schema(self.DB, "s", [("f", b64(b"abc"))], [("a", "d", "bin", "f")])
        make_schema(self.DB, "t", [("f", b64(b"abc"))], [("a", "d", "bin", "f")])
        os.makedirs(os.path.join(self.work, "attachment"))
        with open(os.path.join(self.work, "attachment", "s"), "w") as f:
            f.write("in the way")
        listed = run_tool(self.work, self.DB, args=["--list"])
        ran = run_tool(self.work, self.DB)
        self.assertEqual(ran.rc, 3, ran.stderr)
        self.assertEqual(listed.rc, ran.rc, listed.stderr)
        refusal = [m for m in ran.messages() if m.startswith("Schema [s] not exported: ")]
        self.assertEqual(len(refusal), 1, ran.messages())
        self.assertIn(refusal[0], listed.messages())
        self.assertIn("Schema [t] has 1 attachment record: 0 already there, 1 to write (about 3"
                      " bytes)", listed.messages())

    def test_unsafe_names_count_as_the_run_counts_them(self):
        fresh_db(self.DB)
        make_schema(self.DB, "s", [("f", b64(b"abc")), ("g", b64(b"defg"))],
                    [("a\\b", "d", "bin", "f"), ("..", "d", "", "g"), ("ok", "d", "bin", "g")])
        listed = run_tool(self.work, self.DB, args=["--list"])
        ran = run_tool(self.work, self.DB)
        self.assertEqual(ran.rc, 3, ran.stderr)
        self.assertEqual(listed.rc, ran.rc, listed.stderr)
        self.assertIn("00001/00002 [attachment/s/a\\b.bin]  not a safe file name (holds a path "
                      "separator). skipping.", ran.messages())
        self.assertIn("Schema [s] has 2 attachment record: 0 already there, 1 to write (about 4 "
                      "bytes), 1 not exported (an unsafe name, or a look-up that failed)",
                      listed.messages())
        again = run_tool(self.work, self.DB, args=["--list"])
        self.assertEqual(again.rc, 3, again.stderr)
        self.assertIn("Schema [s] has 2 attachment record: 1 already there, 0 to write (about 0 "
                      "bytes), 1 not exported (an unsafe name, or a look-up that failed)",
                      again.messages())

    def test_options_that_list_ignores(self):
        fresh_db(self.DB)
        run = run_tool(self.work, self.DB, args=["--list", "--verify"])
        self.assertEqual(run.rc, 64, run.stderr)
        self.assertIn("--verify", run.stderr)
        run = run_tool(self.work, self.DB, args=["--list", "--jobs", "4"])
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertIn("--list reads over one connection: --jobs 4 is not used", run.messages())


@unittest.skipIf(WINDOWS, "open-file limits are set here with setrlimit")
class FewOpenFilesTest(ToolTest):
    """Several jobs under a low open-file limit: every run completes (bench/open_limits.py sweeps
    the limits more widely)."""

    DB = "e2e_few_open_files"

    def run_limited(self, env, jobs, limit):
        """The tool with --jobs `jobs`, under a limit of `limit` open files."""
        return subprocess.run(
            tool_command() + ["--jobs", jobs], cwd=self.work, env=env,
            input=(PASSPHRASE + "\n").encode(), capture_output=True, timeout=120,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))

    def test_runs_across_low_limits_complete(self):
        fresh_db(self.DB)
        data = {"a%05d" % i: os.urandom(192) for i in range(4000)}
        seed_records(self.DB, "s", data)
        env = tool_env(self.DB)
        folder = os.path.join(self.work, "attachment", "s")
        for limit in (20, 23, 28, 34, 41, 48):
            for jobs in ("1", "4"):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                for kind in ("first", "rerun"):
                    with self.subTest(limit=limit, jobs=jobs, kind=kind):
                        if kind == "rerun":
                            for n in sorted(data)[::2]:
                                os.remove(os.path.join(folder, n + ".bin"))
                        p = self.run_limited(env, jobs, limit)
                        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        self.assertEqual(len(os.listdir(folder)), len(data))
        for n, d in data.items():
            with open(os.path.join(folder, n + ".bin"), "rb") as f:
                self.assertEqual(f.read(), d)

    def test_many_schemas_under_a_low_limit_complete(self):
        # The folders of the schemas still being finished are open files too.
        db = self.DB + "_schemas"
        fresh_db(db)
        schemas = {"s%02d" % i: {"a%d" % j: os.urandom(100 + j) for j in range(3)}
                   for i in range(60)}
        for name, records in schemas.items():
            seed_records(db, name, records)
        env = tool_env(db)
        for limit, jobs in ((14, "1"), (16, "1"), (20, "1"), (20, "4"), (24, "4")):
            shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
            for kind in ("first", "rerun"):
                with self.subTest(limit=limit, jobs=jobs, kind=kind):
                    if kind == "rerun":
                        for name in schemas:
                            os.remove(os.path.join(self.work, "attachment", name, "a1.bin"))
                    p = self.run_limited(env, jobs, limit)
                    # The lines of what was not exported, wherever they stand in a long log.
                    lines = p.stderr.decode(errors="replace").splitlines()
                    unlike = [l for l in lines if not re.search(
                        r"len= \d+$|already exist\. skipping\.$|^\S+ \S+ (Exporting \[|Schema \["
                        r"\S+\] has |Export attachment \[)", l)]
                    self.assertEqual(p.returncode, 0, "\n".join(unlike[-40:]))
                    for name, records in schemas.items():
                        for n, d in records.items():
                            with open(os.path.join(self.work, "attachment", name, n + ".bin"),
                                      "rb") as f:
                                self.assertEqual(f.read(), d, (name, n))


if __name__ == "__main__":
    unittest.main()
