// The whole pipeline of one schema (fetch over several readers, preparing, deciding, publishing)
// on a fake record source and the fake file system, under thousands of seeded schedules of data,
// job counts, open-file limits and faults. Each seed's faults follow from what is done (a name, a
// content, a range's row), never from the order of calls, so a seed is the same world every time.
// After each seed: the log is the one-job log of the same world, every failure has its line,
// every published file holds its record's bytes, nothing partial or temporary is left, nothing
// was published before a barrier that followed its last write, the counts add up, and it all
// ended within a watchdog. Then the same world runs again over what the first run left, as an
// operator's rerun does: nothing there is rewritten, and a complete export writes nothing more.
//   SIMULATION_SEEDS=N  how many seeds (2000)
//   SIMULATION_SEED=S   only seed S, printing the digest of its outcome
//   SIMULATION_SHARDS=N, SIMULATION_SHARD=K  only the seeds that leave K divided by N
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64_encode.h"
#include "batch_publisher.h"
#include "decide.h"
#include "export_folder.h"
#include "fake_fs.h"
#include "finishing.h"
#include "log.h"
#include "ordered_fetch.h"
#include "pipeline.h"
#include "record_preparer.h"

namespace {

const char kMarker[] = "\x01WRITE-FAILS\x02";  // a write of data holding it fails

struct Record {
  std::string id;
  std::optional<std::string> text;  // the stored base64 text; none for NULL
  std::string bytes;                // what it decodes to, when it is valid
};

// Everything a seed chooses.
struct World {
  std::vector<std::vector<Record>> ranges;
  std::map<std::string, std::string> existing;  // files there before the run
  std::set<std::string> existingDirs;
  std::set<std::string> takenAtPublish, lookUpFails;
  // Files there of a record's length, one byte off: --verify never takes them as the record's.
  std::set<std::string> otherSameLength;
  std::optional<std::pair<size_t, size_t>> streamError;  // range, row
  size_t jobs = 1, limit = 64, bufferBytes = 1 << 20, piece = kPiece;
  bool verify = false, refusedOpens = false;
  // The clock moves a batch's age at each reading: a batch goes whenever it may for its age.
  bool oldBatches = false;
  uint64_t delaySalt = 0;
};

World makeWorld(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
  World w;
  size_t names = 1 + pick(40);
  w.ranges.resize(1 + pick(5));
  for (auto& range : w.ranges) {
    size_t rows = pick(30);
    for (size_t i = 0; i < rows; ++i) {
      Record r;
      r.id = "n" + std::to_string(pick(names));  // two records of one name now and then
      size_t kind = pick(10);
      size_t size = pick(8) == 0 ? 20000 + pick(300000) : pick(2000);
      for (size_t b = 0; b < size; ++b) r.bytes.push_back(static_cast<char>(rng()));
      if (kind == 0) {
        r.text.reset();  // NULL
        r.bytes.clear();
      } else if (kind == 1) {
        r.text = "";
        r.bytes.clear();
      } else if (kind == 2) {
        r.text = "!!" + encode(r.bytes);  // invalid
        r.bytes.clear();
      } else {
        if (kind == 3) r.bytes += kMarker;
        r.text = encode(r.bytes, pick(2) ? 76 : 0);
      }
      range.push_back(std::move(r));
    }
  }
  // A name another program creates meanwhile: found only when publishing, and reported when
  // found, so that such a world's log is not the one-job log line for line.
  bool racing = pick(4) == 0;
  for (size_t n = 0; n < names; ++n) {
    std::string name = "n" + std::to_string(n) + ".bin";
    switch (pick(12)) {
      case 0:
        w.existingDirs.insert(name);
        break;
      case 1:
        w.existing[name] = "short";
        break;
      case 2:
        if (racing) w.takenAtPublish.insert(name);
        break;
      case 3:
        // A file there that cannot be looked up: the run can never tell, so never writes it.
        // (A name the run itself creates is one whose look-up works.)
        w.existing[name] = "unseen";
        w.lookUpFails.insert(name);
        break;
    }
  }
  // A file there with the right bytes: the first record of its name, when it is valid.
  for (const auto& range : w.ranges) {
    for (const Record& r : range) {
      std::string name = r.id + ".bin";
      if (r.bytes.empty() || w.existingDirs.count(name) || w.existing.count(name) ||
          r.bytes.find(kMarker) != std::string::npos) {
        continue;
      }
      size_t there = pick(12);
      if (there < 2) {
        w.existing[name] = r.bytes;
      } else if (there == 2) {
        std::string other = r.bytes;
        other[pick(other.size())] ^= 0x20;
        w.existing[name] = other;
        w.otherSameLength.insert(name);
      }
    }
  }
  if (pick(8) == 0 && !w.ranges.empty()) {
    size_t r = pick(w.ranges.size());
    w.streamError = std::pair{r, pick(w.ranges[r].size() + 1)};
  }
  w.jobs = 1 + pick(4);
  w.limit = std::vector<size_t>{2, 3, 4, 6, 16, 64}[pick(6)];
  w.refusedOpens = pick(6) == 0;
  w.bufferBytes = std::vector<size_t>{4 << 10, 64 << 10, 1 << 20}[pick(3)];
  w.verify = pick(3) == 0;
  // Pieces that end inside a base64 group, and inside a line, as well as the export's own.
  w.piece = std::vector<size_t>{3, 7, 64, 4096, kPiece}[pick(5)];
  w.delaySalt = rng();
  w.oldBatches = (w.delaySalt >> 8) % 3 == 0;  // from the salt: the other choices stay as they were
  return w;
}

// A short pause at some of the fake's calls, chosen by what is done.
void delay(uint64_t salt, const std::string& what) {
  uint64_t h = std::hash<std::string>()(what) ^ salt;
  for (uint64_t i = 0; i < h % 4; ++i) std::this_thread::yield();
}

class SimSource : public RecordSource {
 public:
  SimSource(const World& w, size_t readers) : w_(w), readers_(readers) {}
  size_t readers() const override { return readers_; }
  size_t ranges() const override { return w_.ranges.size(); }
  Status read(size_t, size_t range, const std::function<bool(WorkItem&)>&,
              const std::function<bool(std::shared_ptr<WorkItem>)>& emit,
              std::vector<std::unique_ptr<Worker>>&) override {
    const auto& rows = w_.ranges[range];
    for (size_t i = 0; i <= rows.size(); ++i) {
      if (w_.streamError && w_.streamError->first == range && w_.streamError->second == i) {
        return Status::Error("server closed the connection unexpectedly");
      }
      if (i == rows.size()) break;
      const Record& r = rows[i];
      delay(w_.delaySalt, r.id + std::to_string(i));
      auto row = std::make_shared<WorkItem>();
      row->record.idBytes = r.id;
      row->record.id = NullText{row->record.idBytes, true};
      row->record.extBytes = "bin";
      row->record.ext = NullText{row->record.extBytes, true};
      if (r.text) {
        row->record.contentBytes = *r.text;
        row->record.content = NullText{row->record.contentBytes, true};
      }
      row->record.hasContent = true;
      row->record.storedLen = r.text ? static_cast<int64_t>(r.text->size()) : -1;
      row->record.bounds = recordBounds(row->record.storedLen, row->record.contentBytes);
      if (!emit(std::move(row))) return Status();
    }
    return Status();
  }
  void cancel() override {}

