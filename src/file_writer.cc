#include "file_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "names.h"
#include "worker.h"

namespace {

// Names as the file system takes them: two that differ only in case are one on Windows.
std::string key(const std::string& name) { return nameKey(name, hostPlatform()); }

// Creating a file is the costliest step of a small one, and the system does it in parallel.
size_t threadCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores / 2, 2, 8);
}

// Names are made one at a time under the folder's lock whatever the threads: two keep it busy,
// more only spin on it.
constexpr size_t kPublishers = 2;

// The names a run created in a folder that held nothing when it was opened. A name it has never
// seen cannot be in the folder (unless another program put it there meanwhile, which publishing
// without replacing then finds), so it needs no look-up: in a large folder, look-ups contend with
// the creation of names for the folder's lock. Its size is fixed: more names only make it answer
// "maybe" more often, and a "maybe" is asked of the file system.
class NameFilter {
 public:
  void add(const std::string& k) {
    for (size_t bit : bits(k)) words_[bit / 64].fetch_or(uint64_t{1} << (bit % 64));
  }
  bool mayHold(const std::string& k) const {
    for (size_t bit : bits(k)) {
      if ((words_[bit / 64].load() & (uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kBits = size_t{1} << 23;  // 1 MiB: a few percent of "maybe" at 10^6
  static constexpr size_t kHashes = 4;
  std::array<size_t, kHashes> bits(const std::string& k) const {
    uint64_t h = std::hash<std::string>{}(k);
    uint64_t g = (h ^ (h >> 31)) * 0x9e3779b97f4a7c15u | 1;  // a second hash, odd
    std::array<size_t, kHashes> out;
    for (size_t i = 0; i < kHashes; ++i) out[i] = static_cast<size_t>((h + i * g) % kBits);
    return out;
  }
  std::vector<std::atomic<uint64_t>> words_ = std::vector<std::atomic<uint64_t>>(kBits / 64);
};

}  // namespace

// A file written ahead, shared with the barrier that may be making it durable meanwhile.
struct AheadFile::State {
  ExportFolder::Impl* m = nullptr;  // null once adopted
  TempFile temp;
  bool inBarrier = false;  // its handle is in use by an early barrier
  bool dropLater = false;  // let go during that barrier: the barrier removes it
  bool gone = false;       // removed
};

struct ExportFolder::Impl {
  struct File {
    TempFile temp;
    std::string name, tag;
    std::string error;  // why it cannot be published
    uint64_t seq = 0;   // its creation, to tell it from a later file of the same name
  };
  // A name under way: the size its file will have, and which creation it is.
  struct Live {
    int64_t size = 0;
    uint64_t seq = 0;
    uint64_t hash = 0;
  };
  struct Batch {
    std::vector<File> files;
    size_t bytes = 0;
  };
  // A writing thread and the file it writes; the file is used on that thread only.
  struct Lane {
    File cur;
    bool writing = false;
    std::unique_ptr<Worker> thread;
  };

  explicit Impl(FileSystem& f) : fs(f) {}

  FileSystem& fs;
  std::unique_ptr<Folder> folder;
  size_t openLimit = 0, batchLimit = 0;

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  Batch current;                               // being gathered
  std::vector<std::shared_ptr<Batch>> sealed;  // waiting for the next barrier
  bool syncQueued = false;                     // a barrier is asked for that has not begun
  // Files written ahead and ended, not yet covered by an early barrier.
  std::vector<std::shared_ptr<AheadFile::State>> aheadEnded;
  uint64_t aheadEndedBytes = 0;
  bool aheadSyncQueued = false;
  size_t open = 0;                             // temporaries open, in any stage
  size_t waitingForRoom = 0;                   // writing threads waiting for open slots
  size_t batchesInFlight = 0;                  // handed over, not yet published
  std::unordered_map<std::string, Live> live;  // names not yet published
  std::vector<Unpublished> failures;
  std::atomic<uint64_t> publishedFiles{0}, publishedBytes{0};
  std::unique_ptr<NameFilter> made;  // when the folder held nothing at first

  // Declared last: destroyed first, so that no thread runs on the state above once it goes.
  std::vector<std::unique_ptr<Worker>> publishers;
  std::unique_ptr<Worker> syncer;
  std::vector<Lane> lanes;
  size_t lane = 0;         // of the file being written, on the caller's side
  int64_t callerSize = 0;  // bytes given to the current file, on the caller's side
  std::string callerName;
  uint64_t callerSeq = 0;
  // The names of the latest files created, on the caller's side, to tell whether a probe is
  // still true: a name created after it was probed must be asked again.
  std::atomic<uint64_t> created{0};
  std::deque<std::pair<uint64_t, std::string>> recent;
  std::unordered_map<std::string, uint64_t> recentSeq;  // name: its latest creation
  static constexpr size_t kRecent = 8192;               // more than the records in flight

  void start() {
    size_t n = threadCount();
    syncer = std::make_unique<Worker>(SIZE_MAX, SIZE_MAX);
    for (size_t i = 0; i < kPublishers; ++i) {
      publishers.push_back(std::make_unique<Worker>(SIZE_MAX, SIZE_MAX));
    }
    lanes.resize(n);
    for (Lane& l : lanes) l.thread = std::make_unique<Worker>(1u << 20, 1024);
    openLimit = std::max(fs.openLimit(), 2 * n);
    batchLimit = std::min(kBatchFiles, std::max<size_t>(1, openLimit / 2));
  }

  // Hands the batch being gathered over to be made durable and published. Called with mu held.
  void sealLocked() {
    if (current.files.empty()) return;
    sealed.push_back(std::make_shared<Batch>(std::move(current)));
    current = Batch{};
    ++batchesInFlight;
    if (!syncQueued) {
      syncQueued = true;
      syncer->submit([this] { makeDurable(); }, 0);
    }
  }

  // On the syncing thread: one barrier for every batch sealed by now, then their files go to the
  // publishers. When barriers are slower than the writing, the batches sealed meanwhile share the
  // next one, so the disk, not the number of barriers, sets the pace.
  void makeDurable() {
    std::vector<std::shared_ptr<Batch>> batches;
    {
      std::lock_guard<std::mutex> lock(mu);
      batches.swap(sealed);
      syncQueued = false;
    }
    std::vector<TempFile*> temps;
    for (auto& b : batches) {
      for (File& f : b->files) temps.push_back(&f.temp);
    }
    std::vector<std::string> errors(temps.size());
    folder->barrier(temps, &errors);
    size_t at = 0;
    for (auto& b : batches) {
      for (File& f : b->files) {
        if (f.error.empty()) f.error = errors[at];
        ++at;
      }
      handToPublishers(b);
    }
  }

  // On the syncing thread: an early barrier over files written ahead, so that the disk writes
  // them while their records wait, and the barrier of their batch finds little left to do.
  // Errors are left for that barrier to report.
  void syncAhead() {
    std::vector<std::shared_ptr<AheadFile::State>> states;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& st : aheadEnded) {
        // An adopted file may already be published and closed; a removed one is gone.
        if (st->m == nullptr || st->gone) continue;
        st->inBarrier = true;
        states.push_back(st);
      }
      aheadEnded.clear();
      aheadEndedBytes = 0;
      aheadSyncQueued = false;
    }
    if (states.empty()) return;
    std::vector<TempFile*> temps;
    for (auto& st : states) temps.push_back(&st->temp);
    std::vector<std::string> errors(temps.size());
    folder->barrier(temps, &errors);
    std::vector<std::shared_ptr<AheadFile::State>> drops;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& st : states) {
        st->inBarrier = false;
        if (st->dropLater) drops.push_back(st);
      }
    }
    for (auto& st : drops) release(st->temp);
  }

