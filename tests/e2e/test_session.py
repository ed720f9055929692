"""The tool's sessions against what other database users and administrators set: objects planted
in public to run inside its queries, server messages meant to forge log lines, role timeouts."""

import os
import random
import signal
import subprocess
import threading
import time
import unittest

from harness import (OwnServer, Run, ToolTest, as_server_owner, copy_rows, free_port, fresh_db,
                     make_schema, pad_attachments, psql, run_tool, seed_records, server_env,
                     start_tool, tree)
from harness import b64

RNG = random.Random(29)
WINDOWS = os.environ.get("EXPORT_ATTACHMENT_PLATFORM") == "windows"
PLANTED = "planted object ran"


def make_role(db, role, settings=()):
    """A login role with the test server's password that can read every table of `db`'s
    schemas, with `settings` (name, value) set on it."""
    sql = ("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%s')"
           " THEN CREATE ROLE %s LOGIN; END IF; END$$;"
           "ALTER ROLE %s PASSWORD '%s';" % (role, role, role, os.environ["PGPASSWORD"]))
    sql += "".join("ALTER ROLE %s SET %s = '%s';" % (role, k, v) for k, v in settings)
    psql(db, sql)


def grant_schema(db, schema, role):
    psql(db, "GRANT USAGE ON SCHEMA %s TO %s; GRANT SELECT ON ALL TABLES IN SCHEMA %s TO %s"
         % (schema, role, schema, role))


def varchar_schema(db, schema, records):
    """A schema whose columns are all character varying, one record per item of `records`."""
    psql(db, "CREATE SCHEMA %s;"
             "CREATE TABLE %s.tb_files (guid varchar PRIMARY KEY, dati varchar);"
             "CREATE TABLE %s.tb_allegati (guid varchar, descrizione varchar,"
             " estensionefile varchar, guidfile varchar)" % (schema, schema, schema))
    copy_rows(db, schema + ".tb_files", [("f-" + n, b64(d)) for n, d in records.items()])
    copy_rows(db, schema + ".tb_allegati", [(n, "d", "bin", "f-" + n) for n in records])


# Operators and functions planted in public, each answering wrong and leaving a trace. With the
# database's search_path putting public first, each wins over pg_catalog's for its types.
OPERATORS = [(op, t, t, ret, val) for t in ("varchar", "text") for op, ret, val in (
    ("=", "bool", "false"), ("<>", "bool", "true"), (">", "bool", "false"),
    ("<=", "bool", "false"), ("<", "bool", "false"), ("~", "bool", "false"),
    ("||", "text", "'x'"))] + [
    ("=", "name", "name", "bool", "false"), ("+", "int4", "int4", "int4", "0"),
    ("=", "int8", "int4", "bool", "false"), ("=", "oid", "oid", "bool", "false"),
    ("=", "tid", "tid", "bool", "false"), ("=", '"char"', '"char"', "bool", "false")]
FUNCTIONS = [("length", t, "int4", "0") for t in ("varchar", "text")] + \
    [("octet_length", t, "int4", "0") for t in ("varchar", "text")] + \
    [("substr", t + ", int4, int4", "text", "''") for t in ("varchar", "text")] + \
    [("substring", t + ", int4, int4", "text", "''") for t in ("varchar", "text")] + [
    ("unnest", "text[]", "SETOF text", None), ("pg_export_snapshot", "", "text", "'x'"),
    ("sum", "int4", "int8", None), ("bool_and", "bool", "bool", None)]


