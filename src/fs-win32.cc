// Windows file primitives: named temporaries in the folder; per file the write-back is started
// with NtFlushBuffersFileEx(FLUSH_FLAGS_FILE_DATA_ONLY), which does not flush the storage cache,
// and one FlushFileBuffers is the barrier of a batch (a flush of the storage cache covers every
// file written before it). Where that function is missing, FlushFileBuffers runs per file, on the
// writing threads. Files are published with MoveFileExW, which never replaces an existing file
// unless asked to. Every path is absolute in "\\?\" form, so no length limit applies.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>

#include "fs.h"
#include "long_path.h"
#include "win_text.h"

namespace {

// Named temporaries on disk, so that Ctrl+C or closing the console removes them. They are opened
// with delete sharing, so deleting them works while they are open.
struct TempSlot {
  std::atomic<int> used{0};  // 0 free, 2 being filled, 1 in use (the handler looks at those)
  wchar_t path[1024] = {};
};
TempSlot g_slots[kMaxOpenTemporaries + 64];

void deleteTemps() {
  for (TempSlot& s : g_slots) {
    if (s.used == 1) DeleteFileW(s.path);
  }
}

BOOL WINAPI removeTemps(DWORD) {
  deleteTemps();
  return FALSE;  // and let the default handler end the process
}

int claimSlot(const std::wstring& path) {
  static bool installed = SetConsoleCtrlHandler(removeTemps, TRUE) != 0;
  (void)installed;
  if (path.size() >= std::size(g_slots[0].path)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    TempSlot& s = g_slots[i];
    int expected = 0;
    if (s.used.compare_exchange_strong(expected, 2)) {
      std::memcpy(s.path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
      s.used = 1;
      return i;
    }
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) g_slots[slot].used = 0;
}

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_FILENAME_EXCED_RANGE;
}

// NtFlushBuffersFileEx from ntdll.dll (Windows 8 and later), or null.
struct IoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using FlushFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, IoStatus*);
constexpr ULONG kFlushFileDataOnly = 0x00000001;

FlushFn dataOnlyFlush() {
  static FlushFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC p = ntdll ? GetProcAddress(ntdll, "NtFlushBuffersFileEx") : nullptr;
    return reinterpret_cast<FlushFn>(reinterpret_cast<void*>(p));
  }();
  return fn;
}

HANDLE handleOf(const TempFile& t) { return reinterpret_cast<HANDLE>(t.handle); }

std::wstring workingFolder() {
  DWORD n = GetFullPathNameW(L".", 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(L".", n, full.data(), nullptr);
  full.resize(n);
  return full;
}

class WinReader : public FileReader {
 public:
  explicit WinReader(HANDLE h) : h_(h) {}
  ~WinReader() override { CloseHandle(h_); }
  Status read(void* buf, size_t n, size_t* got) override {
    DWORD done = 0;
    DWORD ask = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!ReadFile(h_, buf, ask, &done, nullptr)) return Status::Error(winError(GetLastError()));
    *got = done;
    return Status();
  }

 private:
  HANDLE h_;
};

class WinFolder : public Folder {
 public:
  explicit WinFolder(std::wstring dir) : dir_(std::move(dir)) {}