  void handToPublishers(const std::shared_ptr<Batch>& batch) {
    size_t parts = std::min(publishers.size(), batch->files.size());
    auto left = std::make_shared<std::atomic<size_t>>(parts);
    for (size_t p = 0; p < parts; ++p) {
      publishers[p]->submit(
          [this, batch, left, p, parts] {
            publishPart(*batch, p, parts);
            if (--*left == 0) finishBatch(*batch);
          },
          0);
    }
  }

  // On a publishing thread: every `parts`-th file of the batch from `first`.
  void publishPart(Batch& batch, size_t first, size_t parts) {
    std::vector<Unpublished> failed;
    uint64_t files = 0, bytes = 0;
    for (size_t i = first; i < batch.files.size(); i += parts) {
      File& f = batch.files[i];
      if (f.error.empty()) {
        std::string why;
        Published p = folder->publish(f.temp, f.name, &why);
        if (p == Published::kDone) {
          ++files;
          bytes += f.temp.bytes;
        } else {
          failed.push_back(Unpublished{f.tag, f.name, p == Published::kTaken, why});
        }
      } else {
        failed.push_back(Unpublished{f.tag, f.name, false, f.error});
      }
      folder->drop(f.temp);
    }
    publishedFiles += files;
    publishedBytes += bytes;
    std::lock_guard<std::mutex> lock(mu);
    for (Unpublished& u : failed) failures.push_back(std::move(u));
  }

