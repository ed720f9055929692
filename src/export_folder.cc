/*
 * Answers what a name in the folder stands for and passes finished drafts on to be published in
 * batches. A look-up asks `names_` for files still under way, then the folder itself, unless the
 * filter rules the name out. adopt() enters a name in both before the publisher gets its file, and
 * the publisher's callback takes it out of `names_` again. open() comes before all of this, and
 * also starts a listing of temporaries that the destructor waits for.
 */
#include "export_folder.h"

#include "names.h"

FolderShared::FolderShared(FileSystem& f, int gatherMs)
    : fs(f), budget(f.openLimit()), threads(gatherMs) {}

// Filled by a task on the closing thread. The task shares ownership, since a waiter can wake and
// be destroyed while the task is still releasing `mu`.
struct ExportFolder::Temporaries {
  Mutex mu;
  CondVar listed;
  bool done GUARDED_BY(mu) = false;
  Status status GUARDED_BY(mu);
  std::vector<std::string> names GUARDED_BY(mu);
};

ExportFolder::ExportFolder(FolderShared& shared) : shared_(shared) {}

ExportFolder::~ExportFolder() {
  if (!folder_) return;
  std::vector<std::string> unused;
  (void)listedTemporaries(&unused);  // the list reads the folder
  bool published = publisher_->published() > 0;
  drafts_.reset();  // waits for an early barrier that may still hold files of this folder
  publisher_.reset();
  // The names are made durable on the syncing thread, by or after the next barrier, while the
  // export goes on; the run waits for it before it ends.
  std::shared_ptr<Folder> folder(std::move(folder_));
  // The task may run after this object is gone, so it captures the threads and the folder but not
  // `this`.
  PublishThreads& threads = shared_.threads;
  if (published) threads.syncer().submit([&threads, folder] { threads.syncNamesLater(folder); }, 0);
}

Status ExportFolder::open(const std::string& path, bool* outOfHandles) {
  bool unasked;
  Status s = shared_.fs.openFolder(path, &folder_, outOfHandles ? outOfHandles : &unasked);
  if (!s.ok()) return s;
  foldsCase_ = folder_->foldsCase();
  publisher_ = std::make_unique<BatchPublisher>(
      shared_.fs, *folder_, shared_.threads, shared_.budget,
      [this](const PendingFile& f) { names_.forget(key(f.name), f.seq); });
  drafts_ = std::make_unique<DraftFiles>(*folder_, shared_.budget, shared_.threads, *publisher_);
  bool any = true;
  // If the folder cannot tell, no filter is made and a name not under way is always looked up.
  if (folder_->holdsEntries(&any).ok() && !any) made_ = std::make_unique<NameFilter>();
  temporaries_ = std::make_shared<Temporaries>();
  shared_.threads.closer().submit(
      [list = temporaries_, folder = folder_.get()] {
        std::vector<std::string> names;
        Status s = folder->listTemporaries(&names);
        MutexLock lock(list->mu);
        list->status = s;
        list->names = std::move(names);
        list->done = true;
        list->listed.notifyAll();
      },
      0);
  return Status();
}

Status ExportFolder::listedTemporaries(std::vector<std::string>* names) {
  Temporaries& list = *temporaries_;
  MutexLock lock(list.mu);
  list.listed.wait(list.mu, [&]() REQUIRES(list.mu) { return list.done; });
  // The first caller takes the names; the destructor, coming after removeStaleTemporaries(), gets
  // an empty list.
  names->swap(list.names);
  return list.status;
}

std::string ExportFolder::key(const std::string& name) const { return nameKey(name, foldsCase_); }

Status ExportFolder::ask(const std::string& name, const std::string& k, FolderEntry* entry) {
  *entry = FolderEntry{};
  if (made_ && !made_->mayHold(k)) return Status();
  return folder_->lookUp(name, entry);
}

void ExportFolder::probe(const std::string& name, Probe* p) {
  *p = Probe{};
  p->done = true;
  // Read before the folder is asked, so that a creation during the look-up counts as later. If 7
  // is read here and the name is then created, createdSince(k, 7) makes lookUp() ask again.
  p->seq = names_.created();
  const std::string k = key(name);
  FolderEntry live;
  p->again = names_.find(k, &live);
  if (!p->again) p->status = ask(name, k, &p->entry);
}

Status ExportFolder::lookUp(const std::string& name, FolderEntry* entry, const Probe* p) {
  const std::string k = key(name);
  if (names_.find(k, entry)) return Status();
  // A failed probe counts as an answer too: its status is returned without a second try.
  if (p != nullptr && p->done && !p->again && !names_.createdSince(k, p->seq)) {
    *entry = p->entry;
    return p->status;
  }
  return ask(name, k, entry);
}

void ExportFolder::adopt(std::unique_ptr<DraftFile> file, const std::string& name, std::string tag,
                         uint64_t record, const Digest& digest) {
  const std::string k = key(name);
  if (made_) made_->add(k);  // before it can be seen under way or in the folder
  // The size is read here because the next step gives the file away.
  uint64_t seq = names_.add(k, file->bytes(), digest);
  PendingFile pending = drafts_->adopt(std::move(file));
  pending.name = name;
  pending.tag = std::move(tag);
  pending.seq = seq;
  pending.record = record;
  pending.digest = digest;
  // Comes last: from here on the callback may forget the name, which `names_` must hold by then.
  publisher_->add(std::move(pending));
}

void ExportFolder::collectFailures(std::vector<Unpublished>* failed) {
  publisher_->takeFailures(failed);
}

void ExportFolder::close(std::function<void(const std::vector<Unpublished>&)> done) {
  publisher_->close([this, done = std::move(done)] {
    std::vector<Unpublished> failed;
    publisher_->takeFailures(&failed);
    done(failed);
  });
}

void ExportFolder::removeStaleTemporaries() {
  std::vector<std::string> names;
  // Without a full list nothing is removed.
  if (!listedTemporaries(&names).ok()) return;
  uint64_t self = shared_.fs.processId();
  for (const std::string& name : names) {
    uint64_t owner = temporaryOwner(name);
    // Another run may be writing in this folder: only what a finished process left goes.
    if (owner == 0 || owner == self || shared_.fs.processAlive(owner)) continue;
    folder_->remove(name);
  }
}

Status ExportFolder::lookUpOnDisk(const std::string& name, Entry* entry) {
  return folder_->lookUp(name, entry);
}

Status ExportFolder::openRead(const std::string& name, std::unique_ptr<FileReader>* reader) {
  return folder_->openRead(name, reader);
}

// These counts are 0 until open() has made the publisher.
size_t ExportFolder::gathered() const { return publisher_ ? publisher_->gathered() : 0; }
uint64_t ExportFolder::published() const { return publisher_ ? publisher_->published() : 0; }
uint64_t ExportFolder::publishedBytes() const {
  return publisher_ ? publisher_->publishedBytes() : 0;
}