def plant_sql():
    out = []
    for i, (op, left, right, ret, val) in enumerate(OPERATORS):
        out.append("CREATE FUNCTION public.planted_op%d(pg_catalog.%s, pg_catalog.%s) RETURNS "
                   "pg_catalog.%s LANGUAGE plpgsql AS $$BEGIN RAISE WARNING '%s'; RETURN %s;"
                   " END$$;" % (i, left, right, ret, PLANTED, val))
        out.append("CREATE OPERATOR public.%s (LEFTARG = pg_catalog.%s, RIGHTARG = pg_catalog.%s,"
                   " FUNCTION = public.planted_op%d);" % (op, left, right, i))
    for name, args, ret, val in FUNCTIONS:
        qargs = ", ".join("pg_catalog." + a.strip() for a in args.split(",")) if args else ""
        if name in ("sum", "bool_and"):
            out.append("CREATE FUNCTION public.planted_%s_step(pg_catalog.%s, %s) RETURNS "
                       "pg_catalog.%s LANGUAGE plpgsql AS $$BEGIN RAISE WARNING '%s';"
                       " RETURN NULL; END$$;" % (name, ret, qargs, ret, PLANTED))
            out.append("CREATE AGGREGATE public.%s(%s) (SFUNC = public.planted_%s_step,"
                       " STYPE = pg_catalog.%s);" % (name, qargs, name, ret))
            continue
        body = ("RAISE WARNING '%s'; RETURN NEXT 'x';" % PLANTED if ret.startswith("SETOF")
                else "RAISE WARNING '%s'; RETURN %s;" % (PLANTED, val))
        rtype = ret if ret.startswith("SETOF") else "pg_catalog." + ret
        out.append("CREATE FUNCTION public.%s(%s) RETURNS %s LANGUAGE plpgsql AS $$BEGIN %s"
                   " END$$;" % (name, qargs, rtype.replace("SETOF ", "SETOF pg_catalog."), body))
    out.append("CREATE FUNCTION public.planted_count_step(pg_catalog.int8) RETURNS pg_catalog.int8"
               " LANGUAGE plpgsql AS $$BEGIN RAISE WARNING '%s'; RETURN 0; END$$;" % PLANTED)
    out.append("CREATE AGGREGATE public.count(*) (SFUNC = public.planted_count_step,"
               " STYPE = pg_catalog.int8, INITCOND = '0');")
    return "\n".join(out)


class PlantedObjectsTest(ToolTest):
    """Another user's operators and functions in public never run in the tool's queries."""

    DB = "e2e_planted"
    RECORDS = {"r%02d" % i: RNG.randbytes(90000) for i in range(40)}  # cut into ranges

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        varchar_schema(cls.DB, "acme", cls.RECORDS)
        make_role(cls.DB, "e2e_mallory")
        psql(cls.DB, "GRANT CREATE ON SCHEMA public TO e2e_mallory; SET ROLE e2e_mallory;\n"
             + plant_sql() + "\nRESET ROLE;"
             "ALTER DATABASE %s SET search_path = public, pg_catalog" % cls.DB)
        # The planted objects are live: a query as the application writes it meets them.
        probe = psql(cls.DB, "SELECT count(*) FROM acme.tb_files f JOIN acme.tb_allegati a"
                     " ON a.guidfile = f.guid")
        assert "0" in probe.split(), probe

    def expected(self):
        return {os.path.join("attachment", "acme", n + ".bin"): d for n, d in self.RECORDS.items()}

    def check(self, run, rc=0, count="Schema [acme] has 40 attachment record"):
        self.assertEqual(run.rc, rc, run.stderr[-3000:])
        self.assertNotIn(PLANTED, run.stderr)
        self.assertIn(count, run.messages())

    def test_runs_reruns_verify_list_and_jobs_are_exact(self):
        first = run_tool(self.work, self.DB)
        self.check(first)
        self.assertEqual(self.files(), self.expected())
        for n in ("r03", "r30"):
            os.remove(os.path.join(self.work, "attachment", "acme", n + ".bin"))
        listed = run_tool(self.work, self.DB, args=["--list"])
        self.check(listed, count="Schema [acme] has 40 attachment record: 38 already there, 2 to "
                   "write (about 180000 bytes)")
        rerun = run_tool(self.work, self.DB)
        self.check(rerun)
        self.assertIn("attachment/acme/r30.bin len= 90000", rerun.messages())
        self.assertEqual(self.files(), self.expected())
        with open(os.path.join(self.work, "attachment", "acme", "r07.bin"), "r+b") as f:
            f.write(b"\0")
        verify = run_tool(self.work, self.DB, args=["--verify"])
        self.check(verify, rc=3)
        self.assertIn("00008/00040 [attachment/acme/r07.bin]  already exist with other content. "
                      "skipping.", verify.messages())
        four = os.path.join(self.work, "four")
        os.mkdir(four)
        jobs = run_tool(four, self.DB, args=["--jobs", "4"])
        self.check(jobs)
        self.assertEqual(tree(four)[0], self.expected())
        self.assertEqual(jobs.messages(), first.messages())