  // Once every file of the batch is published, its names are let go. They are made durable by
  // the barrier of the next batch (a sync of the file system covers them) or by publishAll().
  void finishBatch(Batch& batch) {
    std::lock_guard<std::mutex> lock(mu);
    for (File& f : batch.files) forgetLocked(key(f.name), f.seq);
    open -= batch.files.size();
    --batchesInFlight;
    changed.notify_all();
  }

  // Waits for room to open one more temporary, and takes it.
  void takeRoom() {
    std::unique_lock<std::mutex> lock(mu);
    while (open >= openLimit) {
      ++waitingForRoom;
      // Room comes back when a batch is published; with none under way, the one gathered goes.
      if (batchesInFlight == 0) sealLocked();
      changed.wait(lock);
      --waitingForRoom;
    }
    ++open;
  }

  // Drops a file that never joined a batch and gives its room back; a failed one (`error` set)
  // is reported.
  void letGo(File& f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      forgetLocked(key(f.name), f.seq);
      if (!f.error.empty()) failures.push_back(Unpublished{f.tag, f.name, false, f.error});
    }
    release(f.temp);
  }

  // The system allows at most `most` open files, as far as can be told. Called with mu held.
  void lowerLimitLocked(size_t most) {
    openLimit = std::max<size_t>(2, std::min(openLimit, most));
    batchLimit = std::max<size_t>(1, openLimit / 2);
  }

  // The steps of one file, on its writing thread.
  void doCreate(Lane& l, std::string name, std::string tag, uint64_t seq) {
    l.cur = File{TempFile{}, std::move(name), std::move(tag), "", seq};
    l.writing = true;
    takeRoom();
    bool outOfHandles = false;
    Status s = folder->createTemp(&l.cur.temp, &outOfHandles);
    for (int attempt = 0; !s.ok() && outOfHandles && attempt < 3; ++attempt) {
      // The system allows fewer open files than we thought: keep below what is open now,
      // publish everything handed over, and try again.
      std::unique_lock<std::mutex> lock(mu);
      lowerLimitLocked(open - 1);
      sealLocked();
      changed.wait(lock, [&] { return batchesInFlight == 0; });
      lock.unlock();
      s = folder->createTemp(&l.cur.temp, &outOfHandles);
    }
    if (!s.ok()) l.cur.error = s.text();
  }

  void doWrite(Lane& l, const std::string& bytes) {
    if (!l.writing || !l.cur.error.empty()) return;
    Status s = folder->write(l.cur.temp, bytes.data(), bytes.size());
    if (!s.ok()) l.cur.error = s.text();
  }

  void doFinish(Lane& l) {
    if (!l.writing) return;
    l.writing = false;
    if (l.cur.error.empty()) {
      Status s = folder->startWriteBack(l.cur.temp);
      if (!s.ok()) l.cur.error = s.text();
    }
    if (!l.cur.error.empty()) {
      letGo(l.cur);
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    joinLocked(std::move(l.cur));
  }

  // A whole file joins the batch being gathered. Called with mu held.
  void joinLocked(File f) {
    current.bytes += f.temp.bytes;
    current.files.push_back(std::move(f));
    if (current.files.size() >= batchLimit || current.bytes >= kBatchBytes ||
        (waitingForRoom > 0 && batchesInFlight == 0)) {
      sealLocked();
    }
  }

  // The name `k` of creation `seq` is no longer under way, unless a later file of that name is.
  // Called with mu held.
  void forgetLocked(const std::string& k, uint64_t seq) {
    auto it = live.find(k);
    if (it != live.end() && it->second.seq == seq) live.erase(it);
  }

  // On the caller's side: `name` is under way from now on, as a file of `size` bytes so far.
  // Returns the number of its creation.
  uint64_t makeLive(const std::string& name, int64_t size, uint64_t hash) {
    uint64_t seq = created + 1;      // only this thread counts creations
    if (made) made->add(key(name));  // before it can be seen under way or in the folder
    {
      std::lock_guard<std::mutex> lock(mu);
      live[key(name)] = Live{size, seq, hash};
    }
    // Counted once the name is live, so that a probe that does not see it counted sees it live.
    noteCreated(key(name));
    return seq;
  }

  // What the folder holds under `name`, asked of the file system unless it cannot be there.
  Status ask(const std::string& name, Entry* entry) {
    if (made && !made->mayHold(key(name))) {
      *entry = Entry{};
      return Status();
    }
    return folder->lookUp(name, entry);
  }

  // On the caller's side, once `k` is live: one more file created, for the probes.
  void noteCreated(const std::string& k) {
    uint64_t seq = ++created;
    recent.emplace_back(seq, k);
    recentSeq[k] = seq;
    if (recent.size() > kRecent) {
      auto& [oldSeq, oldName] = recent.front();
      auto it = recentSeq.find(oldName);
      if (it != recentSeq.end() && it->second == oldSeq) recentSeq.erase(it);
      recent.pop_front();
    }
  }

  // Gives back the room of a temporary that never joined a batch, and removes it.
  void release(TempFile& temp) {
    folder->drop(temp);
    std::lock_guard<std::mutex> lock(mu);
    --open;
    changed.notify_all();
  }

  void doDiscard(Lane& l) {
    if (!l.writing) return;
    l.writing = false;
    l.cur.error.clear();  // dropped on purpose: nothing to report
    letGo(l.cur);
  }

  void takeFailures(std::vector<Unpublished>* failed) {
    std::lock_guard<std::mutex> lock(mu);
    for (Unpublished& u : failures) failed->push_back(std::move(u));
    failures.clear();
  }

  void waitAll() {
    for (Lane& l : lanes) l.thread->drain();
    std::unique_lock<std::mutex> lock(mu);
    bool any = !current.files.empty() || batchesInFlight > 0;
    sealLocked();
    changed.wait(lock, [&] { return batchesInFlight == 0; });
    lock.unlock();
    if (any) folder->syncNames();
  }
};