 private:
  const World& w_;
  const size_t readers_;
};

struct Outcome {
  std::vector<std::string> lines;
  ExportCounts counts;
  Status error;
  std::map<std::string, std::string> files;  // every file there at the end but temporaries
  std::vector<std::string> misordered, temporariesLeft;
  int64_t decided = 0;
};

// Runs `w` as the export runs one schema, over `readers` readers; with `left`, over the files
// that a run of it left instead of those it starts with.
Outcome runWorld(const World& w, size_t readers,
                 const std::map<std::string, std::string>* left = nullptr) {
  FakeFileSystem fake;
  fake.limit = w.limit;
  if (w.refusedOpens) fake.handleCap = w.limit / 2 + 1;  // the system allows fewer than it said
  fake.writeFailsOn = kMarker;
  fake.takenAtPublish = w.takenAtPublish;
  fake.lookUpFails = w.lookUpFails;
  fake.files = left != nullptr ? *left : w.existing;
  fake.dirs = w.existingDirs;
  fake.duringBarrier = [&w] { delay(w.delaySalt, "barrier"); };
  if (w.oldBatches) fake.clockStepMs = BatchPublisher::kBatchAge.count();
  size_t total = 0;
  for (const auto& r : w.ranges) total += r.size();
  Outcome out;
  testing::internal::CaptureStderr();
  {
    Pipeline pipeline(fake, 0);
    FinishingSchemas& finishing = pipeline.finishing;
    finishing.before("s", &out.counts);
    auto folder = std::make_unique<ExportFolder>(pipeline.shared);
    Status opened = folder->open("attachment/s/");
    RecordPreparer preparer(*folder, w.verify, w.piece);
    auto decider =
        std::make_unique<RecordDecider>(*folder, "s", static_cast<int64_t>(total), w.verify);
    SimSource source(w, readers);
    if (opened.ok()) {
      OrderedFetch fetch(
          pipeline.fetching, pipeline.shared.budget, source, total, w.bufferBytes,
          [&](WorkItem& row) { return preparer.inspect(row); },
          [&](WorkItem& row, const std::function<void()>& handOn) {
            return preparer.prepare(row, handOn);
          });
      out.error = decideInOrder(fetch, *decider, &out.decided);
    }
    finishing.add("s", std::move(folder), std::move(decider), out.error.ok(), out.error.ok());
    finishing.waitAll(&out.counts);
  }
  std::istringstream in(testing::internal::GetCapturedStderr());
  for (std::string line; std::getline(in, line);) {
    out.lines.push_back(line.size() > 20 ? line.substr(20) : line);  // without the time stamp
  }
  for (const auto& [name, data] : fake.files) {
    if (isTemporaryName(name)) out.temporariesLeft.push_back(name);
  }
  out.files = fake.published();
  out.misordered = fake.misordered;
  return out;
}

// The world as one job reads it: one range, the whole export order.
World oneJob(const World& w) {
  World one = w;
  one.ranges.assign(1, {});
  size_t before = 0;
  for (size_t r = 0; r < w.ranges.size(); ++r) {
    if (w.streamError && w.streamError->first == r)
      one.streamError = {0, before + w.streamError->second};
    one.ranges[0].insert(one.ranges[0].end(), w.ranges[r].begin(), w.ranges[r].end());
    before += w.ranges[r].size();
  }
  return one;
}

bool isFailureLine(const std::string& line) {
  for (const char* f :
       {"Cannot write [", "not a safe file name", "already exist with ", "not valid base64",
        "cannot tell whether", "content not read", "is not a regular file", "cannot be compared"}) {
    if (line.find(f) != std::string::npos) return true;
  }
  return false;
}

// Checks the invariants of seed `seed`; returns a digest of its outcome.
uint64_t checkSeed(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (SIMULATION_SEED=" + std::to_string(seed) +
               " replays it)");
  World w = makeWorld(seed);
  auto watched = [&](const World& world, size_t readers,
                     const std::map<std::string, std::string>* left = nullptr) {
    auto run = std::async(std::launch::async, [&] { return runWorld(world, readers, left); });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Standard error is being captured: the verdict goes to standard output.
      std::printf("simulation seed %llu hangs with %zu readers (SIMULATION_SEED=%llu replays it)\n",
                  static_cast<unsigned long long>(seed), readers,
                  static_cast<unsigned long long>(seed));
      std::fflush(stdout);
      std::_Exit(1);  // its threads are stuck: nothing else can end
    }
    return run.get();
  };
  Outcome many = watched(w, w.jobs);
  Outcome one = watched(oneJob(w), 1);
  Outcome again = watched(w, w.jobs, &many.files);  // the operator's rerun
  bool deterministic = !w.refusedOpens && !w.streamError && w.takenAtPublish.empty();
  if (deterministic) {
    EXPECT_EQ(many.lines, one.lines) << w.jobs << " jobs against one";
  } else if (w.streamError) {
    // The error ends the stream, after a part of the export order, whatever the jobs.
    EXPECT_EQ(many.error.text(), "server closed the connection unexpectedly");
    EXPECT_EQ(one.error.text(), "server closed the connection unexpectedly");
  }
  // The rerun rewrites nothing, and gives no name that is there a file again.
  for (const auto& [name, data] : many.files) {
    EXPECT_EQ(again.files.count(name) ? again.files.at(name) : "(gone)", data)
        << name << " changed in the rerun";
  }
  for (const std::string& l : again.lines) {
    size_t at = l.find(" len= ");
    if (at != std::string::npos && l.rfind("attachment/s/", 0) == 0) {
      EXPECT_EQ(many.files.count(l.substr(13, at - 13)), 0u) << "written again: " << l;
    }
  }
  if (deterministic) {
    EXPECT_EQ(again.counts.written, 0) << "a rerun of a complete export wrote more";
    EXPECT_EQ(again.counts.records, many.counts.records);
  }
  const World inOrder = oneJob(w);
  const std::vector<Record>& order = inOrder.ranges[0];
  for (const Outcome* o : {&many, &one, &again}) {
    // A file there is taken for a record's only when it has the record's size (or, by the quick
    // check, one that its stored length and first bytes allow: they leave the padding open), and
    // under --verify its bytes. Files are never rewritten: the one there at the end was judged.
    for (const std::string& l : o->lines) {
      if (l.find("already exist. skipping.") == std::string::npos) continue;
      size_t counter = std::strtoull(l.c_str(), nullptr, 10);
      if (counter == 0 || counter > order.size()) continue;
      const Record& r = order[counter - 1];
      auto there = o->files.find(r.id + ".bin");
      if (!r.text || r.text->empty() || r.text->front() == '!' || there == o->files.end()) {
        continue;
      }
      uint64_t size = there->second.size();
      SizeBounds b = base64SizeBounds(r.text->size(), r.text->substr(0, kHeadBytes));
      if (w.verify) {
        EXPECT_TRUE(there->second == r.bytes) << "taken as the same: " << l;
      } else if (b.kind == SizeBounds::kRange) {
        EXPECT_TRUE(size >= b.lo && size <= b.hi) << "taken as the record's: " << l;
      } else {
        EXPECT_EQ(size, r.bytes.size()) << "taken as the record's: " << l;
      }
    }
    const ExportCounts& c = o->counts;
    EXPECT_EQ(c.records, o->decided);
    EXPECT_EQ(c.records, c.written + c.existing + c.empty + c.notExported);
    int64_t failures = 0;
    for (const std::string& line : o->lines) failures += isFailureLine(line);
    EXPECT_EQ(failures, c.notExported) << "a failure without its line, or a line too many";
    EXPECT_EQ(o->misordered, std::vector<std::string>{});
    EXPECT_EQ(o->temporariesLeft, std::vector<std::string>{});
    // Every file there is what was there, or all the bytes of a record of its name: never a
    // part, never another name's.
    std::map<std::string, std::set<std::string>> allowed;
    for (const auto& [name, data] : w.existing) allowed[name].insert(data);
    for (const auto& range : w.ranges) {
      for (const Record& r : range) {
        if (r.text && !r.text->empty() && r.text->front() != '!') {
          allowed[r.id + ".bin"].insert(r.bytes);
        }
      }
    }
    for (const auto& [name, data] : o->files) {
      if (w.takenAtPublish.count(name) && !w.existing.count(name)) continue;  // another's file
      EXPECT_TRUE(allowed[name].count(data) > 0)
          << name << " holds " << data.size() << " bytes that are no record's";
    }
    // And every name whose file was written without a failure is there.
    for (const std::string& l : o->lines) {
      size_t at = l.find(" len= ");
      if (at == std::string::npos || l.rfind("attachment/s/", 0) != 0) continue;
      std::string name = l.substr(13, at - 13);
      bool failed = std::any_of(o->lines.begin(), o->lines.end(), [&](const std::string& f) {
        return f.rfind("Cannot write [attachment/s/" + name + "]: ", 0) == 0;
      });
      EXPECT_TRUE(o->files.count(name) || w.takenAtPublish.count(name) || failed)
          << name << " was written but is not there\n"
          << testing::PrintToString(o->lines);
    }
  }
  uint64_t digest = 1469598103934665603u;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) digest = (digest ^ c) * 1099511628211u;
    digest = (digest ^ 0xff) * 1099511628211u;
  };
  for (const std::string& l : one.lines) mix(l);
  for (const auto& [name, data] : one.files) mix(name), mix(data);
  return digest;
}

