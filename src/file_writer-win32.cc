// Windows file writer: named temporaries in the folder, made durable with FlushFileBuffers and
// published with MoveFileExW, which never replaces an existing file without being asked to.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <unordered_set>

#include "file_writer.h"
#include "win_text.h"

namespace {

// Temporaries still on disk, so that Ctrl+C or closing the console removes them. They are
// opened with delete sharing, so deleting them works while they are open.
struct TempSlot {
  std::atomic<int> used{0};
  // Holds 599 characters and the closing null; a longer path gets no slot.
  wchar_t path[600] = {};
};
TempSlot g_slots[kBatchFiles + 2];

// The system calls this on a thread of its own while the writer may still be running, so it reads
// only the slots.
BOOL WINAPI removeTemps(DWORD) {
  for (TempSlot& s : g_slots) {
    if (s.used) DeleteFileW(s.path);
  }
  return FALSE;  // and let the default handler end the process
}

// Returns the slot, or -1 when the path is too long or all slots are in use. That is no error: the
// file is written all the same, but the handler does not know of it. The first call installs the
// handler.
int claimSlot(const std::wstring& path) {
  static bool installed = SetConsoleCtrlHandler(removeTemps, TRUE) != 0;
  (void)installed;
  if (path.size() >= std::size(g_slots[0].path)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    TempSlot& s = g_slots[i];
    if (!s.used) {
      std::memcpy(s.path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
      // Set after the path is complete, since the handler reads the path as soon as it sees this.
      s.used = 1;
      return i;
    }
  }
  return -1;
}

bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

// A file is `cur` while it is written, moves to `pending` when finished and gets its final name in
// publishAll(). Nothing here is locked, so the calls must not overlap.
struct ExportFolder::Impl {
  struct File {
    std::string name, tag;
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    int slot = -1;
  };

  std::wstring dir;  // with a trailing backslash
  unsigned counter = 0;
  File cur;
  bool writing = false;
  std::vector<File> pending;
  // Grows with each write, so it includes the file still being written.
  size_t pendingBytes = 0;
  std::unordered_set<std::string> pendingNames;

  // Also takes a file that is partly done with: a closed handle, an empty `temp` or a slot of -1
  // is skipped. After a successful move only the slot is left to free.
  void drop(File& f) {
    if (f.h != INVALID_HANDLE_VALUE) CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    if (!f.temp.empty()) DeleteFileW(f.temp.c_str());
    if (f.slot >= 0) g_slots[f.slot].used = 0;
    f.slot = -1;
  }

  // Moves the temporary to its name; false with `why` set when it could not be.
  bool move(File& f, bool* taken, std::string* why) {
    std::wstring target = dir + widen(f.name);
    // Scanners and indexers open new files for a moment: retry briefly when they hold it.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(f.temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        f.temp.clear();
        return true;
      }
      DWORD err = GetLastError();
      // Attempts 0 to 19 each sleep 50 ms, so a lasting refusal is reported after about one
      // second, on the 21st attempt.
      if ((err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) && attempt < 20) {
        Sleep(50);
        continue;
      }
      *taken = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
      *why = winError(err);
      return false;
    }
  }
};

ExportFolder::ExportFolder() : impl_(std::make_unique<Impl>()) {}

// Finished files that were not published are deleted here, so publishAll() has to come first.
ExportFolder::~ExportFolder() {
  discard();
  for (Impl::File& f : impl_->pending) impl_->drop(f);
}

// Temporaries are always named here.
void ExportFolder::useNamedTemporaries(bool) {}

Status ExportFolder::open(const std::string& path) {
  Impl& m = *impl_;
  std::wstring wide = widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  while (!wide.empty() && wide.back() == L'\\') wide.pop_back();
  DWORD firstError = 0;
  // Makes each parent in turn: for "out\a\b" the parts are "out", "out\a" and "out\a\b". Searching
  // from `at + 1` keeps a leading backslash from giving an empty part.
  for (size_t at = 0; at != std::wstring::npos;) {
    at = wide.find(L'\\', at + 1);
    std::wstring part = wide.substr(0, at);
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      DWORD err = GetLastError();
      // Not yet fatal: a parent may refuse creation although the folder itself exists. The check
      // after the loop decides, and this first error then explains the failure.
      if (err != ERROR_ALREADY_EXISTS && firstError == 0) firstError = err;
    }
  }
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    std::string why = firstError                         ? winError(firstError)
                      : attrs == INVALID_FILE_ATTRIBUTES ? winError(GetLastError())
                                                         : "a file of that name is in the way";
    return Status::Error("cannot create folder " + path + ": " + why);
  }
  m.dir = wide + L"\\";
  return Status();
}