ExportFolder::ExportFolder(FileSystem& fs) : impl_(std::make_unique<Impl>(fs)) {}

ExportFolder::~ExportFolder() {
  Impl& m = *impl_;
  if (!m.folder) return;
  discard();
  for (Impl::Lane& l : m.lanes) l.thread->drain();
  {
    // What was never handed over is not published.
    std::unique_lock<std::mutex> lock(m.mu);
    for (Impl::File& f : m.current.files) m.folder->drop(f.temp);
    m.current = Impl::Batch{};
    m.changed.wait(lock, [&] { return m.batchesInFlight == 0; });
  }
}

Status ExportFolder::open(const std::string& path) {
  Impl& m = *impl_;
  Status s = m.fs.openFolder(path, &m.folder);
  if (!s.ok()) return s;
  m.start();
  bool any = true;
  if (m.folder->holdsEntries(&any).ok() && !any) m.made = std::make_unique<NameFilter>();
  return Status();
}

void ExportFolder::probe(const std::string& name, Probe* p) {
  Impl& m = *impl_;
  *p = Probe{};
  p->done = true;
  p->seq = m.created.load();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    p->again = m.live.count(key(name)) > 0;
  }
  if (!p->again) p->status = m.ask(name, &p->entry);
}

Status ExportFolder::lookUp(const std::string& name, Entry* entry, const Probe* p) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.live.find(key(name));
    if (it != m.live.end()) {
      *entry = Entry{Entry::kFile, static_cast<uint64_t>(it->second.size), true, it->second.hash};
      return Status();
    }
  }
  if (p != nullptr && p->done && !p->again) {
    uint64_t since = m.created - p->seq;
    auto it = m.recentSeq.find(key(name));
    bool createdSince = since > m.recent.size() || (it != m.recentSeq.end() && it->second > p->seq);
    if (!createdSince) {
      *entry = p->entry;
      return p->status;
    }
  }
  return m.ask(name, entry);
}

