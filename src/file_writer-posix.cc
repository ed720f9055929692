// POSIX file writer: unnamed temporaries (O_TMPFILE) published with linkat where the system has
// them, named temporaries published with link (or rename without replacing) elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "file_writer.h"
#include "names.h"
#include "worker.h"

namespace {

bool g_forceNamed = false;

std::string reason() { return std::strerror(errno); }

// Named temporaries still on disk, so that a terminating signal can remove them. Only
// async-signal-safe work happens in the handler.
struct TempSlot {
  std::atomic<int> used{0};  // lock-free, so the handler may read it
  int dirfd = -1;
  char name[64] = {};
};
TempSlot g_slots[5 * kBatchFiles + 2];  // the batch being written and those being published

// Set by the handler; creations already under way are waited for, new ones are refused, so no
// temporary appears after the handler has looked.
std::atomic<bool> g_dying{false};
std::atomic<int> g_creating{0};

extern "C" void removeTempsAndDie(int sig) {
  g_dying = true;
  for (int i = 0; i < 2000 && g_creating.load() > 0; ++i) {
    struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  for (TempSlot& s : g_slots) {
    if (s.used == 1) unlinkat(s.dirfd, s.name, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = removeTempsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  });
}

// Slot states: 0 free, 2 being filled, 1 in use (the handler looks at those only).
int claimSlot(int dirfd, const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    TempSlot& s = g_slots[i];
    int expected = 0;
    if (s.used.compare_exchange_strong(expected, 2)) {
      s.dirfd = dirfd;
      std::snprintf(s.name, sizeof s.name, "%s", name.c_str());
      s.used = 1;
      return i;
    }
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) g_slots[slot].used = 0;
}

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Status::Error(reason());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status();
}

