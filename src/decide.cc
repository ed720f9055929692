/*
 * Settles the fate of one record at a time: its file is handed to the folder, or the record is
 * counted as empty, existing or not exported, with a log line saying why for all but the empty
 * ones. decide() classifies the name through nameState(), and a taken name goes on to
 * decideTaken() and, if needed, judgeThere(). A failure to publish may surface while a later
 * record is decided, so report() corrects the picture then. The written and bytes counts are set
 * by end(), after the last decide().
 */
#include "decide.h"

#include "log.h"
#include "names.h"
#include "record_preparer.h"
#include "schema_folder.h"

// Each counter needs its own line here: one left out would vanish from the sum without an error.
ExportCounts& ExportCounts::operator+=(const ExportCounts& o) {
  records += o.records;
  written += o.written;
  bytes += o.bytes;
  existing += o.existing;
  empty += o.empty;
  notExported += o.notExported;
  return *this;
}

// The name is checked before `lookUp` runs, so an unsafe one never reaches the file system. `*why`
// stays empty for a free or a taken name.
NameState nameState(const std::string& name, const std::function<Status(Entry*)>& lookUp,
                    std::string* why) {
  *why = nameProblem(name, hostPlatform());
  if (!why->empty()) return NameState::kUnsafe;
  Entry entry;
  Status looked = lookUp(&entry);
  if (!looked.ok()) {
    *why = looked.text();
    return NameState::kUnknown;
  }
  // Anything present takes the name, even a directory; judgeThere() tells the kinds apart.
  return entry.kind == Entry::kMissing ? NameState::kFree : NameState::kTaken;
}

RecordDecider::RecordDecider(ExportFolder& folder, const std::string& schema, int64_t total,
                             bool verify)
    : folder_(folder), folderPath_(schemaFolderPath(schema)), total_(total), verify_(verify) {}

void RecordDecider::report(const std::vector<Unpublished>& failed) {
  for (const Unpublished& u : failed) {
    if (u.taken) {
      judgeTakenAtPublish(u);
    } else {
      logf("Cannot write [%s]: %s", {folderPath_ + u.name, u.reason});
      ++counts_.notExported;
    }
  }
}

// `exported` tells whether what is there passes for the record's content: it picks the counter to
// raise.
void RecordDecider::skipped(const std::string& prefix, const char* what, bool exported) {
  logln({prefix, what});
  ++(exported ? counts_.existing : counts_.notExported);
}

Status RecordDecider::digestThere(const std::string& name, Digest* digest) {
  std::unique_ptr<FileReader> in;
  Status s = folder_.openRead(name, &in);
  ContentDigest d;
  std::vector<uint8_t> buf(kPiece);
  // `got` starts at 1 only to enter the loop; a read of 0 bytes is the end. One buffer serves a
  // file of any size, and `*digest` is left alone on an error.
  for (size_t got = 1; s.ok() && got > 0;) {
    s = in->read(buf.data(), buf.size(), &got);
    if (s.ok()) d.add(buf.data(), got);
  }
  if (s.ok()) *digest = d.finish();
  return s;
}

// The name was free at decide() but taken at publishing. The row is no longer at hand, so the tag,
// size and digest kept in `u` stand in for it.
void RecordDecider::judgeTakenAtPublish(const Unpublished& u) {
  Entry entry;
  Status looked = folder_.lookUpOnDisk(u.name, &entry);
  if (!looked.ok()) {
    logln({u.tag, "cannot tell whether it exists (" + looked.text() + "). skipping."});
    ++counts_.notExported;
  } else if (entry.kind == Entry::kMissing) {  // taken, and gone again
    logf("Cannot write [%s]: %s", {folderPath_ + u.name, u.reason});
    ++counts_.notExported;
  } else {
    judgeThere(u.tag, entry, u.size, [&](bool* same) {
      Digest there{};
      Status s = digestThere(u.name, &there);
      *same = s.ok() && there == u.digest;
      return s;
    });
  }
}

// Runs from the cheapest test to the dearest: kind, size, then content. `sameAsThere` is called
// only when verifying and the sizes agree. A file of 1000 bytes against a record of 1200 is
// counted as not exported without being read.
void RecordDecider::judgeThere(const std::string& prefix, const Entry& entry, uint64_t size,
                               const std::function<Status(bool*)>& sameAsThere) {
  if (entry.kind != Entry::kFile) {
    skipped(prefix, "already exist and is not a regular file. skipping.", false);
    return;
  }
  if (entry.size != size) {
    logln({prefix, "already exist with", entry.size, "bytes, not", std::to_string(size) + ".",
           "skipping."});
    ++counts_.notExported;
    return;
  }
  // Stays true without verification, so an equal size is then enough to count as existing.
  bool same = true;
  Status compared = verify_ ? sameAsThere(&same) : Status();
  if (!compared.ok()) {
    logln({prefix, "cannot be compared (" + compared.text() + "). skipping."});
    ++counts_.notExported;
  } else if (!same) {
    skipped(prefix, "already exist with other content. skipping.", false);
  } else {
    skipped(prefix, "already exist. skipping.", true);
  }
}