void ExportFolder::create(const std::string& name, std::string tag) {
  Impl& m = *impl_;
  uint64_t seq = m.makeLive(name, 0, 0);
  m.callerName = key(name);
  m.callerSeq = seq;
  m.callerSize = 0;
  m.lane = (m.lane + 1) % m.lanes.size();
  Impl::Lane& l = m.lanes[m.lane];
  l.thread->submit(
      [&m, &l, name, t = std::move(tag), seq]() mutable { m.doCreate(l, name, std::move(t), seq); },
      0);
}

void ExportFolder::write(const void* data, size_t n) {
  Impl& m = *impl_;
  Impl::Lane& l = m.lanes[m.lane];
  m.callerSize += static_cast<int64_t>(n);
  auto bytes = std::make_shared<std::string>(static_cast<const char*>(data), n);
  l.thread->submit([&m, &l, bytes] { m.doWrite(l, *bytes); }, n);
}

void ExportFolder::finish(uint64_t hash) {
  Impl& m = *impl_;
  {
    // A later record of the same name sees this file as it will be.
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.live.find(m.callerName);
    if (it != m.live.end() && it->second.seq == m.callerSeq) {
      it->second.size = m.callerSize;
      it->second.hash = hash;
    }
  }
  Impl::Lane& l = m.lanes[m.lane];
  l.thread->submit([&m, &l] { m.doFinish(l); }, 0);
}

void ExportFolder::discard() {
  Impl& m = *impl_;
  if (m.lanes.empty()) return;
  {
    // The name is free for the next record at once, as if the file had never been started.
    std::lock_guard<std::mutex> lock(m.mu);
    m.forgetLocked(m.callerName, m.callerSeq);
  }
  Impl::Lane& l = m.lanes[m.lane];
  l.thread->submit([&m, &l] { m.doDiscard(l); }, 0);
}

AheadFile::~AheadFile() {
  ExportFolder::Impl* m = s_ ? s_->m : nullptr;
  if (m == nullptr) return;  // adopted, or never opened
  {
    std::lock_guard<std::mutex> lock(m->mu);
    if (s_->inBarrier) {
      s_->dropLater = true;
      return;
    }
    s_->gone = true;
  }
  m->release(s_->temp);
}

Status AheadFile::write(const void* data, size_t n) {
  return s_->m->folder->write(s_->temp, data, n);
}

