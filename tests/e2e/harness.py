"""Shared helpers for the end-to-end tests: the tool, the throwaway server, the output tree."""

import base64
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

PASSPHRASE = "apriti sesamo"
# The project's version, which the build passes on (scripts/test for the Windows leg).
VERSION = os.environ.get("EXPORT_ATTACHMENT_VERSION", "")
if not VERSION:
    raise RuntimeError("EXPORT_ATTACHMENT_VERSION is not set (the build and scripts/test set it)")
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def tool_command():
    """The command that runs the tool: the native binary, or e.g. the Windows one under Wine."""
    cmd = os.environ.get("EXPORT_ATTACHMENT_CMD")
    if not cmd:
        raise RuntimeError("EXPORT_ATTACHMENT_CMD is not set (scripts/test sets it)")
    return shlex.split(cmd)


def server_env():
    for var in ("PGHOST", "PGPORT", "PGPASSWORD"):
        if not os.environ.get(var):
            raise RuntimeError(var + " is not set: run the tests through scripts/test")
    return {v: os.environ[v] for v in ("PGHOST", "PGPORT", "PGUSER", "PGPASSWORD")}


def tool_env(db, extra=None):
    """The environment of a run of the tool on database `db` of the test server."""
    e = dict(os.environ)
    e.update(server_env())
    e.update(PGDATABASE=db, EXPORT_ATTACHMENT_REVERSED_PASSPHRASE=PASSPHRASE[::-1])
    e.update(extra or {})
    return e


def psql(db, sql, stdin=None):
    """Runs SQL as the server's superuser, failing on the first error."""
    env = dict(os.environ, **server_env())
    args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db]
    if stdin is None:
        args += ["-c", sql]
        data = None
    else:
        args += ["-f", "-"]
        data = (sql + "\n").encode() + stdin
    out = subprocess.run(args, input=data, env=env, capture_output=True)
    if out.returncode != 0:
        raise RuntimeError("psql failed: " + out.stderr.decode(errors="replace"))
    return out.stdout.decode()


def fresh_db(name):
    psql("postgres", 'DROP DATABASE IF EXISTS "%s" WITH (FORCE)' % name)
    psql("postgres", 'CREATE DATABASE "%s"' % name)


