// The operating system's file primitives that the export writes with, behind one small interface:
// the writing logic above it (export_folder.cc, publisher.cc) is shared by every platform, and the
// tests run it against a fake that counts barriers and injects faults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "status.h"
#include "temp_names.h"

// What a name in a folder stands for.
struct Entry {
  enum Kind { kMissing, kFile, kOther };  // kOther: a folder, a device, a link...
  Kind kind = kMissing;
  uint64_t size = 0;  // of a regular file
};

// A file opened for reading.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to `n` bytes; `*got` is 0 at the end of the file.
  virtual Status read(void* buf, size_t n, size_t* got) = 0;
};

// A temporary being written, or waiting to be published.
struct TempFile {
  intptr_t handle = -1;  // the platform's open handle
  std::string name;      // its own name in the folder; empty for an unnamed temporary
  uint64_t bytes = 0;    // written so far
  int slot = -1;         // the platform's record of it, for removal on an interrupt
};

// What publishing under a name came to.
enum class Published { kDone, kTaken, kFailed };

// One open folder of the export tree. Every operation may be called from several threads at once.
class Folder {
 public:
  virtual ~Folder() = default;

  // What `name` stands for (a final symbolic link is not followed). An error when the system
  // cannot tell.
  virtual Status lookUp(const std::string& name, Entry* entry) = 0;

  // Opens the regular file `name` for reading (a final symbolic link is not followed).
  virtual Status openRead(const std::string& name, std::unique_ptr<FileReader>* reader) = 0;

  // Creates a new, empty temporary. A named one is called temporaryName(process id, n).
  // `*outOfHandles` is set when the failure was the limit on open files.
  virtual Status createTemp(TempFile* t, bool* outOfHandles) = 0;

  // Appends `n` bytes to `t`.
  virtual Status write(TempFile& t, const void* data, size_t n) = 0;

  // Starts writing the data of `t` to the disk, without waiting for it and without flushing the
  // storage cache.
  virtual Status startWriteBack(TempFile& t) = 0;

  // Makes the data of every file of `batch` durable, with one flush of the storage cache for all
  // of them where the system allows it, and with it the names published before. `errors` gets
  // one entry per file: empty when it is safe. True when it made durable everything written to
  // its file system before it began, in every folder, names and new folders included (a sync of
  // the whole file system): the folders of that file system need no barrier of their own for
  // what they held by then.
  virtual bool barrier(const std::vector<TempFile*>& batch, std::vector<std::string>* errors) = 0;

  // Which file system the folder is on: folders on one have the same number;
  // kUnknownFileSystem when the system cannot tell, which no barrier ever covers.
  virtual uint64_t fileSystem() = 0;
  static constexpr uint64_t kUnknownFileSystem = UINT64_MAX;

  // Gives `t` the name `name`, unless something already has it: nothing is ever replaced. Sets
  // `*why` unless the result is kDone. `t` stays open until drop().
  virtual Published publish(TempFile& t, const std::string& name, std::string* why) = 0;

  // Makes the names published so far durable (after the last batch: the barriers cover the
  // names of the batches before them).
  virtual void syncNames() = 0;

  // Closes `t`, and removes it unless it was published.
  virtual void drop(TempFile& t) = 0;

  // The names in the folder that are temporaries (isTemporaryName()).
  virtual Status listTemporaries(std::vector<std::string>* names) = 0;

  // Sets `*any` to whether the folder holds an entry other than ".", ".." and temporaries
  // (isTemporaryName()).
  virtual Status holdsEntries(bool* any) = 0;

  // Removes the entry `name`.
  virtual void remove(const std::string& name) = 0;

  // Whether two names that differ only in letter case are one name here (every Windows folder,
  // exFAT, a case-folding folder on Linux). Asked once, when the export opens the folder; false
  // when it cannot be told.
  virtual bool foldsCase() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates the folder `path` ("/"-separated, relative to the working folder) with any missing
  // parents (mode 0777 less the umask) and opens it. The error names the path and the reason;
  // `*outOfHandles` is set when the failure was the limit on open files.
  virtual Status openFolder(const std::string& path, std::unique_ptr<Folder>* folder,
                            bool* outOfHandles) = 0;

  // Opens the folder `path` if it exists, without creating anything; `*folder` stays null when
  // there is no such folder and openFolder() could create it. Otherwise the error that
  // openFolder() would give: a part of the path that is no folder, a folder that cannot be
  // opened, or one that cannot be created in its parent.
  virtual Status openExisting(const std::string& path, std::unique_ptr<Folder>* folder) = 0;

  // The bytes free for this process on the volume of the working folder.
  virtual Status freeSpace(uint64_t* bytes) = 0;

  // How many temporaries the writer may hold open at once, leaving room for everything else.
  virtual size_t openLimit() = 0;

  // Whether the process `pid` is still running (true when it cannot be told).
  virtual bool processAlive(uint64_t pid) = 0;

  // The id of this process.
  virtual uint64_t processId() = 0;

  // The time by a steady clock, for what waits on it (a batch that gathers slowly). Behind this
  // interface so that a test may set it; every platform reads the same clock.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// The file system of the platform the binary runs on.
FileSystem& hostFileSystem();

// The most temporaries ever open at once, whatever the system allows: three batches
// (BatchPublisher::kBatchFiles) and the files prepared ahead.
inline constexpr size_t kMaxOpenTemporaries = 24576;

// Removes every named temporary of this process from disk, as a terminating signal does, and
// lets no new one be made: for the fatal path, which ends the process without unwinding. Any
// thread.
void removeOwnTemporaries();

// Forces named temporaries even where the system offers unnamed ones (diagnostics and tests).
void useNamedTemporaries(bool on);