Status RecordDecider::sameAsThere(const std::string& name, const FolderEntry& entry,
                                  const WorkItem& row, bool* same) {
  const Decoded& p = row.decoded;
  if (entry.underWay) {  // a file of this run, known by its digest
    *same = entry.digest == p.digest;
    return Status();
  }
  // An error of that comparison is passed on, and judgeThere() then ignores `*same`.
  if (p.sameness != Decoded::kNotCompared) {  // compared with what the look-up found
    *same = p.sameness == Decoded::kSame;
    return p.compareError;
  }
  // A file this run published since the record was prepared: rare, read here.
  Digest there{};
  Status s = digestThere(name, &there);
  *same = s.ok() && there == p.digest;
  return s;
}

void RecordDecider::decideTaken(const std::string& prefix, const std::string& name,
                                const FolderEntry& entry, const WorkItem& row) {
  if (!verify_ && quickSkip(entry, row.record)) {
    skipped(prefix, "already exist. skipping.", true);
    return;
  }
  // The quick check cannot tell, or content is compared: the decoded content decides.
  const Decoded& p = row.decoded;
  // Tested along with `done`, since a record without content must not be reported as unread.
  bool noContent = row.record.storedLen <= 0;  // NULL or empty
  if (!p.done && !noContent) {
    // Only when the file system changed its answer under the export.
    skipped(prefix, "content not read. skipping.", false);
    return;
  }
  // Counted as existing here, while under a free name the same record would be counted as empty or
  // not exported.
  if (noContent || !p.bad.ok()) {  // nothing to compare with
    skipped(prefix, "already exist. skipping.", true);
    return;
  }
  judgeThere(prefix, entry, p.size,
             [&](bool* same) { return sameAsThere(name, entry, row, same); });
}

void RecordDecider::decide(WorkItem& row) {
  ++counts_.records;
  std::string name = fileName(row.record.id, row.record.ext);
  std::string path = folderPath_ + name;
  std::string prefix = formatMessage("%.5d/%.5d [%s] ", {row.counter, total_, path});
  FolderEntry entry;
  std::string why;
  NameState state = nameState(
      name,
      [&](Entry* e) {
        // nameState() needs just the Entry part; `entry` keeps the rest, such as `underWay` and
        // the digest, for decideTaken().
        Status s = folder_.lookUp(name, &entry, &row.probe);
        *e = entry;
        return s;
      },
      &why);
  if (state == NameState::kUnsafe) {
    logln({prefix, "not a safe file name (" + why + "). skipping."});
    ++counts_.notExported;
    return;
  }
  if (state == NameState::kUnknown) {
    // Never written over, but not exported either.
    logln({prefix, "cannot tell whether it exists (" + why + "). skipping."});
    ++counts_.notExported;
  } else if (state == NameState::kTaken) {
    decideTaken(prefix, name, entry, row);
  } else if (row.record.storedLen <= 0) {  // NULL or empty content
    ++counts_.empty;
  } else if (!row.decoded.done) {
    skipped(prefix, "content not read. skipping.", false);
  } else if (!row.decoded.bad.ok()) {
    logln({prefix, "not valid base64:", row.decoded.bad.text() + ". skipping."});
    ++counts_.notExported;
  } else {
    logln({path, "len=", row.decoded.size});
    if (row.decoded.file) {
      // The folder owns the file from here on. Nothing is counted yet, as publishing can still
      // fail.
      folder_.adopt(std::move(row.decoded.file), name, prefix, static_cast<uint64_t>(row.counter),
                    row.decoded.digest);
    } else {
      logf("Cannot write [%s]: %s", {path, row.decoded.writeError});
      ++counts_.notExported;
    }
  }
  // These may belong to earlier records, so their lines can follow this record's own.
  std::vector<Unpublished> failed;
  folder_.collectFailures(&failed);
  report(failed);
}

void RecordDecider::end(const std::vector<Unpublished>& failed) {
  report(failed);
  // Assigned from the folder's totals, not added up per record.
  counts_.written = static_cast<int64_t>(folder_.published());
  counts_.bytes = static_cast<int64_t>(folder_.publishedBytes());
}