// What a replayed seed chose, for the one who reads why it failed.
std::string describe(const World& w) {
  std::ostringstream o;
  o << w.ranges.size() << " ranges of";
  for (const auto& r : w.ranges) o << " " << r.size();
  o << " rows, " << w.jobs << " jobs, limit " << w.limit << ", buffer " << w.bufferBytes;
  if (w.refusedOpens) o << ", refused opens";
  if (w.verify) o << ", --verify";
  if (w.oldBatches) o << ", batches old at once";
  if (w.streamError) o << ", stream error in range " << w.streamError->first;
  o << ", pieces of " << w.piece;
  o << ", " << w.existing.size() << " files and " << w.existingDirs.size() << " folders there";
  if (!w.otherSameLength.empty()) o << " (" << w.otherSameLength.size() << " of a record's length)";
  return o.str();
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(PipelineSimulation, SeededWorldsKeepEveryInvariant) {
  if (std::getenv("SIMULATION_SEED")) {
    uint64_t seed = envNumber("SIMULATION_SEED", 0);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed),
                describe(makeWorld(seed)).c_str());
    std::fflush(stdout);
    uint64_t digest = checkSeed(seed);
    std::printf("seed %llu: digest %016llx\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(digest));
    return;
  }
  uint64_t seeds = envNumber("SIMULATION_SEEDS", 2000);
  // Shard K of N runs the seeds that leave K when divided by N, so that ctest spreads them.
  uint64_t shards = std::max<uint64_t>(envNumber("SIMULATION_SHARDS", 1), 1);
  uint64_t shard = envNumber("SIMULATION_SHARD", 0) % shards;
  uint64_t ran = 0;
  for (uint64_t seed = 1; seed <= seeds && !HasFailure(); ++seed) {
    if (seed % shards != shard) continue;
    checkSeed(seed);
    ++ran;
  }
  std::printf("%llu seeds\n", static_cast<unsigned long long>(ran));
}

}  // namespace
