"""Choosing schemas with -n / -N as pg_dump reads its patterns, and planning a run with --list."""

import os
import re
import shutil
import unittest

from harness import b64
from harness import ToolTest, fresh_db, make_schema, psql, run_tool, summary, tree

SCHEMAS = ["acme", "ab", "beta", "b_archive", "Gamma", "ga.mma", "g1", "g2", "xy"]
DATA = {100: bytes(range(100)), 1000: bytes(i % 251 for i in range(1000))}




class SelectTest(ToolTest):
    DB = "e2e_select"

    @classmethod
    def setUpClass(cls):
        fresh_db(cls.DB)
        for s in SCHEMAS:
            files = [("f1", b64(DATA[100])), ("f2", b64(DATA[1000])), ("f3", None)]
            atts = [("one", "d", "bin", "f1"), ("two", "d", "bin", "f2"),
                    ("none", "d", "bin", "f3"), ("../bad", "d", "bin", "f1")]
            make_schema(cls.DB, s, files, atts)
        # Only one of the two tables: never found, so never chosen.
        make_schema(cls.DB, "half", [], [])
        psql(cls.DB, 'DROP TABLE half.tb_allegati')

    @staticmethod
    def found(run):
        line = [m for m in run.messages() if m.startswith("Found ")][0]
        return re.search(r"\[(.*)\]$", line).group(1).split()

    def test_patterns(self):
        cases = [
            # (arguments, chosen, patterns that matched nothing)
            (["-n", "acme"], {"acme"}, []),
            (["-n", "ACME"], {"acme"}, []),  # folded to lower case
            (["-n", '"Gamma"'], {"Gamma"}, []),  # case kept in quotes
            (["-n", "Gamma"], set(), ["Gamma"]),  # "gamma" is no schema
            (["-n", "g?"], {"g1", "g2"}, []),
            (["-n", "a*"], {"acme", "ab"}, []),
            (["-n", "[ab]*"], {"acme", "ab", "beta", "b_archive"}, []),  # a class passes through
            (["-n", '"ga.mma"'], {"ga.mma"}, []),  # a quoted dot is a dot
            (["-n", "ga?mma"], {"ga.mma"}, []),
            (["-n", '"g?"'], set(), ['"g?"']),  # quoted: a plain question mark
            (["-n", '"g*"'], set(), ['"g*"']),  # quoted: a plain star
            (["-n", "*", "-N", "b*", "-N", "g*"], {"acme", "ab", "Gamma", "xy"}, []),
            (["-n", "acme", "-N", "acme"], set(), []),  # exclusion wins
            (["-N", "*a*"], {"g1", "g2", "xy"}, []),
            (["-n", "acme", "-n", "beta", "-n", "zzz"], {"acme", "beta"}, ["zzz"]),
            (["-nacme", "--schema=beta", "--schema", "g1", "-Ng1", "--exclude-schema=beta",
              "--exclude-schema", "zz"], {"acme"}, []),
        ]
        for args, chosen, unmatched in cases:
            with self.subTest(args=args):
                shutil.rmtree(os.path.join(self.work, "attachment"), ignore_errors=True)
                run = run_tool(self.work, self.DB, args=args)
                # The record of an unsafe name in each schema is not exported either.
                self.assertEqual(run.rc, 3 if unmatched or chosen else 0, run.stderr)
                msgs = run.messages()
                found = self.found(run)
                self.assertEqual(sorted(found), sorted(SCHEMAS))
                order = [s for s in found if s in chosen]
                at = msgs.index("Found 9 schema with the needed tables: [%s]" % " ".join(found))
                self.assertEqual(msgs[at + 1], "Selected %d schema: [%s]" % (len(order),
                                                                               " ".join(order)))
                self.assertEqual(msgs[at + 2:at + 2 + len(unmatched)],
                                 ["No schema with the needed tables matches [%s]" % p
                                  for p in unmatched])
                self.assertEqual([m[len("Exporting ["):-1] for m in msgs
                                  if m.startswith("Exporting [")], order)
                if unmatched:
                    self.assertIn("Export incomplete: %d schema and %d attachment record not "
                                  "exported" % (len(unmatched), len(order)), msgs)
                self.assertIn(summary(4 * len(order), len(order), 2 * len(order),
                                      1100 * len(order), 0, len(order), len(order)), msgs)
                made = os.path.join(self.work, "attachment")
                self.assertEqual(sorted(os.listdir(made)) if os.path.exists(made) else [],
                                 sorted(order))

    def test_usage_errors(self):
        for args in (["-n"], ["--schema"], ["-N"], ["--exclude-schema"], ["--schema="],
                     ["--exclude-schema="], ["-n", ""], ["-n", "a.b"], ["--schemas", "a"],
                     ["-x"]):
            with self.subTest(args=args):
                run = run_tool(self.work, self.DB, args=args, stdin=b"")
                self.assertEqual(run.rc, 64, run.stderr)
                self.assertEqual(run.stdout, "")  # before the banner
                self.assertTrue(run.stderr.startswith("export-attachment: "), run.stderr)
                self.assertEqual(os.listdir(self.work), [])

    LINE = re.compile(r"^Schema \[(.*)\] has 4 attachment record: (\d+) already there, (\d+) to "
                      r"write \(about (\d+) bytes\), 1 not exported \(an unsafe name, or a "
                      r"look-up that failed\)$")
    TOTAL = re.compile(r"^Total: (\d+) to write \(about (\d+) bytes\), \d+ bytes free$")

    def check_plan(self, run, want):
        """`want`: {schema: (already there, to write, bytes)}, in the order found, each with its
        one unsafe name not exported. The bytes are those the stored lengths give: at most 2
        more per file than the decoded size."""
        lines = [m for m in run.messages() if m.startswith(("Schema [", "Total: "))]
        order = [s for s in self.found(run) if s in want]
        self.assertEqual(len(lines), len(order) + 1, lines)
        files = nbytes = 0
        for schema, text in zip(order, lines):
            m = self.LINE.match(text)
            self.assertTrue(m, text)
            there, write, exact = want[schema]
            self.assertEqual((m.group(1), int(m.group(2)), int(m.group(3))), (schema, there, write))
            self.assertTrue(exact <= int(m.group(4)) <= exact + 2 * write, text)
            files += write
            nbytes += int(m.group(4))
        m = self.TOTAL.match(lines[-1])
        self.assertTrue(m, lines[-1])
        self.assertEqual((int(m.group(1)), int(m.group(2))), (files, nbytes))
        self.assertEqual(run.messages()[-1], "Program terminated")
        self.assertFalse(any(m.startswith(("Exporting", "Summary")) for m in run.messages()))

    def assert_wrote_nothing(self, before):
        self.assertEqual(tree(self.work), before)

    def test_list_plans_without_writing(self):
        for jobs in ("1", "4"):
            with self.subTest(stage="before a run", jobs=jobs):
                before = tree(self.work)
                run = run_tool(self.work, self.DB, args=["--list", "-n", "g?", "-j", jobs])
                # The unsafe name of each schema: not exported, as the run says.
                self.assertEqual(run.rc, 3, run.stderr)
                self.check_plan(run, {"g1": (0, 2, 1100), "g2": (0, 2, 1100)})
                self.assert_wrote_nothing(before)
        # A partial run, then a file gone: what is there is counted, what is missing planned.
        run = run_tool(self.work, self.DB, args=["-n", "acme"])
        self.assertEqual(run.rc, 3, run.stderr)
        os.remove(os.path.join(self.work, "attachment", "acme", "two.bin"))
        os.mkdir(os.path.join(self.work, "attachment", "acme", "none.bin"))  # in the way
        before = tree(self.work)
        with self.subTest(stage="after a partial run, with a selection"):
            run = run_tool(self.work, self.DB, args=["--list", "-n", "acme", "-n", "beta",
                                                     "-n", "nothing"])
            self.assertEqual(run.rc, 3, run.stderr)
            self.check_plan(run, {"acme": (2, 1, 1000), "beta": (0, 2, 1100)})
            self.assertIn("No schema with the needed tables matches [nothing]", run.messages())
            self.assert_wrote_nothing(before)
        # The plan is what the run then does, to the file and within 2 bytes each.
        run = run_tool(self.work, self.DB, args=["-n", "acme", "-n", "beta"])
        self.assertIn(summary(8, 2, 3, 2100, 2, 1, 2), run.messages())


if __name__ == "__main__":
    unittest.main()
