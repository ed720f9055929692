#include "record_preparer.h"

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "base64.h"
#include "names.h"

namespace {

// Decodes base64 `content` piece by piece (of `piece` bytes), handing each piece to `sink`. Sets
// `*len` to the bytes decoded and returns the decoding error, if any.
Status decodeInPieces(std::string_view content, size_t piece,
                      const std::function<void(const uint8_t*, size_t)>& sink, uint64_t* len) {
  std::vector<uint8_t> buffer(Base64Decoder::maxDecodedSize(std::min(piece, content.size())));
  Base64Decoder decoder;
  *len = 0;
  for (size_t at = 0; at < content.size(); at += piece) {
    size_t n = 0;
    Status bad = decoder.update(content.substr(at, piece), buffer.data(), &n);
    *len += n;
    if (!bad.ok()) return bad;
    if (n > 0) sink(buffer.data(), n);  // an empty piece may have no buffer at all
  }
  return decoder.finish();
}

// Whether the next `n` bytes of `in` are `data`; `*disk` is a buffer, `*error` a failure to read.
bool sameAsRead(FileReader& in, const uint8_t* data, size_t n, std::vector<uint8_t>* disk,
                Status* error) {
  if (disk->size() < n) disk->resize(n);
  size_t at = 0;
  for (size_t got = 1; at < n && got > 0; at += got) {
    *error = in.read(disk->data() + at, n - at, &got);
    if (!error->ok()) return false;
  }
  return at == n && std::memcmp(disk->data(), data, n) == 0;
}

}  // namespace

std::string fileName(const NullText& id, const NullText& ext) {
  return std::string(id.value) + "." + std::string(ext.value);
}

bool quickSkip(const Entry& entry, const Record& record) {
  if (record.storedLen <= 0) return true;
  const SizeBounds& b = record.bounds;
  if (b.kind == SizeBounds::kInvalid) return true;
  return b.kind == SizeBounds::kRange && entry.kind == Entry::kFile && entry.size >= b.lo &&
         entry.size <= b.hi;
}

void RecordPreparer::probe(WorkItem& row) {
  // Only a name that is safe is ever shown to the file system.
  std::string name = fileName(row.record.id, row.record.ext);
  if (nameProblem(name, hostPlatform()).empty()) folder_.probe(name, &row.probe);
}

bool RecordPreparer::inspect(WorkItem& row) {
  probe(row);
  if (!row.probe.done || row.record.storedLen <= 0) return false;  // nothing to write or compare
  const ExportFolder::Probe& p = row.probe;
  if (p.again || !p.status.ok() || p.entry.kind == Entry::kMissing) return true;
  return verify_ || !quickSkip(p.entry, row.record);
}

Status RecordPreparer::decode(std::string_view content, DraftFile* file, FileReader* against,
                              bool digest, Decoded* out) {
  Status failed, read;
  std::optional<ContentDigest> sha;  // made only when wanted: it costs an allocation
  if (digest) sha.emplace();
  bool same = against != nullptr;
  std::vector<uint8_t> disk;
  Status bad = decodeInPieces(
      content, piece_,
      [&](const uint8_t* data, size_t n) {
        if (sha) sha->add(data, n);
        // After a failed write decoding goes on: the decision needs the size.
        if (file != nullptr && failed.ok()) failed = file->write(data, n);
        if (same) same = sameAsRead(*against, data, n, &disk, &read);
      },
      &out->size);
  out->done = true;
  out->bad = bad;
  if (sha) out->digest = sha->finish();
  if (against != nullptr) {
    if (same) {  // nothing may follow
      uint8_t extra;
      size_t got = 0;
      read = against->read(&extra, 1, &got);
      same = read.ok() && got == 0;
    }
    out->sameness = same ? Decoded::kSame : Decoded::kDiffers;
    out->compareError = read;
  }
  return failed;
}

bool RecordPreparer::prepare(WorkItem& row, const std::function<void()>& beforeWait) {
  Record& r = row.record;
  if (r.hasContent) r.bounds = recordBounds(r.storedLen, r.content.value);
  if (!row.probe.done) probe(row);
  const ExportFolder::Probe& p = row.probe;
  bool content =
      row.record.hasContent && row.record.content.valid && !row.record.content.value.empty();
  bool wantFile =
      content && p.done && (p.again || (p.status.ok() && p.entry.kind == Entry::kMissing));
  std::unique_ptr<DraftFile> file;
  Status s;
  if (wantFile) {
    if (beforeWait) beforeWait();
    s = folder_.startFile(std::move(row.turn), &file);
    if (s.ok() && !file) return false;  // no room now: wait for the turn
  }
  Decoded& out = row.decoded;
  if (wantFile) {
    // A later record of this name, or one whose file this run publishes meanwhile, is compared
    // with it by its digest.
    Status wrote = decode(row.record.content.value, file.get(), nullptr, verify_, &out);
    if (s.ok()) s = wrote;
    if (s.ok() && out.bad.ok()) s = file->end();
    if (!s.ok()) out.writeError = s.text();
    if (s.ok() && out.bad.ok()) out.file = std::move(file);
  } else if (content && p.status.ok() && p.entry.kind != Entry::kMissing &&
             (verify_ || !quickSkip(p.entry, row.record))) {
    // A file is there: what the decision needs to judge it, in one pass over the content.
    std::unique_ptr<FileReader> in;
    if (verify_ && p.entry.kind == Entry::kFile) {
      out.compareError = folder_.openRead(fileName(row.record.id, row.record.ext), &in);
    }
    decode(row.record.content.value, nullptr, in.get(), false, &out);
    if (!in && verify_ && p.entry.kind == Entry::kFile) out.sameness = Decoded::kDiffers;
  }
  if (out.done) row.record.dropContent();
  return true;
}
