"""Seeds the benchmark databases: bench_a (400 x 1 MiB), bench_b (50,000 x 1.5 KiB), bench_c
(1 x 128 MiB), bench_d (1,000,000 x 192 B), bench_e (100,000 x 192 B) and bench_f (240 records
of 4 KiB to 2 MiB, about 320 MiB of base64), bench_g (300 schemas of 10 x 1.5 KiB), bench_h (300
x 1.5 KiB with descriptions of 4 MB) bench_i (2,000 x 1.5 KiB with descriptions of 1 MB) and bench_j (300 x
1.5 KiB with ids of 1 MB),
random bytes stored as base64 with line breaks as the server's encode() makes them. Writes a manifest (file name, size) per dataset for the write-only limit."""

import base64
import os
import random
import subprocess
import sys

DATASETS = {"a": (400, 1 << 20), "b": (50000, 1536), "c": (1, 128 << 20),
            "d": (1000000, 192), "e": (100000, 192), "f": (240, (4 << 10, 2 << 20)),
            "g": (10, 1536), "h": (300, 1536), "i": (2000, 1536),
            "j": (300, 1536)}
# Descriptions, which the export does not use, of this many bytes: memory must not grow with them.
DESCRIPTIONS = {"h": 4000000, "i": 1000000}
# Attachment ids padded to this many bytes: far too long for a name, and still weighed.
IDS = {"j": 1000000}
SCHEMAS = {"g": ["c%03d" % i for i in range(300)]}


def psql(db, sql, data=None):
    args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql]
    subprocess.run(args, input=data, check=True)


def copy(db, table, lines):
    p = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-c",
                          "COPY %s FROM STDIN" % table], stdin=subprocess.PIPE)
    for line in lines:
        p.stdin.write(line)
    p.stdin.close()
    if p.wait() != 0:
        sys.exit("COPY failed")


def main(outdir, only):
    rng = random.Random(42)
    for key, (count, size) in DATASETS.items():
        if only and key not in only:
            continue
        db = "bench_" + key
        psql("postgres", "DROP DATABASE IF EXISTS %s" % db)
        psql("postgres", "CREATE DATABASE %s" % db)
        sizes = [size if isinstance(size, int) else rng.randint(*size) for _ in range(count)]

        def files():
            for i in range(count):
                text = base64.encodebytes(rng.randbytes(sizes[i])).rstrip(b"\n")
                yield b"f%07d\t" % i + text.replace(b"\n", b"\\n") + b"\n"

        for s in SCHEMAS.get(key, ["s"]):
            psql(db, "CREATE SCHEMA {s}; CREATE TABLE {s}.tb_files (guid text PRIMARY KEY,"
                     " dati text); CREATE TABLE {s}.tb_allegati (guid text, descrizione text,"
                     " estensionefile text, guidfile text)".format(s=s))
            copy(db, s + ".tb_files", files())
            descr = b"d" * DESCRIPTIONS.get(key, 5)
            pad = b"x" * IDS.get(key, 0)
            copy(db, s + ".tb_allegati",
                 (b"a%07d%s\t%s\tbin\tf%07d\n" % (i, pad, descr, i) for i in range(count)))
        psql(db, "VACUUM ANALYZE")
        with open(os.path.join(outdir, "manifest_%s.tsv" % key), "w") as m:
            for i in range(count):
                m.write("a%07d.bin\t%d\n" % (i, sizes[i]))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