void syncDir(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

struct ExportFolder::Impl {
  struct File {
    std::string name, tag;
    std::string temp;  // empty for an unnamed temporary
    int slot = -1;
    int fd = -1;
    size_t bytes = 0;
  };

  int dirfd = -1;
  bool emptyPathWorks = true;
  std::atomic<bool> unnamedOk{true};
  std::atomic<unsigned> counter{0};
  std::mutex pendMu;  // guards the batch being gathered:
  std::vector<File> pending;
  size_t pendingBytes = 0;
  std::atomic<bool> listed{false};
  bool listWaited = false;  // on the side of taken()
  size_t batchFiles = kBatchFiles;

  std::mutex mu;                                 // guards what the publishing thread shares:
  std::unordered_set<std::string> pendingNames;  // not yet published, in any batch
  // What the folder held when it was opened, and what was published since: one listing is far
  // cheaper than a look-up per record. A name taken behind our back still fails to publish.
  std::unordered_set<std::string> existing;
  std::vector<Unpublished> failures;

  // A batch is made durable on one thread and published on another, while the caller writes the
  // next one: the three steps cost about the same, so each gets a core. The caller never looks
  // names up in the folder, so it does not contend with the publishing for it.
  Worker linker{SIZE_MAX, 1};
  Worker syncer{SIZE_MAX, 1};  // feeds the linker
  // Files are created and written on threads of their own too, taking turns, so that decoding
  // the next record overlaps with it: creating a file costs more than anything else done for it.
  // Last, so that they finish first: they feed the syncer.
  struct Lane {
    File cur;  // the file being written, and the state below: used on the lane's thread only
    bool writing = false;
    std::string curError;
    Worker thread{1u << 20, 1024};
  };
  Lane lanes[2];
  size_t lane = 0;  // of the file being written, on the caller's side

  void drop(File& f) {
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
    if (!f.temp.empty()) unlinkat(dirfd, f.temp.c_str(), 0);
    releaseSlot(f.slot);
    f.slot = -1;
  }

  void list() {
    int fd = dup(dirfd);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
      if (fd >= 0) close(fd);
      return;
    }
    std::unordered_set<std::string> names;
    errno = 0;
    while (dirent* e = readdir(d)) names.emplace(e->d_name);
    bool complete = errno == 0;
    closedir(d);
    if (!complete) return;
    std::lock_guard<std::mutex> lock(mu);
    existing.merge(names);
    listed = true;
  }

  // Publishes `f` under its name; false with `why` set when it could not be.
  bool link(File& f, bool* taken, std::string* why) {
    *taken = false;
    int rc;
    if (f.temp.empty()) {
      // Linking the descriptor itself is the cheapest, but needs a privilege; the /proc path
      // works for everyone.
      rc = -1;
      if (emptyPathWorks) {
        rc = linkat(f.fd, "", dirfd, f.name.c_str(), AT_EMPTY_PATH);
        if (rc != 0 && errno != EEXIST) emptyPathWorks = false;
      }
      if (!emptyPathWorks) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
        rc = linkat(AT_FDCWD, proc, dirfd, f.name.c_str(), AT_SYMLINK_FOLLOW);
      }
    } else {
      rc = linkat(dirfd, f.temp.c_str(), dirfd, f.name.c_str(), 0);
      if (rc != 0 && errno != EEXIST) {
        // A file system without hard links: rename, but never over an existing file.
        rc = static_cast<int>(syscall(SYS_renameat2, dirfd, f.temp.c_str(), dirfd, f.name.c_str(),
                                      1 /* RENAME_NOREPLACE */));
        if (rc == 0) f.temp.clear();
      }
    }
    if (rc != 0) {
      *taken = errno == EEXIST;
      *why = reason();
      return false;
    }
    return true;
  }

  // The steps of writing one file, on the writing thread. A failure is kept until the file is
  // finished and then reported like a failure to publish.
  void doCreate(Lane& l, const std::string& name, std::string tag) {
    doDiscard(l);
    File& cur = l.cur;
    std::string& curError = l.curError;
    cur = File{name, std::move(tag), "", -1, -1};
    l.writing = true;
    curError.clear();
    if (unnamedOk) {
      cur.fd = openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0777);
      if (cur.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        unnamedOk = false;
      } else if (cur.fd < 0) {
        curError = reason();
        return;
      }
    }
    if (cur.fd < 0) {
      installHandler();
      cur.temp = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
      ++g_creating;
      if (g_dying) {
        --g_creating;
        curError = "interrupted";
        cur.temp.clear();
        return;
      }
      cur.slot = claimSlot(dirfd, cur.temp);
      cur.fd = openat(dirfd, cur.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
      --g_creating;
      if (cur.fd < 0) {
        curError = reason();
        releaseSlot(cur.slot);
        cur.slot = -1;
        cur.temp.clear();
      }
    }
  }

  void doWrite(Lane& l, const std::string& bytes) {
    if (!l.writing || !l.curError.empty()) return;
    Status s = writeAll(l.cur.fd, bytes.data(), bytes.size());
    if (!s.ok()) {
      l.curError = s.text();
      drop(l.cur);
      return;
    }
    l.cur.bytes += bytes.size();
  }

  void doFinish(Lane& l) {
    if (!l.writing) return;
    l.writing = false;
    if (!l.curError.empty()) {
      drop(l.cur);
      std::lock_guard<std::mutex> lock(mu);
      pendingNames.erase(l.cur.name);
      failures.push_back(Unpublished{l.cur.tag, l.cur.name, false, l.curError});
    } else {
      std::lock_guard<std::mutex> lock(pendMu);
      pendingBytes += l.cur.bytes;
      pending.push_back(std::move(l.cur));
      if (pending.size() >= batchFiles || pendingBytes >= kBatchBytes) startPublishing();
    }
    l.cur = File{};
  }

  void doDiscard(Lane& l) {
    if (!l.writing) return;
    l.writing = false;
    drop(l.cur);
    std::lock_guard<std::mutex> lock(mu);
    pendingNames.erase(l.cur.name);
    l.cur = File{};
  }

  // Hands the pending files over to be made durable and published. Called with pendMu held.
  void startPublishing() {
    if (pending.empty()) return;
    auto batch = std::make_shared<std::vector<File>>(std::move(pending));
    pending.clear();
    pendingBytes = 0;
    syncer.submit(
        [this, batch] {
          auto syncError = std::make_shared<std::vector<std::string>>(syncBatch(*batch));
          linker.submit([this, batch, syncError] { linkBatch(*batch, *syncError); }, 0);
        },
        0);
  }

  // Makes the data of `batch` durable; returns the error of each file, empty when none.
  std::vector<std::string> syncBatch(std::vector<File>& batch) {
    std::vector<std::string> syncError(batch.size());
    if (syncfs(dirfd) != 0) {  // then find out which files failed
      for (size_t i = 0; i < batch.size(); ++i) {
        if (fdatasync(batch[i].fd) != 0) syncError[i] = reason();
      }
    }
    return syncError;
  }

  // Publishes the files of a durable batch and makes the folder durable.
  void linkBatch(std::vector<File>& batch, const std::vector<std::string>& syncError) {
    std::vector<Unpublished> failed;
    std::vector<std::string> published;
    for (size_t i = 0; i < batch.size(); ++i) {
      File& f = batch[i];
      bool taken = false;
      std::string why = syncError[i];
      if (why.empty() && link(f, &taken, &why)) {
        published.push_back(f.name);
      } else {
        failed.push_back(Unpublished{f.tag, f.name, taken, why});
      }
      drop(f);
    }
    if (!published.empty()) fsync(dirfd);
    std::lock_guard<std::mutex> lock(mu);
    for (const File& f : batch) pendingNames.erase(f.name);
    for (std::string& name : published) existing.insert(std::move(name));
    for (Unpublished& u : failed) failures.push_back(std::move(u));
  }

  void takeFailures(std::vector<Unpublished>* failed) {
    std::lock_guard<std::mutex> lock(mu);
    for (Unpublished& u : failures) failed->push_back(std::move(u));
    failures.clear();
  }
};

