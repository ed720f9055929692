/*
 * Strips a record of its content once that has been used, and works out the decoded-size bounds
 * and memory weight by which a record is judged.
 */
#include "record.h"

#include <utility>

void Record::dropContent() {
  for (auto [t, bytes] : {std::pair{&id, &idBytes}, std::pair{&ext, &extBytes}}) {
    // A bytea column already lives in its bytes; a text one is copied out of the result.
    if (t->valid && t->value.data() != bytes->data()) bytes->assign(t->value);
    // The view must point at the record's own string before `result` is moved out below, or it
    // would dangle once that result is freed.
    if (t->valid) t->value = *bytes;
  }
  content = NullText{};
  hasContent = false;
  spent.content = std::move(contentBytes);
  contentBytes.clear();
  spent.result = std::move(result);
  spent.fetched = std::move(fetched);
}

SizeBounds recordBounds(int64_t storedLen, std::string_view head) {
  if (storedLen <= 0) return SizeBounds{SizeBounds::kRange, 0, 0, 0};
  return base64SizeBounds(static_cast<uint64_t>(storedLen), head.substr(0, kHeadBytes));
}

size_t recordWeight(const Record& r) {
  return (r.hasContent ? r.content.value.size() + kContentOverhead : 0) + r.id.value.size() +
         r.ext.value.size() + r.address.size() + kRecordOverhead;
}
