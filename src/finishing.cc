/*
 * Queues schemas whose folders are still closing, oldest first. add() starts the close, whose
 * callback writes the last lines and then marks the schema ended; the deciding thread takes
 * schemas from the front, waits for that mark and only then reads their counts. The deque belongs
 * to the deciding thread alone, so the mutex covers just the marks.
 */
#include "finishing.h"

#include <algorithm>

#include "names.h"

struct FinishingSchemas::Schema {
  std::string name, key;
  std::unique_ptr<ExportFolder> folder;
  std::unique_ptr<RecordDecider> decider;
  bool complete = false, endLine = false;
  LogSlot lines;       // where its last lines go
  bool ended = false;  // its files are done with and its lines filled in
};

bool FinishingSchemas::endedLocked(const Schema& s) const { return s.ended; }

FinishingSchemas::~FinishingSchemas() {
  // The close callbacks hold `this` and a raw Schema pointer, so neither may go before they have
  // run.
  ExportCounts ignored;
  waitAll(&ignored);
}

void FinishingSchemas::add(const std::string& schema, std::unique_ptr<ExportFolder> folder,
                           std::unique_ptr<RecordDecider> decider, bool complete, bool endLine) {
  auto s = std::make_shared<Schema>();  // its slot: after every line so far
  s->name = schema;
  s->key = nameKey(schema, hostPlatform() == Platform::kWindows);
  s->folder = std::move(folder);
  s->decider = std::move(decider);
  s->complete = complete;
  s->endLine = endLine;
  schemas_.push_back(s);
  Schema* raw = s.get();
  raw->folder->close([this, raw](const std::vector<Unpublished>& failed) {
    raw->lines.fill([&] {
      raw->decider->end(failed);
      if (raw->endLine) logf("Export attachment [%s] terminato", {raw->name});
    });
    setEnded(raw);
  });
}

size_t FinishingSchemas::mostFinishing(size_t openLimit) {
  // A limit of 14 gives 3; one of 3 gives 0, raised to 1, without which before() would pop an
  // empty queue.
  return std::clamp<size_t>(openLimit / 4, 1, kMost);
}

void FinishingSchemas::endOldest(ExportCounts* counts) {
  std::shared_ptr<Schema> s = schemas_.front();
  schemas_.pop_front();
  {
    MutexLock lock(mu_);
    if (!endedLocked(*s)) {
      // setEnded() needs mu_, so it is released here; the wait below checks the mark again.
      lock.unlock();
      threads_.hurry();
      if (waitHook) waitHook();
      lock.lock();
    }
    ended_.wait(mu_, [&]() REQUIRES(mu_) { return endedLocked(*s); });
  }
  if (s->complete) s->folder->removeStaleTemporaries();
  *counts += s->decider->counts();
}

void FinishingSchemas::before(const std::string& schema, ExportCounts* counts) {
  std::string key = nameKey(schema, hostPlatform() == Platform::kWindows);
  size_t last = 0;  // the schemas up to a folder of that name end first
  for (size_t i = 0; i < schemas_.size(); ++i) {
    // The last match counts: with keys a, b, a, c and a new a, the first three end, b included.
    if (schemas_[i]->key == key) last = i + 1;
  }
  while (last > 0) {
    endOldest(counts);
    --last;
  }
  while (schemas_.size() >= most_) endOldest(counts);
  // Those ended meanwhile let their folders go.
  while (!schemas_.empty()) {
    {
      MutexLock lock(mu_);
      if (!endedLocked(*schemas_.front())) break;
    }
    endOldest(counts);
  }
}

bool FinishingSchemas::endOne(ExportCounts* counts) {
  if (schemas_.empty()) return false;
  endOldest(counts);
  return true;
}

void FinishingSchemas::waitAll(ExportCounts* counts) {
  while (!schemas_.empty()) endOldest(counts);
}

void FinishingSchemas::waitEnded() {
  threads_.hurry();
  MutexLock lock(mu_);
  for (auto& s : schemas_) ended_.wait(mu_, [&]() REQUIRES(mu_) { return endedLocked(*s); });
}

void FinishingSchemas::setEnded(Schema* s) {
  // Notifies under the lock, since a waiter that sees the mark may free `s` and, in the
  // destructor, ended_.
  MutexLock lock(mu_);
  s->ended = true;
  ended_.notifyAll();
}
