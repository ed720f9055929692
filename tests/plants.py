#!/usr/bin/env python3
"""Plants a fault in each stage of the export, one at a time, in a copy of the code, and expects
the tests named for it to fail: a test that still passes with its plant in place no longer
guards what it names. Each plant replaces text that must be found exactly once, so a plant
that no longer matches the code fails too, and is mended with the code it plants into.

    tests/plants.py [BUILD_DIR] [PLANT ...]   (BUILD_DIR: where the copy is built; a fresh one
                                               under /tmp by default)
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# stage, file, text, replacement, the tests that must fail (gtest filters of unit_tests).
PLANTS = [
    ("decode", "src/record_preparer.cc",
     "    if (n > 0) sink(buffer.data(), n);",
     "    if (n > 0) sink(buffer.data(), at > 0 ? n - 1 : n);",  # a byte lost after the first piece
     ["RecordDeciderTest.ContentOfManyPiecesIsWrittenWhole", "PipelineSimulation.*"]),
    ("compare", "src/record_preparer.cc",
     "  return at == n && std::memcmp(disk->data(), data, n) == 0;",
     "  return at == n;",  # two files of one length taken as equal
     ["RecordDeciderTest.QuickCheckAndVerify", "PipelineSimulation.*"]),
    ("decide", "src/decide.cc",
     "  if (entry.size != size) {",
     "  if (false) {",  # a file of another size taken as the record's
     ["Fake/ExistingFileTest.*", "PipelineSimulation.*"]),
    ("order", "src/ordered_fetch.cc",
     "        readyTaken_.push_back(takeFront());",
     "        readyTaken_.push_front(takeFront());",  # rows ready handed on out of order
     ["OrderedFetchTest.ExportOrderAcrossRangesAndReaders", "PipelineSimulation.*"]),
    ("publish", "src/batch_publisher.cc",
     "  if (!covered && folder_.barrier(temps, &errors) && fs != Folder::kUnknownFileSystem) {",
     "  if (false) {",  # a batch published without its barrier
     ["Fake/BatchPublisherTest.*", "PipelineSimulation.*"]),
    ("budget", "src/open_files.cc",
     "    ++open_;\n    ++outOfTurn_;\n    done_.insert(done_.end(), t);",
     "    ++open_;\n    done_.insert(done_.end(), t);",  # a place taken ahead not counted so
     ["Cases/OpenFileBudgetScript.*", "OpenFileBudgetSeeds.*"]),
    ("names", "src/names.cc",
     "    if (c == '/' || c == '\\\\') return \"holds a path separator\";",
     "    if (c == '\\\\') return \"holds a path separator\";",  # a name that climbs out
     ["Names.SafetyOnEachPlatform"]),
    ("names under way", "src/names_under_way.cc",
     "    live_[k] = Live{size, seq, digest};",
     "",  # a file of this run, not yet published, unknown to the later records of its name
     ["RecordDeciderTest.NameWrittenEarlierInTheRun", "PipelineSimulation.*"]),
]

ENV = dict(os.environ, SIMULATION_SEEDS="300")


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def build(tree, out):
    r = run(["cmake", "--build", out, "--target", "unit_tests"])
    if r.returncode != 0:
        print(r.stdout[-4000:])
    return r.returncode == 0


def tests_fail(out, test_filter):
    try:
        r = run([os.path.join(out, "tests", "unit_tests"), "--gtest_brief=1",
                 "--gtest_filter=" + test_filter], env=ENV, timeout=600)
    except subprocess.TimeoutExpired:
        return True  # hung: the watchdogs should have said so sooner, but it did not pass
    return r.returncode != 0


def main():
    args = sys.argv[1:]
    out = args.pop(0) if args and not any(p[0] == args[0] for p in PLANTS) else None
    chosen = [p for p in PLANTS if not args or p[0] in args]
    tree = tempfile.mkdtemp(prefix="plants-")
    files = run(["git", "-C", ROOT, "ls-files"]).stdout.split()
    for f in files:
        os.makedirs(os.path.join(tree, os.path.dirname(f)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, f), os.path.join(tree, f))
    out = out or os.path.join(tree, "build")
    r = run(["cmake", "-S", tree, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"])
    if r.returncode != 0 or not build(tree, out):
        print(r.stdout)
        return 1
    failed = 0
    filters = sorted({t for p in chosen for t in p[4]})
    for t in filters:
        if tests_fail(out, t):
            print("plants: %s fails without any plant" % t)
            failed = 1
    if failed:
        return 1
    for stage, path, text, planted, catchers in chosen:
        src = os.path.join(tree, path)
        with open(src) as f:
            original = f.read()
        if original.count(text) != 1:
            print("plant %-16s FAILED: its text is not found once in %s" % (stage, path))
            failed = 1
            continue
        with open(src, "w") as f:
            f.write(original.replace(text, planted))
        try:
            if not build(tree, out):
                print("plant %-16s FAILED: the planted code does not build" % stage)
                failed = 1
                continue
            verdicts = [(t, tests_fail(out, t)) for t in catchers]
        finally:
            with open(src, "w") as f:
                f.write(original)
        missed = [t for t, caught in verdicts if not caught]
        print("plant %-16s %s  (%s: %s)" % (stage, "missed" if missed else "caught", path,
                                             ", ".join("%s %s" % (t, "fails" if c else "PASSES")
                                                       for t, c in verdicts)))
        if missed:
            failed = 1
    shutil.rmtree(tree, ignore_errors=True)
    return failed


if __name__ == "__main__":
    sys.exit(main())