  Status lookUp(const std::string& name, Entry* entry) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW((dir_ + widen(name)).c_str(), GetFileExInfoStandard, &data)) {
      bool plain =
          !(data.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
      *entry = plain ? Entry{Entry::kFile,
                             (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow}
                     : Entry{Entry::kOther, 0};
      return Status();
    }
    DWORD err = GetLastError();
    if (isMissing(err)) {
      *entry = Entry{};
      return Status();
    }
    return Status::Error(winError(err));
  }

  Status openRead(const std::string& name, std::unique_ptr<FileReader>* reader) override {
    HANDLE h =
        CreateFileW((dir_ + widen(name)).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Status::Error(winError(GetLastError()));
    *reader = std::make_unique<WinReader>(h);
    return Status();
  }

  Status createTemp(TempFile* t, bool* outOfHandles) override {
    *t = TempFile{};
    *outOfHandles = false;
    std::wstring name = widen(temporaryName(GetCurrentProcessId(), ++counter_));
    std::wstring path = dir_ + name;
    int slot = claimSlot(path);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      releaseSlot(slot);
      *outOfHandles = err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NO_SYSTEM_RESOURCES;
      return Status::Error(winError(err));
    }
    t->handle = reinterpret_cast<intptr_t>(h);
    t->name = narrow(name);
    t->slot = slot;
    return Status();
  }

  Status write(TempFile& t, const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      DWORD done = 0;
      if (!WriteFile(handleOf(t), p, chunk, &done, nullptr)) {
        return Status::Error(winError(GetLastError()));
      }
      p += done;
      n -= done;
      t.bytes += done;
    }
    return Status();
  }

  Status startWriteBack(TempFile& t) override {
    if (FlushFn flush = dataOnlyFlush()) {
      IoStatus io{};
      LONG st = flush(handleOf(t), kFlushFileDataOnly, nullptr, 0, &io);
      if (st >= 0) return Status();
      // Refused (a file system without it): the full flush below serves instead.
    }
    if (!FlushFileBuffers(handleOf(t))) return Status::Error(winError(GetLastError()));
    return Status();
  }

  // Each folder's files are flushed on their own: never a barrier for the whole volume.
  bool barrier(const std::vector<TempFile*>& batch, std::vector<std::string>* errors) override {
    // Without the data-only flush every file was flushed whole already.
    if (batch.empty() || !dataOnlyFlush()) return false;
    if (FlushFileBuffers(handleOf(*batch.back()))) return false;
    std::string why = winError(GetLastError());
    for (std::string& e : *errors) e = why;
    return false;
  }

  uint64_t fileSystem() override { return 0; }

  Published publish(TempFile& t, const std::string& name, std::string* why) override {
    CloseHandle(handleOf(t));
    t.handle = -1;
    std::wstring from = dir_ + widen(t.name);
    std::wstring to = dir_ + widen(name);
    // Scanners and indexers open new files for a moment: retry briefly when they hold it.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
        releaseSlot(t.slot);
        t.slot = -1;
        t.name.clear();
        return Published::kDone;
      }
      DWORD err = GetLastError();
      if ((err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) && attempt < 20) {
        Sleep(50);
        continue;
      }
      *why = winError(err);
      return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ? Published::kTaken
                                                                     : Published::kFailed;
    }
  }

  // NTFS, FAT and exFAT ignore letter case.
  bool foldsCase() override { return true; }

  // The moves go through NTFS's journal after the data they name: nothing to do.
  void syncNames() override {}

  void drop(TempFile& t) override {
    if (t.handle != -1) CloseHandle(handleOf(t));
    t.handle = -1;
    if (!t.name.empty()) DeleteFileW((dir_ + widen(t.name)).c_str());
    t.name.clear();
    releaseSlot(t.slot);
    t.slot = -1;
  }

  Status listTemporaries(std::vector<std::string>* names) override {
    return eachEntry(widen(kTempPrefix) + L"*", [&](const std::wstring& n) {
      std::string name = narrow(n);
      if (isTemporaryName(name)) names->push_back(std::move(name));
      return true;
    });
  }

  Status holdsEntries(bool* any) override {
    *any = false;
    return eachEntry(L"*", [&](const std::wstring& n) {
      *any = n != L"." && n != L".." && !isTemporaryName(narrow(n));
      return !*any;
    });
  }

  void remove(const std::string& name) override { DeleteFileW((dir_ + widen(name)).c_str()); }

 private:
  // Calls `visit` with each name in the folder that matches `pattern` until it returns false.
  Status eachEntry(const std::wstring& pattern,
                   const std::function<bool(const std::wstring&)>& visit) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir_ + pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      return err == ERROR_FILE_NOT_FOUND ? Status() : Status::Error(winError(err));
    }
    do {
      if (!visit(found.cFileName)) break;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return Status();
  }

  const std::wstring dir_;  // "\\?\" form, with a trailing backslash
  std::atomic<unsigned> counter_{0};
};

class WinFileSystem : public FileSystem {
 public:
  // A folder holds no handle here: it is its path.
  Status openFolder(const std::string& path, std::unique_ptr<Folder>* folder,
                    bool* outOfHandles) override {
    *outOfHandles = false;
    static const std::string base = narrow(workingFolder());
    std::wstring full = widen(windowsLongPath(base, ""));
    DWORD firstError = 0;
    // Each part below the working folder, which exists.
    std::string rel = path;
    for (size_t at = 0; at < rel.size();) {
      size_t end = rel.find('/', at);
      if (end == std::string::npos) end = rel.size();
      if (end > at) {
        full += L"\\" + widen(rel.substr(at, end - at));
        if (!CreateDirectoryW(full.c_str(), nullptr)) {
          DWORD err = GetLastError();
          if (err != ERROR_ALREADY_EXISTS && firstError == 0) firstError = err;
        }
      }
      at = end + 1;
    }
    DWORD attrs = GetFileAttributesW(full.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      std::string why = firstError                         ? winError(firstError)
                        : attrs == INVALID_FILE_ATTRIBUTES ? winError(GetLastError())
                                                           : "a file of that name is in the way";
      return Status::Error("cannot create folder " + path + ": " + why);
    }
    *folder = std::make_unique<WinFolder>(full + L"\\");
    return Status();
  }

  Status openExisting(const std::string& path, std::unique_ptr<Folder>* folder) override {
    folder->reset();
    static const std::string base = narrow(workingFolder());
    std::wstring full = widen(windowsLongPath(base, ""));
    // Each part below the working folder, as openFolder() would meet it.
    for (size_t at = 0; at < path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      if (end > at) {
        full += L"\\" + widen(path.substr(at, end - at));
        DWORD attrs = GetFileAttributesW(full.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return Status();  // to be made
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
          bool last = path.find_first_not_of('/', end) == std::string::npos;
          std::string why =
              last ? "a file of that name is in the way" : winError(ERROR_PATH_NOT_FOUND);
          return Status::Error("cannot create folder " + path + ": " + why);
        }
      }
      at = end + 1;
    }
    *folder = std::make_unique<WinFolder>(full + L"\\");
    return Status();
  }

  Status freeSpace(uint64_t* bytes) override {
    ULARGE_INTEGER free;
    if (!GetDiskFreeSpaceExW(nullptr, &free, nullptr, nullptr)) {
      return Status::Error(winError(GetLastError()));
    }
    *bytes = free.QuadPart;
    return Status();
  }

  // Handles are not scarce on Windows.
  size_t openLimit() override { return kMaxOpenTemporaries; }

  bool processAlive(uint64_t pid) override {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
  }

  uint64_t processId() override { return GetCurrentProcessId(); }
};

}  // namespace

FileSystem& hostFileSystem() {
  static WinFileSystem fs;
  return fs;
}

// Temporaries are always named here.
void useNamedTemporaries(bool) {}

void removeOwnTemporaries() { deleteTemps(); }