def copy_escape(value):
    if value is None:
        return "\\N"
    if isinstance(value, bytes):
        return "\\\\x" + value.hex()
    return (value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def ident(name):
    return '"' + name.replace('"', '""') + '"'


def make_schema(db, schema, files, attachments, dati_type="text", run_sql=None):
    """Creates schema.tb_files(guid, dati) and schema.tb_allegati(guid, descrizione,
    estensionefile, guidfile) and loads the rows given as tuples."""
    s = ident(schema)
    run_sql = run_sql or psql
    run_sql(db, "CREATE SCHEMA IF NOT EXISTS %s;"
             "CREATE TABLE %s.tb_files (guid text PRIMARY KEY, dati %s);"
             "CREATE TABLE %s.tb_allegati (guid text, descrizione text, estensionefile text,"
             " guidfile text)" % (s, s, dati_type, s))
    copy_rows(db, s + ".tb_files", files, run_sql)
    copy_rows(db, s + ".tb_allegati", attachments, run_sql)


def b64(data, line=76, sep="\n"):
    """`data` in base64, in lines of `line` characters joined by `sep` (76 and a line feed, as
    the server's encode() writes it); one line when `line` is 0."""
    t = base64.b64encode(data).decode()
    return sep.join(t[i:i + line] for i in range(0, len(t), line)) if line else t


def seed_records(db, schema, records, run_sql=None):
    """A schema of one attachment "<name>.bin" per item of `records` ({name: bytes}), each with
    its own stored file."""
    files = [("f-" + n, b64(data)) for n, data in records.items()]
    atts = [(n, "d", "bin", "f-" + n) for n in records]
    make_schema(db, schema, files, atts, run_sql=run_sql)


def pad_attachments(db, schema):
    """Rows of `schema`.tb_allegati that are no attachment records (they have no extension), enough
    for the table to take over 1 MiB on disk: the run then counts the schema on a connection of
    its own while the rows come."""
    psql(db, "INSERT INTO %s.tb_allegati (guid, descrizione) SELECT 'pad' || i, (SELECT"
             " string_agg(md5(i::text || '.' || j::text), '') FROM generate_series(1, 59) j)"
             " FROM generate_series(1, 600) i" % ident(schema))


def copy_rows(db, table, rows, run_sql=None):
    if not rows:
        return
    data = "".join("\t".join(copy_escape(v) for v in row) + "\n" for row in rows)
    (run_sql or psql)(db, "COPY %s FROM STDIN;" % table, stdin=data.encode() + b"\\.\n")


class Run:
    def __init__(self, proc, cwd):
        self.rc = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", errors="replace")
        self.stderr = proc.stderr.decode("utf-8", errors="replace")
        self.cwd = cwd

    def messages(self):
        """The log messages without their time stamps; every log line must carry one."""
        out = []
        for line in self.stderr.splitlines():
            if line == "" or line.startswith("panic: "):
                continue
            m = STAMP.match(line)
            if not m:
                raise AssertionError("log line without time stamp: %r" % line)
            msg = line[m.end():]
            if msg.startswith("Summary: "):
                # The run time varies: "T" stands for it.
                msg = re.sub(r"; \d+\.\d s$", "; T s", msg)
            out.append(msg)
        return out

    def schemas_found(self):
        """The schemas in the order the run exported them, checked against its 'Found' line
        (whose list cannot be split when a name holds a space)."""
        msgs = self.messages()
        names = [m[len("Exporting ["):-1] for m in msgs if m.startswith("Exporting [")]
        found = "Found %d schema with the needed tables: [%s]" % (len(names), " ".join(names))
        assert found in msgs, "%r not in %r" % (found, msgs)
        return names


def summary(records, schemas, written, nbytes, existing, empty, failed):
    """The summary line as Run.messages() gives it."""
    return ("Summary: %d record in %d schema: %d written (%d bytes), %d already exist, %d empty, "
            "%d not exported; T s" % (records, schemas, written, nbytes, existing, empty, failed))


def run_tool(cwd, db, env=None, stdin=None, args=(), timeout=300, wrap=()):
    """Runs the tool in `cwd` on database `db`, confirming with the right pass phrase; `wrap`
    is a command that runs it (such as /usr/bin/time)."""
    e = dict(os.environ)
    e.update(server_env())
    e["PGDATABASE"] = db
    e["EXPORT_ATTACHMENT_REVERSED_PASSPHRASE"] = PASSPHRASE[::-1]
    e.pop("PGSSLMODE", None)
    if env:
        for k, v in env.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
    if stdin is None:
        stdin = (PASSPHRASE + "\n").encode()
    proc = subprocess.run(list(wrap) + tool_command() + list(args), cwd=cwd, env=e, input=stdin,
                          capture_output=True, timeout=timeout)
    return Run(proc, cwd)


def start_tool(cwd, db, extra=None, user=None, args=()):
    """Starts the tool in `cwd` on database `db` as run_tool() runs it (as `user`, when given),
    with the pass phrase sent and standard input closed; standard output and error are pipes."""
    cmd = tool_command() + list(args)
    if user:
        cmd = ["runuser", "-u", user, "--"] + cmd
    p = subprocess.Popen(cmd, cwd=cwd, env=tool_env(db, extra), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write((PASSPHRASE + "\n").encode())
    p.stdin.close()
    p.stdin = None
    return p


def tree(root):
    """{relative path: bytes} for every file below root, and the set of folders."""
    files, dirs = {}, set()
    for base, dnames, fnames in os.walk(root):
        for d in dnames:
            dirs.add(os.path.relpath(os.path.join(base, d), root))
        for f in fnames:
            p = os.path.join(base, f)
            with open(p, "rb") as fh:
                files[os.path.relpath(p, root)] = fh.read()
    return files, dirs


class ToolTest(unittest.TestCase):
    """A test case with a fresh working folder per test."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="export-attachment-e2e.")
        os.chmod(self.work, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def files(self):
        return tree(self.work)[0]


IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def as_server_owner(args):
    """PostgreSQL refuses to run as root: run its programs as the postgres user then."""
    return (["runuser", "-u", "postgres", "--"] + args) if IS_ROOT else args


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class OwnServer:
    """A server of the test's own, for tests that stop it; trust authentication on 127.0.0.1."""

    def __init__(self):
        self.bin = os.environ.get("PG_BIN")
        if not self.bin:
            raise RuntimeError("PG_BIN is not set: run the tests through scripts/test")
        self.base = tempfile.mkdtemp(prefix="export-attachment-own-pg.")
        if IS_ROOT:
            shutil.chown(self.base, "postgres")
        self.data = os.path.join(self.base, "data")
        self.port = free_port()
        subprocess.run(as_server_owner([os.path.join(self.bin, "initdb"), "-D", self.data, "-U",
                                        "postgres", "--auth=trust", "-E", "UTF8"]),
                       check=True, capture_output=True)
        self.start()

    def start(self):
        subprocess.run(as_server_owner([
            os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-l",
            os.path.join(self.base, "log"), "-o",
            "-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s -c fsync=off"
            % (self.port, self.base), "start"]), check=True, capture_output=True)

    def stop(self, mode="fast"):
        subprocess.run(as_server_owner([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m",
                                        mode, "-w", "stop"]), capture_output=True)

    def env(self):
        return {"PGHOST": "127.0.0.1", "PGPORT": str(self.port), "PGPASSWORD": "unused"}

    def psql(self, db, sql, stdin=None):
        saved = {k: os.environ.get(k) for k in ("PGPORT", "PGPASSWORD")}
        os.environ.update(PGPORT=str(self.port), PGPASSWORD="unused")
        try:
            return psql(db, sql, stdin)
        finally:
            for k, v in saved.items():
                os.environ[k] = v

    def close(self):
        self.stop("immediate")
        shutil.rmtree(self.base, ignore_errors=True)