Status AheadFile::end() {
  ExportFolder::Impl& m = *s_->m;
  Status s = m.folder->startWriteBack(s_->temp);
  if (!s.ok()) return s;
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.aheadEnded.size() >= 2 * kBatchFiles) {
    // Small files rarely add up to an early barrier: keep only those still waiting for one.
    auto done = [](const std::shared_ptr<State>& st) { return st->m == nullptr || st->gone; };
    m.aheadEnded.erase(std::remove_if(m.aheadEnded.begin(), m.aheadEnded.end(), done),
                       m.aheadEnded.end());
  }
  m.aheadEnded.push_back(s_);
  m.aheadEndedBytes += s_->temp.bytes;
  if (m.aheadEndedBytes >= kAheadSyncBytes && !m.aheadSyncQueued) {
    m.aheadSyncQueued = true;
    m.syncer->submit([&m] { m.syncAhead(); }, 0);
  }
  return Status();
}

std::unique_ptr<AheadFile> ExportFolder::startAhead(size_t reserve) {
  Impl& m = *impl_;
  if (!m.folder) return nullptr;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.open + reserve >= m.openLimit) return nullptr;
    ++m.open;
  }
  std::unique_ptr<AheadFile> f(new AheadFile);
  f->s_ = std::make_shared<AheadFile::State>();
  bool outOfHandles = false;
  if (!m.folder->createTemp(&f->s_->temp, &outOfHandles).ok()) {
    // The record writes it the usual way, which reports what fails.
    std::lock_guard<std::mutex> lock(m.mu);
    --m.open;
    if (outOfHandles) m.lowerLimitLocked(m.open);
    m.changed.notify_all();
    return nullptr;
  }
  f->s_->m = &m;
  return f;
}

size_t ExportFolder::openLimit() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->openLimit;
}

void ExportFolder::adopt(std::unique_ptr<AheadFile> file, const std::string& name, std::string tag,
                         uint64_t hash) {
  Impl& m = *impl_;
  uint64_t seq = m.makeLive(name, static_cast<int64_t>(file->s_->temp.bytes), hash);
  std::lock_guard<std::mutex> lock(m.mu);
  file->s_->m = nullptr;  // the batch owns the temporary now
  m.joinLocked(Impl::File{file->s_->temp, name, std::move(tag), "", seq});
}

void ExportFolder::publish(std::vector<Unpublished>* failed) { impl_->takeFailures(failed); }

void ExportFolder::publishAll(std::vector<Unpublished>* failed) {
  impl_->waitAll();
  impl_->takeFailures(failed);
}

void ExportFolder::removeStaleTemporaries() {
  Impl& m = *impl_;
  std::vector<std::string> names;
  if (!m.folder->listTemporaries(&names).ok()) return;
  uint64_t self = m.fs.processId();
  for (const std::string& name : names) {
    uint64_t owner = temporaryOwner(name);
    // Another run may be writing in this folder: only what a finished process left goes.
    if (owner == 0 || owner == self || m.fs.processAlive(owner)) continue;
    m.folder->remove(name);
  }
}

Status ExportFolder::openRead(const std::string& name, std::unique_ptr<FileReader>* reader) {
  return impl_->folder->openRead(name, reader);
}

bool ExportFolder::heldNothing() const { return impl_->made != nullptr; }

uint64_t contentHash(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
  return h;
}

uint64_t ExportFolder::published() const { return impl_->publishedFiles; }
uint64_t ExportFolder::publishedBytes() const { return impl_->publishedBytes; }

uint64_t temporaryOwner(const std::string& name) {
  std::string_view rest(name);
  std::string_view prefix(kTempPrefix);
  if (rest.substr(0, prefix.size()) != prefix) return 0;
  rest.remove_prefix(prefix.size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return 0;
  uint64_t pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return 0;
    if (i < dash) {
      if (pid > (UINT64_MAX - 9) / 10) return 0;
      pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return pid;
}
