// POSIX file writer: unnamed temporaries (O_TMPFILE) published with linkat where the system has
// them, named temporaries published with link (or rename without replacing) elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "file_writer.h"
#include "names.h"

namespace {

bool g_forceNamed = false;

std::string reason() { return std::strerror(errno); }

// Named temporaries still on disk, so that a terminating signal can remove them. Only
// async-signal-safe work happens in the handler.
struct TempSlot {
  volatile sig_atomic_t used = 0;
  int dirfd = -1;
  char name[64] = {};
};
TempSlot g_slots[kBatchFiles + 2];
bool g_handlerInstalled = false;

extern "C" void removeTempsAndDie(int sig) {
  for (TempSlot& s : g_slots) {
    if (s.used) unlinkat(s.dirfd, s.name, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void installHandler() {
  if (g_handlerInstalled) return;
  g_handlerInstalled = true;
  struct sigaction sa {};
  sa.sa_handler = removeTempsAndDie;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

int claimSlot(int dirfd, const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    TempSlot& s = g_slots[i];
    if (!s.used) {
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
  };

  std::string path;
  int dirfd = -1;
  bool unnamedWorks = true;
  unsigned counter = 0;
  File cur;
  bool writing = false;
  std::vector<File> pending;
  std::unordered_set<std::string> pendingNames;
  size_t pendingBytes = 0;

  void drop(File& f) {
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
    if (!f.temp.empty()) unlinkat(dirfd, f.temp.c_str(), 0);
    releaseSlot(f.slot);
    f.slot = -1;
  }

  // Publishes `f` under its name; false with `why` set when it could not be.
  bool publish(File& f, bool* taken, std::string* why) {
    *taken = false;
    int rc;
    if (f.temp.empty()) {
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
      rc = linkat(AT_FDCWD, proc, dirfd, f.name.c_str(), AT_SYMLINK_FOLLOW);
      if (rc != 0 && errno == ENOENT) {  // no /proc
        rc = linkat(f.fd, "", dirfd, f.name.c_str(), AT_EMPTY_PATH);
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
};

ExportFolder::ExportFolder() : impl_(std::make_unique<Impl>()) {}

ExportFolder::~ExportFolder() {
  discard();
  for (Impl::File& f : impl_->pending) impl_->drop(f);
  if (impl_->dirfd >= 0) close(impl_->dirfd);
}

void ExportFolder::useNamedTemporaries(bool on) { g_forceNamed = on; }

Status ExportFolder::open(const std::string& path) {
  Impl& m = *impl_;
  m.path = path;
  while (!m.path.empty() && m.path.back() == '/') m.path.pop_back();
  std::string firstError;
  for (size_t at = 0; at != std::string::npos;) {
    at = m.path.find('/', at + 1);
    std::string part = m.path.substr(0, at);
    if (mkdir(part.c_str(), 0777) == 0) {
      // A new folder must itself survive a power loss for its files to be found.
      size_t slash = part.rfind('/');
      syncDir(slash == std::string::npos ? "" : part.substr(0, slash));
    } else if (errno != EEXIST && firstError.empty()) {
      firstError = reason();
    }
  }
  m.dirfd = ::open(m.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m.dirfd < 0) {
    return Status::Error("cannot create folder " + path + ": " +
                         (firstError.empty() ? reason() : firstError));
  }
  m.unnamedWorks = !g_forceNamed;
  return Status();
}

bool ExportFolder::taken(const std::string& name, std::string* why) {
  why->clear();
  if (impl_->pendingNames.count(name)) return true;
  struct stat st;
  if (fstatat(impl_->dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  *why = reason();
  return true;
}

Status ExportFolder::create(const std::string& name, std::string tag) {
  Impl& m = *impl_;
  discard();
  m.cur = Impl::File{name, std::move(tag), "", -1, -1};
  if (m.unnamedWorks) {
    m.cur.fd = openat(m.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0777);
    if (m.cur.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      m.unnamedWorks = false;
    } else if (m.cur.fd < 0) {
      return Status::Error(reason());
    }
  }
  if (m.cur.fd < 0) {
    installHandler();
    m.cur.temp = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(++m.counter);
    m.cur.slot = claimSlot(m.dirfd, m.cur.temp);
    m.cur.fd = openat(m.dirfd, m.cur.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (m.cur.fd < 0) {
      Status err = Status::Error(reason());
      releaseSlot(m.cur.slot);
      m.cur = Impl::File{};
      return err;
    }
  }
  m.writing = true;
  return Status();
}

Status ExportFolder::write(const void* data, size_t n) {
  Impl& m = *impl_;
  if (!m.writing) return Status::Error("no file is being written");
  Status s = writeAll(m.cur.fd, static_cast<const char*>(data), n);
  if (!s.ok()) {
    discard();
    return s;
  }
  m.pendingBytes += n;
  return Status();
}

Status ExportFolder::finish() {
  Impl& m = *impl_;
  if (!m.writing) return Status::Error("no file is being written");
  m.writing = false;
  m.pendingNames.insert(m.cur.name);
  m.pending.push_back(std::move(m.cur));
  m.cur = Impl::File{};
  return Status();
}

void ExportFolder::discard() {
  Impl& m = *impl_;
  if (!m.writing) return;
  m.writing = false;
  m.drop(m.cur);
  m.cur = Impl::File{};
}

bool ExportFolder::wantsFlush() const {
  return impl_->pending.size() >= kBatchFiles || impl_->pendingBytes >= kBatchBytes;
}

void ExportFolder::flush(std::vector<Unpublished>* failed) {
  Impl& m = *impl_;
  if (m.pending.empty()) return;
  // Data first: once every file of the batch is on disk, the names can follow. The first sync
  // commits the journal for the whole batch, so the later ones are cheap.
  std::vector<std::string> syncError(m.pending.size());
  for (size_t i = 0; i < m.pending.size(); ++i) {
    if (fdatasync(m.pending[i].fd) != 0) syncError[i] = reason();
  }
  bool published = false;
  for (size_t i = 0; i < m.pending.size(); ++i) {
    Impl::File& f = m.pending[i];
    bool taken = false;
    std::string why = syncError[i];
    if (why.empty() && m.publish(f, &taken, &why)) {
      published = true;
    } else {
      failed->push_back(Unpublished{f.tag, f.name, taken, why});
    }
    m.drop(f);
  }
  if (published) fsync(m.dirfd);
  m.pending.clear();
  m.pendingNames.clear();
  m.pendingBytes = 0;
}

void ExportFolder::removeStaleTemporaries() {
  Impl& m = *impl_;
  int fd = dup(m.dirfd);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> stale;
  size_t prefixLen = std::strlen(kTempPrefix);
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, kTempPrefix, prefixLen) == 0 && !std::strchr(e->d_name, '.')) {
      stale.emplace_back(e->d_name);
    }
  }
  closedir(d);
  for (const std::string& name : stale) unlinkat(m.dirfd, name.c_str(), 0);
}