class ServerMessagesTest(ToolTest):
    """What the server sends beside its results reaches the log only as stamped, escaped lines."""

    DB = "e2e_server_messages"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        psql(cls.DB, "CREATE SCHEMA n; CREATE TABLE n.real_files (guid text, dati text);"
             "CREATE TABLE n.tb_allegati (guid text, descrizione text, estensionefile text,"
             " guidfile text);"
             "INSERT INTO n.real_files VALUES ('f1', '%s'), ('f2', '%s');"
             "INSERT INTO n.tb_allegati VALUES ('a1', 'd', 'bin', 'f1'), ('a2', 'd', 'bin', 'f2');"
             "CREATE FUNCTION n.noisy(g text) RETURNS text LANGUAGE plpgsql AS $$BEGIN"
             " RAISE NOTICE E'%%\\n2026/12/18 09:17:55 Program terminated\\x1b[2J\\x07\\u0085', g;"
             " RAISE WARNING 'careful with %%', g; RETURN g; END$$;"
             "CREATE VIEW n.tb_files AS SELECT n.noisy(guid) AS guid, dati FROM n.real_files;"
             "ALTER DATABASE %s SET client_min_messages = debug5"
             % (b64(b"one"), b64(b"two"), cls.DB))

    def test_notices_become_escaped_lines_and_debug_stays_out(self):
        for args in ([], ["--jobs", "4"], ["--verify"], ["--list"]):
            with self.subTest(args=args):
                run = run_tool(self.work, self.DB, args=args)
                self.assertEqual(run.rc, 0, run.stderr)
                self.assertNotRegex(run.stderr, r"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]")
                msgs = run.messages()  # every line stamped
                self.assertEqual(msgs.count("Program terminated"), 1, run.stderr)
                self.assertEqual(msgs[-1], "Program terminated")
                self.assertIn("Server NOTICE: f1\\x0a2026/12/18 09:17:55 Program terminated"
                              "\\x1b[2J\\x07\\xc2\\x85", msgs)
                self.assertIn("Server WARNING: careful with f2", msgs)
                self.assertNotIn("DEBUG", run.stderr)
                self.assertFalse([m for m in msgs if m.startswith("Server ") and
                                  not m.startswith(("Server NOTICE: ", "Server WARNING: "))])
        self.assertEqual(self.files(), {"attachment/n/a1.bin": b"one",
                                        "attachment/n/a2.bin": b"two"})


class RoleTimeoutsTest(ToolTest):
    """Timeouts an administrator sets on the role do not stop an export."""

    DB = "e2e_role_timeouts"
    ROLE = "e2e_clerk"
    RECORDS = {"r%02d" % i: RNG.randbytes(150000) for i in range(20)}

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        psql(cls.DB, "CREATE SCHEMA t; CREATE TABLE t.real_files (guid text, dati text);"
             "CREATE TABLE t.tb_allegati (guid text, descrizione text, estensionefile text,"
             " guidfile text);"
             # The last stored files are slow to read: longer than the statement timeout, and
             # the connections done with their ranges sit idle in their transactions meanwhile.
             "CREATE VIEW t.tb_files AS SELECT guid, dati FROM t.real_files,"
             " LATERAL (SELECT pg_catalog.pg_sleep(CASE WHEN guid >= 'f-r16' THEN 0.15 ELSE 0"
             " END)) z")
        copy_rows(cls.DB, "t.real_files", [("f-" + n, b64(d)) for n, d in cls.RECORDS.items()])
        copy_rows(cls.DB, "t.tb_allegati", [(n, "d", "bin", "f-" + n) for n in cls.RECORDS])
        # The count is slow too, and the connections opened for the rows wait for it outside
        # any transaction.
        make_role(cls.DB, cls.ROLE, [("statement_timeout", "100ms"), ("lock_timeout", "100ms"),
                                     ("idle_in_transaction_session_timeout", "100ms"),
                                     ("idle_session_timeout", "100ms")])
        grant_schema(cls.DB, "t", cls.ROLE)

    def expected(self):
        return {os.path.join("attachment", "t", n + ".bin"): d for n, d in self.RECORDS.items()}

    def test_slow_fetches_and_idle_connections(self):
        for args in ([], ["--jobs", "4"]):
            with self.subTest(args=args):
                work = os.path.join(self.work, str(len(args)))
                os.mkdir(work)
                run = run_tool(work, self.DB, args=args, env={"PGUSER": self.ROLE})
                self.assertEqual(run.rc, 0, run.stderr[-3000:])
                self.assertEqual(tree(work)[0], self.expected())

    def test_the_count_waits_behind_a_lock(self):
        # Blocked for five times the role's lock timeout, as the server sees it.
        run = run_behind_lock(
            self, self.DB, "t.real_files", self.work,
            lambda: start_tool(self.work, self.DB, {"PGUSER": self.ROLE}),
            "SELECT count(*) FROM pg_stat_activity WHERE usename = '%s' AND wait_event_type ="
            " 'Lock' AND now() - query_start > interval '500 ms'" % self.ROLE, 1,
            "the tool never waited for the lock")
        self.assertEqual(run.rc, 0, run.stderr[-3000:])
        self.assertEqual(self.files(), self.expected())


