// The records of a schema prepared and decided against the fake file system: every fault ends as
// its log line and its count, and a file already there is checked, never rewritten.
#include "decide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <sstream>

#include "base64_encode.h"
#include "fake_fs.h"
#include "folder_helpers.h"
#include "record_preparer.h"
#include "run_counts.h"

namespace {

struct Rec {
  const char* id;
  const char* ext;
  const char* content;  // base64; null for a NULL column
};

struct Outcome {
  std::vector<std::string> lines;  // the log, without time stamps, in order
  ExportCounts counts;
  size_t fetched = 0;  // records whose content was fetched after their record
};

// How the export hands the records over: each prepared in its turn just before its decision;
// every one prepared first without a turn, as the rows of later ranges are (a row turned down
// then gets its turn before its decision); or read without content, which is given only to the
// records that ask for it.
enum class Mode { kInOrder, kAhead, kOnDemand };
const Mode kModes[] = {Mode::kInOrder, Mode::kAhead, Mode::kOnDemand};
const char* modeName(Mode m) {
  return m == Mode::kInOrder ? "in turn" : m == Mode::kAhead ? "ahead" : "content on demand";
}

void setText(std::string* store, NullText* t, const char* v) {
  if (v) store->assign(v);
  *t = v ? NullText{*store, true} : NullText{};
}

std::shared_ptr<WorkItem> makeRow(const Rec& r, int64_t counter) {
  auto row = std::make_shared<WorkItem>();
  setText(&row->record.idBytes, &row->record.id, r.id);
  setText(&row->record.extBytes, &row->record.ext, r.ext);
  row->counter = counter;
  if (r.content) {
    row->record.storedLen = static_cast<int64_t>(std::strlen(r.content));
    row->record.bounds = recordBounds(row->record.storedLen, r.content);
  }
  return row;
}

void giveContent(WorkItem& row, const Rec& r) {
  setText(&row.record.contentBytes, &row.record.content, r.content);
  row.record.hasContent = true;
}

// Prepares `row` in its turn.
void prepareInTurn(FolderShared& shared, RecordPreparer& p, WorkItem& row) {
  row.turn = shared.budget.turn();
  EXPECT_TRUE(p.prepare(row));
}

// Runs the records through a RecordPreparer and a RecordDecider on `fake`, as the export does in
// `mode`.
Outcome runRecords(FakeFileSystem& fake, const std::vector<Rec>& recs, Mode mode = Mode::kInOrder,
                   bool verify = false) {
  testing::internal::CaptureStderr();
  Outcome out;
  {
    FolderShared shared(fake);
    ExportFolder folder(shared);
    EXPECT_TRUE(folder.open("attachment/s/").ok());
    RecordPreparer preparer(folder, verify);
    RecordDecider decider(folder, "s", static_cast<int64_t>(recs.size()), verify);
    std::vector<std::shared_ptr<WorkItem>> rows;
    std::vector<bool> ready;
    for (size_t i = 0; i < recs.size(); ++i) {
      rows.push_back(makeRow(recs[i], static_cast<int64_t>(i) + 1));
      WorkItem& row = *rows.back();
      if (mode != Mode::kOnDemand) {
        giveContent(row, recs[i]);
      } else if (preparer.inspect(row)) {
        giveContent(row, recs[i]);
        ++out.fetched;
      }
      ready.push_back(mode == Mode::kAhead && preparer.prepare(row));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!ready[i]) prepareInTurn(shared, preparer, *rows[i]);
      decider.decide(*rows[i]);
      rows[i].reset();  // a file not adopted is dropped with its row
    }
    std::vector<Unpublished> failed;
    publishAll(folder, &failed);
    decider.end(failed);
    out.counts = decider.counts();
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD HH:MM:SS " first.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    bool stamped = line.size() > shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i) {
      stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                : line[i] == shape[i];
    }
    EXPECT_TRUE(stamped) << line;
    out.lines.push_back(stamped ? line.substr(shape.size()) : line);
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void expectSum(const ExportCounts& c) {
  EXPECT_EQ(c.records, c.written + c.existing + c.empty + c.notExported);
}

// "aGVsbG8=" is "hello", "d29ybGQh" is "world!".
TEST(RecordDeciderTest, WritesEveryRecordInOrder) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(modeName(mode));
    FakeFileSystem fake;
    Outcome o = runRecords(fake,
                           {{"a", "txt", "aGVsbG8="},
                            {"b", "txt", nullptr},
                            {"c", "txt", ""},
                            {"d", "bin", "d29y\r\nbGQh"},
                            {"a", "txt", "aGVsbG8="},   // the same name again, same size
                            {"e", "bin", "Zm9v!!=="},   // the first of a name writes nothing,
                            {"e", "bin", "d29ybGQh"}},  // so the next one writes it
                           mode);
    EXPECT_EQ(o.lines, (std::vector<std::string>{
                           "attachment/s/a.txt len= 5",
                           "attachment/s/d.bin len= 6",
                           "00005/00007 [attachment/s/a.txt]  already exist. skipping.",
                           "00006/00007 [attachment/s/e.bin]  not valid base64: illegal base64 "
                           "data at input byte 4 (byte 0x21). skipping.",
                           "attachment/s/e.bin len= 6",
                       }));
    EXPECT_EQ(fake.published(), (std::map<std::string, std::string>{
                                    {"a.txt", "hello"}, {"d.bin", "world!"}, {"e.bin", "world!"}}));
    EXPECT_EQ(o.counts.records, 7);
    EXPECT_EQ(o.counts.written, 3);
    EXPECT_EQ(o.counts.bytes, 17);
    EXPECT_EQ(o.counts.existing, 1);
    EXPECT_EQ(o.counts.empty, 2);
    EXPECT_EQ(o.counts.notExported, 1);
    EXPECT_TRUE(fake.misordered.empty());
    for (const auto& [name, data] : fake.files) {
      EXPECT_NE(name.rfind(kTempPrefix, 0), 0u) << "temporary left: " << name;
    }
  }
}

