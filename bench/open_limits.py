"""Runs the export many times under low open-file limits, with 1 and 4 jobs, first runs and
reruns after every second file was removed, and reports any run that did not complete (a hang
is stopped after TIMEOUT seconds). Needs the server of scripts/lib.sh's pg_start in the
environment and EXPORT_ATTACHMENT_CMD.
  python3 bench/open_limits.py [LOW HIGH [ROUNDS]]     (default 20 48 1)"""

import base64
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import PASSPHRASE, fresh_db, make_schema, tool_command, tool_env  # noqa: E402

DB = "bench_open_limits"
RECORDS = 20000
TIMEOUT = 60


def seed():
    rng = random.Random(5)
    fresh_db(DB)
    data = {"a%05d" % i: rng.randbytes(192) for i in range(RECORDS)}
    files = [("f" + n, base64.encodebytes(b).decode().rstrip("\n")) for n, b in data.items()]
    atts = [(n, "d", "bin", "f" + n) for n in data]
    make_schema(DB, "s", files, atts)
    return data


def run(work, jobs, limit):
    env = tool_env(DB)

    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    try:
        p = subprocess.run(tool_command() + ["--jobs", str(jobs)], cwd=work, env=env,
                           input=(PASSPHRASE + "\n").encode(), capture_output=True,
                           preexec_fn=lower, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return "hung"
    return "ok" if p.returncode == 0 else "exit %d: %s" % (p.returncode, p.stderr[-300:])


def main():
    low, high = (int(a) for a in sys.argv[1:3]) if len(sys.argv) > 2 else (20, 48)
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    data = seed()
    names = sorted(data)
    bad, runs = [], 0
    for _ in range(rounds):
        for limit in range(low, high + 1):
            for jobs in (1, 4):
                work = tempfile.mkdtemp(prefix="open-limits.")
                try:
                    for kind in ("first", "rerun"):
                        if kind == "rerun":
                            for n in names[::2]:
                                os.remove(os.path.join(work, "attachment", "s", n + ".bin"))
                        out = run(work, jobs, limit)
                        runs += 1
                        if out != "ok":
                            bad.append((limit, jobs, kind, out))
                            print("ulimit -n %d, %d jobs, %s run: %s" % (limit, jobs, kind, out),
                                  flush=True)
                            break
                        for n in names:
                            with open(os.path.join(work, "attachment", "s", n + ".bin"), "rb") as f:
                                if f.read() != data[n]:
                                    bad.append((limit, jobs, kind, "wrong bytes in " + n))
                finally:
                    shutil.rmtree(work, ignore_errors=True)
    print("%d runs, %d did not complete" % (runs, len(bad)))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