ExportFolder::ExportFolder() : impl_(std::make_unique<Impl>()) {}

ExportFolder::~ExportFolder() {
  discard();
  for (Impl::Lane& l : impl_->lanes) l.thread.drain();
  impl_->syncer.drain();
  impl_->linker.drain();
  for (Impl::File& f : impl_->pending) impl_->drop(f);
  if (impl_->dirfd >= 0) close(impl_->dirfd);
}

void ExportFolder::useNamedTemporaries(bool on) { g_forceNamed = on; }

Status ExportFolder::open(const std::string& path) {
  Impl& m = *impl_;
  std::string folder = path;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string firstError;
  for (size_t at = 0; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0777) == 0) {
      // A new folder must itself survive a power loss for its files to be found.
      size_t slash = part.rfind('/');
      syncDir(slash == std::string::npos ? "" : part.substr(0, slash));
    } else if (errno != EEXIST && firstError.empty()) {
      firstError = reason();
    }
  }
  m.dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m.dirfd < 0) {
    return Status::Error("cannot create folder " + path + ": " +
                         (firstError.empty() ? reason() : firstError));
  }
  m.unnamedOk = !g_forceNamed;
  // The listing goes on while the caller starts its query; taken() waits for it.
  m.linker.submit([&m] { m.list(); }, 0);
  // Up to five batches are open at once: one gathered, and one queued and one worked on by each
  // of the syncing and the publishing thread.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    size_t room = lim.rlim_cur > 256 ? static_cast<size_t>(lim.rlim_cur - 128) / 5 : 16;
    m.batchFiles = std::min(kBatchFiles, room);
  }
  return Status();
}

bool ExportFolder::taken(const std::string& name, std::string* why) {
  Impl& m = *impl_;
  why->clear();
  if (!m.listWaited) {
    m.linker.drain();
    m.listWaited = true;
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.pendingNames.count(name) || m.existing.count(name)) return true;
  }
  if (m.listed) return false;
  struct stat st;
  if (fstatat(m.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  *why = reason();
  return true;
}

Status ExportFolder::create(const std::string& name, std::string tag) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.pendingNames.insert(name);
  }
  m.lane = (m.lane + 1) % std::size(m.lanes);
  Impl::Lane& l = m.lanes[m.lane];
  l.thread.submit(
      [&m, &l, name, t = std::move(tag)]() mutable { m.doCreate(l, name, std::move(t)); }, 0);
  return Status();
}

Status ExportFolder::write(const void* data, size_t n) {
  Impl& m = *impl_;
  Impl::Lane& l = m.lanes[m.lane];
  auto bytes = std::make_shared<std::string>(static_cast<const char*>(data), n);
  l.thread.submit([&m, &l, bytes] { m.doWrite(l, *bytes); }, n);
  return Status();
}

Status ExportFolder::finish() {
  Impl& m = *impl_;
  Impl::Lane& l = m.lanes[m.lane];
  l.thread.submit([&m, &l] { m.doFinish(l); }, 0);
  return Status();
}

void ExportFolder::discard() {
  Impl& m = *impl_;
  Impl::Lane& l = m.lanes[m.lane];
  l.thread.submit([&m, &l] { m.doDiscard(l); }, 0);
}

void ExportFolder::publish(std::vector<Unpublished>* failed) { impl_->takeFailures(failed); }

void ExportFolder::publishAll(std::vector<Unpublished>* failed) {
  Impl& m = *impl_;
  for (Impl::Lane& l : m.lanes) l.thread.drain();
  {
    std::lock_guard<std::mutex> lock(m.pendMu);
    m.startPublishing();
  }
  m.syncer.drain();
  m.linker.drain();
  m.takeFailures(failed);
}

void ExportFolder::removeStaleTemporaries() {
  Impl& m = *impl_;
  m.linker.drain();  // the listing is done
  std::vector<std::string> stale;
  size_t prefixLen = std::strlen(kTempPrefix);
  std::lock_guard<std::mutex> lock(m.mu);
  for (const std::string& name : m.existing) {
    if (name.compare(0, prefixLen, kTempPrefix) == 0 && name.find('.') == std::string::npos) {
      stale.push_back(name);
    }
  }
  for (const std::string& name : stale) {
    unlinkat(m.dirfd, name.c_str(), 0);
    m.existing.erase(name);
  }
}