// A fault of the system: the line each failed record gets, and how many there are.
struct FaultCase {
  const char* name;
  void (*inject)(FakeFileSystem&);
  bool decoded;                        // whether the records get as far as their "len=" lines
  std::vector<std::string> failLines;  // in any order, after those
  int64_t written, existing, notExported;
  int64_t foreign = 0;  // files that another program published under the records' names
};

// A failing case says which case it is.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SchemaFaultTest : public ::testing::TestWithParam<FaultCase> {};

void expectFault(const FaultCase& c, Mode mode);

TEST_P(SchemaFaultTest, EndsAsItsLogLineAndCount) {
  const FaultCase& c = GetParam();
  for (Mode mode : kModes) {
    SCOPED_TRACE(modeName(mode));
    expectFault(c, mode);
  }
}

void expectFault(const FaultCase& c, Mode mode) {
  FakeFileSystem fake;
  c.inject(fake);
  // "RlVMTA==" is "FULL".
  Outcome o = runRecords(fake, {{"a", "txt", "aGVsbG8="}, {"b", "txt", "RlVMTA=="}}, mode);
  std::vector<std::string> lens, others;
  for (const std::string& l : o.lines)
    (l.find(" len= ") != std::string::npos ? lens : others).push_back(l);
  std::vector<std::string> wantLens;
  if (c.decoded) wantLens = {"attachment/s/a.txt len= 5", "attachment/s/b.txt len= 4"};
  EXPECT_EQ(lens, wantLens);
  EXPECT_EQ(sorted(others), sorted(c.failLines));
  EXPECT_EQ(o.counts.written, c.written);
  EXPECT_EQ(o.counts.existing, c.existing);
  EXPECT_EQ(o.counts.notExported, c.notExported);
  expectSum(o.counts);
  EXPECT_EQ(static_cast<int64_t>(fake.published().size()), c.written + c.existing + c.foreign);
  for (const auto& [name, data] : fake.files) {
    EXPECT_NE(name.rfind(kTempPrefix, 0), 0u) << "temporary left: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fake, SchemaFaultTest,
    ::testing::Values(
        FaultCase{"NoSpace",
                  [](FakeFileSystem& f) { f.writeFailsOn = "FULL"; },
                  true,
                  {"Cannot write [attachment/s/b.txt]: No space left on device"},
                  1,
                  0,
                  1},
        FaultCase{"TooManyOpenFiles",
                  [](FakeFileSystem& f) { f.handleCap = 0; },
                  true,
                  {"Cannot write [attachment/s/a.txt]: Too many open files",
                   "Cannot write [attachment/s/b.txt]: Too many open files"},
                  0,
                  0,
                  2},
        // Another program's file under the name is judged as one found at the record's turn.
        FaultCase{"NameTakenBeforePublishing",
                  [](FakeFileSystem& f) { f.takenAtPublish = {"a.txt"}; },
                  true,
                  {"00001/00002 [attachment/s/a.txt]  already exist with 14 bytes, not 5. "
                   "skipping."},
                  1,
                  0,
                  1,
                  1},
        FaultCase{"NameTakenBeforePublishingWithTheSameSize",
                  [](FakeFileSystem& f) {
                    f.takenAtPublish = {"a.txt"};
                    f.takenWith = "HELLO";
                  },
                  true,
                  {"00001/00002 [attachment/s/a.txt]  already exist. skipping."},
                  1,
                  1,
                  0},
        FaultCase{"FailingBarrier",
                  [](FakeFileSystem& f) { f.barrierError = "Input/output error"; },
                  true,
                  {"Cannot write [attachment/s/a.txt]: Input/output error",
                   "Cannot write [attachment/s/b.txt]: Input/output error"},
                  0,
                  0,
                  2},
        FaultCase{"LookUpFails",
                  [](FakeFileSystem& f) {
                    f.lookUpFails = {"a.txt", "b.txt"};
                    f.dirs.insert("sub");  // not empty, so names are asked
                  },
                  false,
                  {"00001/00002 [attachment/s/a.txt]  cannot tell whether it exists (Permission "
                   "denied). skipping.",
                   "00002/00002 [attachment/s/b.txt]  cannot tell whether it exists (Permission "
                   "denied). skipping."},
                  0,
                  0,
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

// What is already under a record's name decides its line; it is never touched.
struct ExistingCase {
  const char* name;
  const char* onDisk;  // null: a folder
  const char* content;
  const char* line;  // after the prefix
  bool counted;      // as not exported
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingFileTest : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingFileTest, IsCheckedNeverRewritten) {
  const ExistingCase& c = GetParam();
  for (Mode mode : kModes) {
    SCOPED_TRACE(modeName(mode));
    FakeFileSystem fake;
    if (c.onDisk) {
      fake.files["x.bin"] = c.onDisk;
    } else {
      fake.dirs.insert("x.bin");
    }
    Outcome o = runRecords(fake, {{"x", "bin", c.content}}, mode);
    EXPECT_EQ(o.lines,
              std::vector<std::string>{std::string("00001/00001 [attachment/s/x.bin]  ") + c.line});
    EXPECT_EQ(o.counts.notExported, c.counted ? 1 : 0);
    EXPECT_EQ(o.counts.existing, c.counted ? 0 : 1);
    EXPECT_EQ(o.counts.written, 0);
    if (c.onDisk) {
      EXPECT_EQ(fake.files["x.bin"], c.onDisk);
    }
    EXPECT_TRUE(fake.barriers.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fake, ExistingFileTest,
    ::testing::Values(
        ExistingCase{"Equal", "hello", "aGVsbG8=", "already exist. skipping.", false},
        ExistingCase{"Shorter", "hel", "aGVs\nbG8=", "already exist with 3 bytes, not 5. skipping.",
                     true},
        ExistingCase{"Longer", "hello, world",
                     "aGVsbG8=", "already exist with 12 bytes, not 5. skipping.", true},
        ExistingCase{"Empty", "", "aGVsbG8=", "already exist with 0 bytes, not 5. skipping.", true},
        ExistingCase{"Folder", nullptr,
                     "aGVsbG8=", "already exist and is not a regular file. skipping.", true},
        ExistingCase{"FolderWithNoContent", nullptr, nullptr, "already exist. skipping.", false},
        ExistingCase{"NoContent", "hel", nullptr, "already exist. skipping.", false},
        ExistingCase{"EmptyContent", "hel", "", "already exist. skipping.", false},
        ExistingCase{"BadBase64", "hel", "aGV!bG8=", "already exist. skipping.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 1000 bytes as base64 in lines of 76, longer than the head a record is read with.
std::string thousand(char fill) { return encode(std::string(1000, fill), 76); }

// The quick check decides from the stored length and the head, and asks for the content only
// when they cannot settle it; --verify compares every file it can.
TEST(RecordDeciderTest, QuickCheckAndVerify) {
  const std::string content = thousand('a');
  struct Case {
    const char* name;
    std::string onDisk;  // "/": a folder
    bool verify;
    std::string line;
    size_t fetched;  // when read without content
  };
  const std::string plain = "already exist. skipping.";
  const Case cases[] = {
      {"equal", std::string(1000, 'a'), false, plain, 0},
      {"equal, verified", std::string(1000, 'a'), true, plain, 1},
      {"same size", std::string(1000, 'b'), false, plain, 0},
      {"same size, verified", std::string(1000, 'b'), true,
       "already exist with other content. skipping.", 1},
      {"last byte differs, verified", std::string(999, 'a') + "b", true,
       "already exist with other content. skipping.", 1},
      {"within the padding", std::string(1001, 'a'), false, plain, 0},
      {"within the padding, verified", std::string(1001, 'a'), true,
       "already exist with 1001 bytes, not 1000. skipping.", 1},
      {"cannot fit", std::string(1003, 'a'), false,
       "already exist with 1003 bytes, not 1000. skipping.", 1},
      {"folder", "/", false, "already exist and is not a regular file. skipping.", 1},
      {"unreadable, verified", "unreadable", true,
       "cannot be compared (Input/output error). skipping.", 1},
  };
  for (const Case& c : cases) {
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + modeName(mode));
      FakeFileSystem fake;
      if (c.onDisk == "/") {
        fake.dirs.insert("x.bin");
      } else if (c.onDisk == "unreadable") {
        fake.files["x.bin"] = std::string(1000, 'a');
        fake.readFails.insert("x.bin");
      } else {
        fake.files["x.bin"] = c.onDisk;
      }
      Outcome o = runRecords(fake, {{"x", "bin", content.c_str()}}, mode, c.verify);
      EXPECT_EQ(o.lines, std::vector<std::string>{"00001/00001 [attachment/s/x.bin]  " + c.line});
      EXPECT_EQ(o.counts.existing + o.counts.notExported, 1);
      EXPECT_EQ(o.counts.existing, c.line == plain ? 1 : 0);
      if (mode == Mode::kOnDemand) {
        EXPECT_EQ(o.fetched, c.fetched);
      }
      if (c.onDisk != "/") {  // never touched
        EXPECT_EQ(fake.files["x.bin"].size(), c.onDisk == "unreadable" ? 1000u : c.onDisk.size());
      }
    }
  }
}

// A name written earlier in the same run is judged as a file there: by size, and with --verify
// by content, also while it is still being written.
// A name this run is still writing is judged as a file there would be: by size, and with
// --verify by content. Where the folder ignores letter case, names that differ only in case are
// that one name, and the later records get no "len=" line of a file never written.
TEST(RecordDeciderTest, NameWrittenEarlierInTheRun) {
  const std::string a = thousand('a'), b = thousand('b'), shortOne = "aGVsbG8=";
  for (bool folds : {false, true}) {
    const char* const ids[] = {"x", folds ? "X" : "x", folds ? "x" : "x", folds ? "X" : "x"};
    const std::string first = "attachment/s/x.bin";
    auto path = [&](int i) { return std::string("attachment/s/") + ids[i] + ".bin"; };
    for (bool verify : {false, true}) {
      for (Mode mode : kModes) {
        SCOPED_TRACE(std::string(folds ? "ignoring case, " : "") + (verify ? "verified, " : "") +
                     modeName(mode));
        FakeFileSystem fake;
        fake.ignoreCase = folds;
        fake.dirs.insert("sub");  // a folder with something in it
        Outcome o = runRecords(fake,
                               {{ids[0], "bin", a.c_str()},
                                {ids[1], "bin", a.c_str()},
                                {ids[2], "bin", b.c_str()},
                                {ids[3], "bin", shortOne.c_str()}},
                               mode, verify);
        EXPECT_EQ(o.lines, (std::vector<std::string>{
                               first + " len= 1000",
                               "00002/00004 [" + path(1) + "]  already exist. skipping.",
                               "00003/00004 [" + path(2) + "]  " +
                                   (verify ? "already exist with other content. skipping."
                                           : "already exist. skipping."),
                               "00004/00004 [" + path(3) +
                                   "]  already exist with 1000 bytes, not 5. "
                                   "skipping.",
                           }));
        EXPECT_EQ(fake.published(),
                  (std::map<std::string, std::string>{{"x.bin", std::string(1000, 'a')}}));
        EXPECT_EQ(o.counts.written, 1);
        EXPECT_EQ(o.counts.notExported, verify ? 2 : 1);
      }
    }
  }
}

TEST(RecordDeciderTest, SameNameLaterWithOtherContentIsAMismatch) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(modeName(mode));
    FakeFileSystem fake;
    Outcome o = runRecords(fake, {{"a", "txt", "aGVsbG8="}, {"a", "txt", "d29ybGQh"}}, mode);
    EXPECT_EQ(o.lines, (std::vector<std::string>{
                           "attachment/s/a.txt len= 5",
                           "00002/00002 [attachment/s/a.txt]  already exist with 5 bytes, not 6. "
                           "skipping.",
                       }));
    EXPECT_EQ(fake.published(), (std::map<std::string, std::string>{{"a.txt", "hello"}}));
    EXPECT_EQ(fake.files.size(), 1u);  // the second file, prepared, is gone
  }
}

// Content of several decoding pieces, with line breaks and groups of four cut at every piece's
// end, is written byte for byte.
TEST(RecordDeciderTest, ContentOfManyPiecesIsWrittenWhole) {
  std::string data(kPiece * 2 + 12345, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {  // xorshift: every byte value, no pattern a slip could keep
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string content = encode(data, 76);
  for (Mode mode : kModes) {
    SCOPED_TRACE(modeName(mode));
    FakeFileSystem fake;
    Outcome o = runRecords(fake, {{"big", "bin", content.c_str()}}, mode);
    EXPECT_EQ(o.lines,
              std::vector<std::string>{"attachment/s/big.bin len= " + std::to_string(data.size())});
    EXPECT_TRUE(fake.published()["big.bin"] == data) << "the written bytes differ";
  }
}

}  // namespace