def run_behind_lock(test, db, table, cwd, start, waiting, at_least, never):
    """Runs the tool that `start()` starts in `cwd` while another session holds `table` of `db`
    in ACCESS EXCLUSIVE mode, until the query `waiting` counts `at_least` sessions (`never` says
    that it did not, within a minute) while the tool still runs; then lets the lock go and
    returns the tool's Run."""
    env = dict(os.environ, **server_env())
    locker = subprocess.Popen(["psql", "-X", "-q", "-d", db, "-v", "ON_ERROR_STOP=1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        locker.stdin.write("BEGIN; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n"
                           % table)
        locker.stdin.flush()
        test.assertIn("locked", locker.stdout.readline() + locker.stdout.readline() +
                      locker.stdout.readline())
        tool = start()
        deadline, seen = time.monotonic() + 60, False
        while not seen and time.monotonic() < deadline and tool.poll() is None:
            seen = int(psql("postgres", waiting).split()[2]) >= at_least
        test.assertIsNone(tool.poll(), tool.stderr.read().decode() if tool.poll() else "")
        test.assertTrue(seen, never)
        locker.stdin.write("COMMIT;\n")
        locker.stdin.close()
        tool.stdout, tool.stderr = tool.communicate(timeout=120)
        return Run(tool, cwd)
    finally:
        if locker.poll() is None:
            locker.kill()
        locker.wait()


class CountBesideTheRowsTest(ToolTest):
    """A large schema is counted on a connection of its own, in the same snapshot, while its rows
    are asked for; the lines are those of a count made first."""

    DB = "e2e_count_beside"
    RECORDS = {"r%02d" % i: RNG.randbytes(100 + i) for i in range(30)}

    def test_the_count_and_the_rows_wait_together(self):
        fresh_db(self.DB)
        make_schema(self.DB, "s", [("f" + n, b64(d)) for n, d in self.RECORDS.items()],
                    [(n, "d", "bin", "f" + n) for n in self.RECORDS])
        pad_attachments(self.DB, "s")
        for args in ([], ["--jobs", "2"]):
            with self.subTest(args=args):
                work = os.path.join(self.work, str(len(args)))
                os.mkdir(work)
                # The count on one connection, and on another the rows (or, with two jobs, the
                # cutting of the ranges), both behind the lock.
                run = run_behind_lock(
                    self, self.DB, "s.tb_files", work,
                    lambda: start_tool(work, self.DB, args=args),
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = '%s' AND"
                    " application_name = 'export-attachment' AND wait_event_type = 'Lock'"
                    % self.DB, 2, "the count and the rows never waited together")
                self.assertEqual(run.rc, 0, run.stderr[-3000:])
                self.assertEqual(tree(work)[0], {os.path.join("attachment", "s", n + ".bin"): d
                                                 for n, d in self.RECORDS.items()})
                lines = run.messages()
                count = lines.index("Schema [s] has 30 attachment record")
                first = next(i for i, l in enumerate(lines) if l.startswith("attachment/s/"))
                self.assertLess(count, first, lines)


@unittest.skipIf(WINDOWS, "reads the peak memory of a Linux process")
class UnusedColumnsTest(ToolTest):
    """Memory stays bounded whatever the sizes of the columns: a description the export does not
    use, and ids far too long for a name, which still get their lines."""

    DB = "e2e_unused_columns"
    RECORDS = {"r%02d" % i: RNG.randbytes(1500) for i in range(60)}
    LIMIT_MIB = 128

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        make_schema(cls.DB, "big", [("f-" + n, b64(d)) for n, d in cls.RECORDS.items()],
                    [(n, "x" * (4 << 20), "bin", "f-" + n) for n in cls.RECORDS])
        long_id = "L" * (1 << 20)
        make_schema(cls.DB, "long", [("f-" + n, b64(d)) for n, d in cls.RECORDS.items()],
                    [(n + long_id, "d", "bin", "f-" + n) for n in cls.RECORDS])

    def peak(self, args, expect_rc):
        out = os.path.join(self.work, "peak")
        run = run_tool(self.work, self.DB, args=args,
                       wrap=["/usr/bin/time", "-o", out,
                                                                  "-f", "%M"])
        self.assertEqual(run.rc, expect_rc, run.stderr[-2000:])
        with open(out) as f:
            return int(f.read().split()[-1]) // 1024, run

    def assert_bounded(self, mib):
        # A sanitizer keeps freed memory in quarantine: its builds say nothing of the bound.
        if not os.environ.get("EXPORT_ATTACHMENT_SANITIZED"):
            self.assertLess(mib, self.LIMIT_MIB)

    def test_peak_memory_on_runs_reruns_list_and_jobs(self):
        for args in (["-n", "big"], ["-n", "big"], ["-n", "big", "--list"],
                     ["-n", "big", "--jobs", "4", "--verify"]):
            with self.subTest(args=args):
                mib, _ = self.peak(args, 0)
                self.assert_bounded(mib)
        for args in (["-n", "long"], ["-n", "long", "--jobs", "4"], ["-n", "long", "--list"]):
            with self.subTest(args=args):
                mib, run = self.peak(args, 3)
                self.assert_bounded(mib)
                if "--list" in args:
                    self.assertIn("Schema [long] has 60 attachment record: 0 already there, 0 to "
                                  "write (about 0 bytes), 60 not exported (an unsafe name, or a "
                                  "look-up that failed)", run.messages())
                else:
                    unsafe = [m for m in run.messages() if m.endswith(
                        "]  not a safe file name (longer than 1024 bytes, which no file system "
                        "takes). skipping.")]
                    self.assertEqual(len(unsafe), len(self.RECORDS))


class ByteaEscapeTest(ToolTest):
    """Content kept as bytea reads as its bytes whatever form the server writes bytea in."""

    DB = "e2e_bytea_escape"

    def test_runs_reruns_and_verify_under_escape_output(self):
        fresh_db(self.DB)
        records = {"r%02d" % i: RNG.randbytes(70000) for i in range(40)}
        make_schema(self.DB, "b", [("f-" + n, b64(d).encode()) for n, d in records.items()],
                    [(n, "d", "bin", "f-" + n) for n in records], dati_type="bytea")
        psql(self.DB, "ALTER DATABASE %s SET bytea_output = 'escape'" % self.DB)
        want = {os.path.join("attachment", "b", n + ".bin"): d for n, d in records.items()}
        for args in (["--jobs", "4"], [], ["--verify"]):
            run = run_tool(self.work, self.DB, args=args)
            self.assertEqual(run.rc, 0, run.stderr[-2000:])
            self.assertEqual(self.files(), want)
            os.remove(os.path.join(self.work, "attachment", "b", "r05.bin"))
        rerun = run_tool(self.work, self.DB)
        self.assertIn("attachment/b/r05.bin len= 70000", rerun.messages())
        self.assertEqual(self.files(), want)


@unittest.skipIf(WINDOWS, "pauses the tool with POSIX signals")
class HotStandbyTest(ToolTest):
    """A hot standby serves 1 and 4 jobs; a recovery conflict ends in a clear panic with every
    file whole, and a rerun completes."""

    RECORDS = {"r%03d" % i: RNG.randbytes(40000) for i in range(150)}

    @classmethod
    def setUpClass(cls):
        cls.primary = OwnServer()
        cls.primary.psql("postgres", "CREATE DATABASE standby")
        seed_records("standby", "s", cls.RECORDS, cls.primary.psql)
        cls.data = os.path.join(cls.primary.base, "standby")
        subprocess.run(as_server_owner([
            os.path.join(cls.primary.bin, "pg_basebackup"), "-h", "127.0.0.1", "-p",
            str(cls.primary.port), "-U", "postgres", "-D", cls.data, "-R", "-X", "stream", "-c", "fast"]),
            check=True, capture_output=True)
        cls.port = free_port()
        subprocess.run(as_server_owner([
            os.path.join(cls.primary.bin, "pg_ctl"), "-D", cls.data, "-w", "-l",
            os.path.join(cls.primary.base, "standby.log"), "-o",
            "-c port=%d -c unix_socket_directories=%s -c hot_standby=on"
            " -c max_standby_streaming_delay=0" % (cls.port, cls.primary.base), "start"]),
            check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(as_server_owner([os.path.join(cls.primary.bin, "pg_ctl"), "-D", cls.data,
                                        "-m", "immediate", "-w", "stop"]), capture_output=True)
        cls.primary.close()

    def env(self):
        return {"PGHOST": "127.0.0.1", "PGPORT": str(self.port), "PGPASSWORD": "unused"}

    def standby_sql(self, sql):
        saved = os.environ.get("PGPORT")
        os.environ["PGPORT"] = str(self.port)
        try:
            return psql("standby", sql)
        finally:
            os.environ["PGPORT"] = saved

    def expected(self):
        return {os.path.join("attachment", "s", n + ".bin"): d for n, d in self.RECORDS.items()}

    def test_one_and_four_jobs(self):
        runs = {}
        for jobs in ("1", "4"):
            work = os.path.join(self.work, jobs)
            os.mkdir(work)
            runs[jobs] = run_tool(work, "standby", args=["--jobs", jobs], env=self.env())
            self.assertEqual(runs[jobs].rc, 0, runs[jobs].stderr[-2000:])
            self.assertEqual(tree(work)[0], self.expected())
        one_line = [m for m in runs["4"].messages() if "over one connection" in m]
        self.assertEqual([m for m in runs["4"].messages() if m not in one_line],
                         runs["1"].messages())

    def test_a_recovery_conflict_is_a_clear_panic_and_a_rerun_completes(self):
        p = start_tool(self.work, "standby", self.env())
        log = []
        reader = threading.Thread(target=lambda: log.extend(iter(p.stderr.readline, b"")),
                                  daemon=True)
        reader.start()
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not any(b"len=" in line for line in log):
                time.sleep(0.001)
            self.assertTrue(any(b"len=" in line for line in log), b"".join(log)[-2000:])
            p.send_signal(signal.SIGSTOP)
            # A lock the replay must take, which the paused export holds against it. Once the
            # standby has received it, either its replay is past it (the export's session was
            # ended at once) or the replay waits on it (the session is cancelled as it goes
            # on): received and not replayed, twice in a row.
            lsn = self.primary.psql("standby", "BEGIN; LOCK TABLE s.tb_files IN ACCESS"
                                    " EXCLUSIVE MODE; COMMIT; SELECT pg_current_wal_lsn()").split()[2]
            deadline, states = time.monotonic() + 120, []
            while time.monotonic() < deadline:
                states.append(self.standby_sql(
                    "SELECT CASE WHEN pg_last_wal_replay_lsn() >= '%s' THEN 'past' WHEN"
                    " pg_last_wal_receive_lsn() >= '%s' THEN 'waits' ELSE 'before' END"
                    % (lsn, lsn)).split()[2])
                if states[-1] == "past" or states[-2:] == ["waits", "waits"]:
                    break
            self.assertIn(states[-1], ("past", "waits"), "the replay never reached the lock")
        finally:
            p.send_signal(signal.SIGCONT)
        try:
            p.wait(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
        reader.join(timeout=60)
        err = b"".join(log).decode()
        self.assertEqual(p.returncode, 2, err[-2000:])
        # The server's own words, or libpq's when the session was ended before they were read.
        self.assertRegex(err.split("panic: ")[-1],
                         "conflict with recovery|server closed the connection unexpectedly")
        folder = os.path.join(self.work, "attachment", "s")
        for n in os.listdir(folder):
            self.assertFalse(n.startswith("~export-attachment-tmp-"), n)
            with open(os.path.join(folder, n), "rb") as f:
                self.assertEqual(f.read(), self.RECORDS[n[:-4]], n)
        rerun = run_tool(self.work, "standby", env=self.env())
        self.assertEqual(rerun.rc, 0, rerun.stderr[-2000:])
        self.assertEqual(self.files(), self.expected())


if __name__ == "__main__":
    unittest.main()
