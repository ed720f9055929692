// One attachment record of a schema, as the server gives it: read with its content, or with only
// what the server knows of the content (its stored length and first bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base64.h"
#include "db.h"

// The first bytes of a record's content that the record query reads when it leaves the content
// out: enough for two lines of the usual layouts (64 or 76 characters).
inline constexpr size_t kHeadBytes = 200;

// Content fetched apart from its record, shared by the records of one stored file.
struct FetchedContent {
  PgResult result;
  std::string bytes;  // a bytea column's bytes
  NullText value;
};

// One record, as the server gave it. Its text fields point into its own storage, so it stays
// where it was made.
struct Record {
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  PgResult result;  // the record as fetched with its content, one row
  // A column's bytes, when it is bytea or was copied out of its result.
  std::string idBytes, extBytes, contentBytes;
  NullText id, ext;
  NullText content;         // valid only when `hasContent`
  bool hasContent = false;  // `content` is the record's content (NULL reads as not valid)
  int64_t storedLen = -1;   // the content's stored length in bytes; -1 for NULL
  // What `storedLen` and the first kHeadBytes bytes of the content tell of the decoded size: set
  // where it is read when it comes without content, and where it is prepared when with.
  SizeBounds bounds;
  std::string address;  // of its stored file ("tableoid ctid"), when read without content
  std::shared_ptr<FetchedContent> fetched;
  // What dropContent() let go of, for the thread that read it to free (OrderedFetch): the heap
  // keeps an arena per thread, and a block freed on another thread takes its arena's lock from
  // under the reader's next allocations.
  struct Spent {
    PgResult result;
    std::shared_ptr<FetchedContent> fetched;
    std::string content;  // the content's bytes, when copied out of its result
  } spent;

  // Lets go of the content, keeping the other columns, once what was made of it stands for it.
  void dropContent();
};

// What a record costs in memory beyond its bytes: its WorkItem takes 648 bytes (x86-64), and its
// heap blocks (the shared item, its id, its place in its range's queue) about 150 more. Counted
// at 2 KiB, a range's rows without content held a third of its room, and the reader of a rerun
// with files missing waited for room while the files behind its turn were prepared.
inline constexpr size_t kRecordOverhead = 1024;
// What a record read with its content counts beyond that. It sets how many rows of content wait
// to be prepared and decided: with 1 KiB less, a first run of 100,000 small files took 1.05 of
// the time.
inline constexpr size_t kContentOverhead = 1024;

// What a stored length of `storedLen` (-1 for NULL) and the first kHeadBytes bytes of the content,
// `head`, tell of a record's decoded size: nothing to write for an empty or NULL content.
SizeBounds recordBounds(int64_t storedLen, std::string_view head);

// The weight of a record waiting in memory: every byte it holds (its content, id, extension and
// address), what a record costs beyond them, and with content kContentOverhead.
size_t recordWeight(const Record& record);
