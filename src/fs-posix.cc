// POSIX file primitives: unnamed temporaries (O_TMPFILE) published with linkat where the system
// has them, named ones published with link (or rename without replacing) elsewhere; write-back
// started with sync_file_range, one syncfs as the barrier of a batch, fsync of the folder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "fs.h"
#include "mutex.h"

namespace {

std::atomic<bool> g_forceNamed{false};

std::string reason() { return std::strerror(errno); }

// Named temporaries on disk, so that a terminating signal can remove them. Only
// async-signal-safe work happens in the handler.
struct TempSlot {
  std::atomic<int> used{0};  // 0 free, 2 being filled, 1 in use (the handler looks at those)
  int dirfd = -1;
  char name[64] = {};
};
TempSlot g_slots[kMaxOpenTemporaries + 64];

// Set by the handler; creations already under way are waited for, new ones are refused, so no
// temporary appears after the handler has looked.
std::atomic<bool> g_dying{false};
std::atomic<int> g_creating{0};

// Async-signal-safe.
void removeTemps() {
  g_dying = true;
  for (int i = 0; i < 2000 && g_creating.load() > 0; ++i) {
    struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  for (TempSlot& s : g_slots) {
    if (s.used == 1) unlinkat(s.dirfd, s.name, 0);
  }
}

extern "C" void removeTempsAndDie(int sig) {
  // The signal may be delivered again only once this handler returns (a sanitizer defers it):
  // the interrupted code must then find errno as it left it.
  int saved = errno;
  removeTemps();
  signal(sig, SIG_DFL);
  errno = saved;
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

// Whether the last failure was the limit on open files, the process's or the system's.
bool outOfHandlesNow() { return errno == EMFILE || errno == ENFILE; }

// Whether the folder is on a FUSE file system, whose syncfs never reaches the process that
// stores the files (the kernel sends it only to virtiofs): there, only fsync of each file and of
// the folder makes them durable.
bool onFuse(int dirfd) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs st;
  return fstatfs(dirfd, &st) == 0 && st.f_type == kFuseMagic;
}

// The device of the folder `dirfd`, which an open folder keeps.
uint64_t deviceOf(int dirfd) {
  struct stat st;
  return fstat(dirfd, &st) == 0 ? static_cast<uint64_t>(st.st_dev) : Folder::kUnknownFileSystem;
}

// Makes the entry of the folder `dirfd` in its parent durable.
void syncParent(int dirfd) {
  int fd = openat(dirfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

class PosixReader : public FileReader {
 public:
  explicit PosixReader(int fd) : fd_(fd) {}
  ~PosixReader() override { close(fd_); }
  Status read(void* buf, size_t n, size_t* got) override {
    ssize_t r;
    do {
      r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Status::Error(reason());
    *got = static_cast<size_t>(r);
    return Status();
  }

 private:
  int fd_;
};

class PosixFolder : public Folder {
 public:
  explicit PosixFolder(int dirfd)
      : dirfd_(dirfd),
        unnamedOk_(!g_forceNamed),
        syncfsFlushes_(!onFuse(dirfd)),
        device_(deviceOf(dirfd)) {}
  ~PosixFolder() override { close(dirfd_); }

  Status lookUp(const std::string& name, Entry* entry) override {
    struct stat st;
    if (fstatat(dirfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) {
        *entry = Entry{Entry::kFile, static_cast<uint64_t>(st.st_size)};
      } else {
        *entry = Entry{Entry::kOther, 0};
      }
      return Status();
    }
    // A name too long for the system cannot be there; creating it will tell why.
    if (errno == ENOENT || errno == ENAMETOOLONG) {
      *entry = Entry{};
      return Status();
    }
    return Status::Error(reason());
  }

  Status openRead(const std::string& name, std::unique_ptr<FileReader>* reader) override {
    int fd = openat(dirfd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Status::Error(reason());
    *reader = std::make_unique<PosixReader>(fd);
    return Status();
  }

  Status createTemp(TempFile* t, bool* outOfHandles) override {
    *t = TempFile{};
    *outOfHandles = false;
    int fd = -1;
    if (unnamedOk_) {
      fd = openat(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0777);
      if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        unnamedOk_ = false;
      } else if (fd < 0) {
        return failed(outOfHandles);
      }
    }
    if (fd < 0) {
      fd = createNamed(&t->name, &t->slot, 0777);
      if (fd < 0) return errno == EINTR ? Status::Error("interrupted") : failed(outOfHandles);
    }
    t->handle = fd;
    return Status();
  }

  Status write(TempFile& t, const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(static_cast<int>(t.handle), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::Error(reason());
      }
      p += w;
      n -= static_cast<size_t>(w);
      t.bytes += static_cast<uint64_t>(w);
    }
    return Status();
  }

  Status startWriteBack(TempFile& t) override {
    // Only a hint: the barrier reports what could not be written. Small files gain the most:
    // the disk writes them while more are created, and the barrier finds little left to do.
    sync_file_range(static_cast<int>(t.handle), 0, 0, SYNC_FILE_RANGE_WRITE);
    return Status();
  }

  bool barrier(const std::vector<TempFile*>& batch, std::vector<std::string>* errors) override {
    if (syncfsFlushes_ && syncfs(dirfd_) == 0) return true;
    for (size_t i = 0; i < batch.size(); ++i) {  // which files failed
      if (fdatasync(static_cast<int>(batch[i]->handle)) != 0) (*errors)[i] = reason();
    }
    // What syncfs covers besides: the folder itself, which may be new.
    syncParent(dirfd_);
    return false;
  }

  uint64_t fileSystem() override { return device_; }

  Published publish(TempFile& t, const std::string& name, std::string* why) override {
    int fd = static_cast<int>(t.handle);
    int rc;
    if (t.name.empty()) {
      // Linking the descriptor itself is the cheapest, but needs a privilege; the /proc path
      // works for everyone.
      rc = -1;
      if (emptyPathWorks_) {
        rc = linkat(fd, "", dirfd_, name.c_str(), AT_EMPTY_PATH);
        if (rc != 0 && errno != EEXIST) emptyPathWorks_ = false;
      }
      if (!emptyPathWorks_) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        rc = linkat(AT_FDCWD, proc, dirfd_, name.c_str(), AT_SYMLINK_FOLLOW);
      }
    } else {
      rc = linkat(dirfd_, t.name.c_str(), dirfd_, name.c_str(), 0);
      if (rc != 0 && errno != EEXIST) {
        // A file system without hard links: rename, but never over an existing file.
        rc = static_cast<int>(syscall(SYS_renameat2, dirfd_, t.name.c_str(), dirfd_, name.c_str(),
                                      1 /* RENAME_NOREPLACE */));
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          rc = renameUnlessTaken(t.name, name);  // nor that (exFAT through FUSE)
        }
        if (rc == 0) {
          releaseSlot(t.slot);
          t.slot = -1;
          t.name.clear();
        }
      }
    }
    if (rc == 0) return Published::kDone;
    *why = reason();
    return errno == EEXIST ? Published::kTaken : Published::kFailed;
  }

  void syncNames() override { fsync(dirfd_); }

  bool foldsCase() override {
    // A temporary of ours, asked for under its name in capitals.
    TempFile t;
    t.handle = createNamed(&t.name, &t.slot, 0600);
    if (t.handle < 0) return false;
    std::string upper = t.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct stat st;
    bool folds = fstatat(dirfd_, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    drop(t);
    return folds;
  }

  void drop(TempFile& t) override {
    if (t.handle >= 0) close(static_cast<int>(t.handle));
    t.handle = -1;
    if (!t.name.empty()) unlinkat(dirfd_, t.name.c_str(), 0);
    t.name.clear();
    releaseSlot(t.slot);
    t.slot = -1;
  }

  Status listTemporaries(std::vector<std::string>* names) override {
    return eachEntry([&](std::string_view n) {
      if (isTemporaryName(n)) names->emplace_back(n);
      return true;
    });
  }

  Status holdsEntries(bool* any) override {
    *any = false;
    return eachEntry([&](std::string_view n) {
      *any = n != "." && n != ".." && !isTemporaryName(n);
      return !*any;
    });
  }

  void remove(const std::string& name) override { unlinkat(dirfd_, name.c_str(), 0); }

 private:
  // Calls `visit` with each name in the folder until it returns false.
  Status eachEntry(const std::function<bool(std::string_view)>& visit) {
    int fd = openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
      Status err = Status::Error(reason());
      if (fd >= 0) close(fd);
      return err;
    }
    errno = 0;
    while (dirent* e = readdir(d)) {
      if (!visit(e->d_name)) break;
    }
    Status s = errno == 0 ? Status() : Status::Error(reason());
    closedir(d);
    return s;
  }

  // Creates a new named temporary with `mode`, known to the signal handler and the fatal path
  // from before it exists, so that an interrupt at any moment removes it. Returns its descriptor
  // and sets `*name` and `*slot`, or returns -1 with errno set (EINTR once the process is dying).
  int createNamed(std::string* name, int* slot, mode_t mode) {
    installHandler();
    *name = temporaryName(static_cast<uint64_t>(getpid()), ++counter_);
    ++g_creating;
    if (g_dying) {
      --g_creating;
      name->clear();
      errno = EINTR;
      return -1;
    }
    *slot = claimSlot(dirfd_, *name);
    int fd = openat(dirfd_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    int saved = errno;
    --g_creating;
    if (fd < 0) {
      releaseSlot(*slot);
      *slot = -1;
      name->clear();
    }
    errno = saved;
    return fd;
  }

  // Renames `from` to `to` unless `to` is taken (EEXIST then), where the system can rename only
  // over what is there: the look-up and the rename are one step for every run of the tool on
  // this machine, which all take the folder's lock for it. Returns as rename() does.
  int renameUnlessTaken(const std::string& from, const std::string& to) {
    MutexLock lock(renameMu_);  // the folder's lock is the process's
    if (flock(dirfd_, LOCK_EX) != 0) return -1;
    struct stat st;
    int rc = -1;
    if (fstatat(dirfd_, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else if (errno == ENOENT) {
      rc = renameat(dirfd_, from.c_str(), dirfd_, to.c_str());
    }
    int saved = errno;
    flock(dirfd_, LOCK_UN);
    errno = saved;
    return rc;
  }

  Status failed(bool* outOfHandles) {
    *outOfHandles = outOfHandlesNow();
    return Status::Error(reason());
  }

  const int dirfd_;
  std::atomic<bool> unnamedOk_;
  const bool syncfsFlushes_;
  const uint64_t device_;
  std::atomic<bool> emptyPathWorks_{true};
  std::atomic<unsigned> counter_{0};
  Mutex renameMu_;  // held around the folder's lock in renameUnlessTaken()
};

class PosixFileSystem : public FileSystem {
 public:
  Status openFolder(const std::string& path, std::unique_ptr<Folder>* folder,
                    bool* outOfHandles) override {
    *outOfHandles = false;
    std::string dir = path;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string firstError;
    for (size_t at = 0; at != std::string::npos;) {
      at = dir.find('/', at + 1);
      std::string part = dir.substr(0, at);
      // A new folder survives a power loss with its files: the barrier (syncfs) before the
      // first of them is published covers it.
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST && firstError.empty()) {
        firstError = reason();
      }
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *outOfHandles = outOfHandlesNow();
      return Status::Error("cannot create folder " + path + ": " +
                           (firstError.empty() ? reason() : firstError));
    }
    *folder = std::make_unique<PosixFolder>(fd);
    return Status();
  }

  Status openExisting(const std::string& path, std::unique_ptr<Folder>* folder) override {
    folder->reset();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      *folder = std::make_unique<PosixFolder>(fd);
      return Status();
    }
    if (errno != ENOENT) return Status::Error("cannot create folder " + path + ": " + reason());
    // Every part that exists is a folder: the first missing one is made in its parent.
    std::string dir = path;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string parent = ".";
    for (size_t at = 0; at != std::string::npos;) {
      at = dir.find('/', at + 1);
      std::string part = dir.substr(0, at);
      struct stat st;
      if (stat(part.c_str(), &st) != 0) break;
      parent = part;
    }
    if (access(parent.c_str(), W_OK | X_OK) != 0) {
      return Status::Error("cannot create folder " + path + ": " + reason());
    }
    return Status();
  }

  Status freeSpace(uint64_t* bytes) override {
    struct statvfs st;
    if (statvfs(".", &st) != 0) return Status::Error(reason());
    *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return Status();
  }

  size_t openLimit() override {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
      return kMaxOpenTemporaries;
    }
    // Leave room for the standard streams, the database connections and the folders.
    size_t cur = static_cast<size_t>(lim.rlim_cur);
    size_t room = cur - std::min<size_t>(cur / 2, 64);
    return std::min(room, kMaxOpenTemporaries);
  }

  bool processAlive(uint64_t pid) override {
    if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  uint64_t processId() override { return static_cast<uint64_t>(getpid()); }
};

}  // namespace

FileSystem& hostFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

void useNamedTemporaries(bool on) { g_forceNamed = on; }

void removeOwnTemporaries() { removeTemps(); }