// When the system cannot tell, this returns true with `why` set, so the caller must look at `why`
// to tell an error from a name in use.
bool ExportFolder::taken(const std::string& name, std::string* why) {
  why->clear();
  // Finished files are still under their temporary names, so the folder does not show these yet.
  if (impl_->pendingNames.count(name)) return true;
  if (GetFileAttributesW((impl_->dir + widen(name)).c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  DWORD err = GetLastError();
  if (isMissing(err)) return false;
  *why = winError(err);
  return true;
}

Status ExportFolder::create(const std::string& name, std::string tag) {
  Impl& m = *impl_;
  discard();
  m.cur = Impl::File{name, std::move(tag), {}, INVALID_HANDLE_VALUE, -1};
  m.cur.temp = m.dir + widen(kTempPrefix) + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++m.counter);
  // Claimed before the file exists, so that the handler can find it from the moment it is created.
  m.cur.slot = claimSlot(m.cur.temp);
  m.cur.h = CreateFileW(m.cur.temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m.cur.h == INVALID_HANDLE_VALUE) {
    Status err = Status::Error(winError(GetLastError()));
    // Keeps drop() from deleting a file that was not created here, such as one that made
    // CREATE_NEW fail.
    m.cur.temp.clear();
    m.drop(m.cur);
    return err;
  }
  m.writing = true;
  return Status();
}

Status ExportFolder::write(const void* data, size_t n) {
  Impl& m = *impl_;
  if (!m.writing) return Status::Error("no file is being written");
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. The loop advances
    // by what was really written.
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!WriteFile(m.cur.h, p, chunk, &done, nullptr)) {
      Status err = Status::Error(winError(GetLastError()));
      // The error text is taken first, as closing and deleting may change the last error. Later
      // writes fail until the next create().
      discard();
      return err;
    }
    p += done;
    n -= done;
    m.pendingBytes += done;
  }
  return Status();
}

Status ExportFolder::finish() {
  Impl& m = *impl_;
  if (!m.writing) return Status::Error("no file is being written");
  m.writing = false;
  m.pendingNames.insert(m.cur.name);
  // The handle stays open, because publishAll() flushes through it.
  m.pending.push_back(std::move(m.cur));
  // Moving a File only copies its handle and slot, so `cur` is reset to leave them to the pending
  // entry.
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

void ExportFolder::publish(std::vector<Unpublished>* failed) {
  Impl& m = *impl_;
  if (m.pending.size() >= kBatchFiles || m.pendingBytes >= kBatchBytes) publishAll(failed);
}

void ExportFolder::publishAll(std::vector<Unpublished>* failed) {
  Impl& m = *impl_;
  for (Impl::File& f : m.pending) {
    bool taken = false;
    std::string why;
    // The data must be on disk before the name is.
    if (!FlushFileBuffers(f.h)) why = winError(GetLastError());
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    // A file whose flush failed is not moved; drop() then deletes its temporary.
    if (!why.empty() || !m.move(f, &taken, &why)) {
      failed->push_back(Unpublished{f.tag, f.name, taken, why});
    }
    m.drop(f);
  }
  m.pending.clear();
  // Published names are now found in the folder itself, and those that failed can be used again.
  m.pendingNames.clear();
  m.pendingBytes = 0;
}

void ExportFolder::removeStaleTemporaries() {
  Impl& m = *impl_;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((m.dir + widen(kTempPrefix) + L"*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  // Collected first, so that the folder does not change under the search.
  std::vector<std::wstring> stale;
  do {
    if (!std::wcschr(found.cFileName, L'.')) stale.push_back(m.dir + found.cFileName);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  for (const std::wstring& p : stale) DeleteFileW(p.c_str());
}
