#include "split_ranges.h"

#include <algorithm>
#include <cstdint>

#include "db.h"
#include "record.h"

namespace {

// A schema whose content is smaller than this per range is fetched in one piece.
constexpr uint64_t kMinRangeBytes = 1u << 20;
// A larger stored files' table is cut from a sample of about this many of its pages (2 MiB, a few
// milliseconds): reading the size of each of 1,000,000 small files took 0.74 s, before any
// range could start, and made a rerun with four connections slower than with one.
constexpr int64_t kSampledPages = 256;

// What a stored file of the table aliased `t` weighs in a range.
std::string weight(const char* t) {
  return std::string("coalesce(pg_catalog.octet_length(") + t +
         ".dati),0) OPERATOR(pg_catalog.+) " + std::to_string(kRecordOverhead);
}

}  // namespace

Status splitRanges(PGconn* conn, const std::string& quotedSchema, const FilesTable& files,
                   size_t ranges, std::vector<std::string>* bounds) {
  bounds->clear();
  if (ranges < 2) return Status();
  // One pass over the stored files alone, or over a sample of their pages: each one's weight, and
  // with the first row the total. octet_length() of a stored value is known without reading (or
  // decompressing) it. The join with the attachments and a window over it cost the server four
  // times the scan (0.36 s against 0.09 s for 100,000 small files), which made several
  // connections slower than one for a rerun; ranges are only cut by guid, so a stored file that
  // no attachment names only makes the ranges a little less even, as a sample does. Whatever the
  // bounds, every record falls in exactly one range. A null guid joins no attachment, and must
  // never be a bound. The share of the pages read is in millionths of a percent, written
  // without the locale's decimal point.
  int64_t millionths = 100'000'000;
  if (files.physical && files.pages > kSampledPages) {
    millionths = std::max<int64_t>(millionths * kSampledPages / files.pages, 1);
  }
  const double percent = static_cast<double>(millionths) / 1e6;
  std::string sample;
  if (millionths < 100'000'000) {
    std::string fraction = std::to_string(millionths % 1'000'000);
    fraction.insert(0, 6 - fraction.size(), '0');
    sample = " tablesample pg_catalog.system (" + std::to_string(millionths / 1'000'000) + "." +
             fraction + ") repeatable (0) ";
  }
  const std::string from = " from " + quotedSchema + ".tb_files ";
  RowStream rows(conn);
  Status s = rows.start("select f.guid, " + weight("f") + ", (select pg_catalog.sum(" +
                        weight("g") + ")" + from + "g" + sample + " where g.guid is not null)" +
                        from + "f" + sample + " where f.guid is not null order by f.guid ");
  if (!s.ok()) return s;
  uint64_t sum = 0, share = 0, next = 0;
  std::string last;
  bool cut = false;  // the range is full: cut before the next stored file
  for (;;) {
    bool more = false;
    s = rows.next(&more);
    if (!s.ok()) return s;
    if (!more) break;
    NullText guid;
    int64_t size = 0;
    s = rows.text(0, &guid);
    if (s.ok()) s = rows.int64(1, &size);
    if (s.ok() && share == 0) {
      int64_t sampled = 0;
      s = rows.int64(2, &sampled);
      double all = static_cast<double>(sampled) * 100 / percent;
      // Too small to be worth cutting: the rest of the stream is read and dropped.
      if (s.ok() && all < static_cast<double>(kMinRangeBytes * 2)) return Status();
      ranges =
          static_cast<size_t>(std::min<double>(static_cast<double>(ranges), all / kMinRangeBytes));
      share = next = static_cast<uint64_t>(sampled) / ranges;
    }
    if (!s.ok()) return s;
    if (cut && guid.value != last) {
      std::string literal;
      s = quoteLiteral(conn, last, &literal);
      if (!s.ok()) return s;
      bounds->push_back(literal);
      cut = false;
    }
    last.assign(guid.value);
    sum += static_cast<uint64_t>(size);
    if (sum >= next && bounds->size() + 1 < ranges) {
      cut = true;
      next += share;
    }
  }
  return Status();
}
