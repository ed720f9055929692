#include "log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "mutex.h"
#include "printable.h"

namespace {

void appendArg(std::string* out, const LogArg& a) {
  switch (a.kind) {
    case LogArg::kText:
      out->append(a.text);
      break;
    case LogArg::kInt:
      out->append(std::to_string(a.num));
      break;
    case LogArg::kList:
      out->push_back('[');
      for (size_t i = 0; i < a.list->size(); ++i) {
        if (i > 0) out->push_back(' ');
        out->append((*a.list)[i]);
      }
      out->push_back(']');
      break;
  }
}

void appendPadded(std::string* out, int64_t v, size_t width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out->push_back('-');
  if (digits.size() < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  const LogArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    // Parse "%[.N]verb".
    size_t j = i + 1;
    size_t width = 0;
    if (format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        width = width * 10 + static_cast<size_t>(format[j] - '0');
        ++j;
      }
    }
    if (j == format.size()) {
      out.append(format.substr(i));
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const LogArg& a = *next++;
    if (verb == 'd' && a.kind == LogArg::kInt) {
      appendPadded(&out, a.num, width);
    } else {
      appendArg(&out, a);
    }
  }
  return out;
}

std::string joinOperands(std::initializer_list<LogArg> args) {
  std::string out;
  bool first = true;
  for (const LogArg& a : args) {
    if (!first) out.push_back(' ');
    first = false;
    appendArg(&out, a);
  }
  return out;
}

namespace {

Mutex g_stampMu;
// The lines gathered by the thread that owns the live LogBatch, if any.
Mutex g_batchMu;
std::string* g_batch GUARDED_BY(g_batchMu) = nullptr;
thread_local bool t_batching = false;
// The lines a LogSlot is being filled with on this thread.
thread_local std::string* t_slotLines = nullptr;

}  // namespace

// While a slot waits, the log is a sequence of parts: slots, each followed by the lines logged
// after it. Parts go out from the front as long as none waits. Guarded by g_outMu.
struct LogSlot::Part {
  std::string text;
  bool waiting = false;
};

namespace {

// Guards the parts and the writes themselves; taken while the batch is held, never the other way.
Mutex g_outMu ACQUIRED_AFTER(g_batchMu);
std::deque<std::shared_ptr<LogSlot::Part>> g_parts GUARDED_BY(g_outMu);

void writeNow(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Writes `text` after everything logged before it.
void writeOut(const std::string& text) EXCLUDES(g_outMu) {
  MutexLock lock(g_outMu);
  if (g_parts.empty()) {
    writeNow(text);
  } else {
    g_parts.back()->text.append(text);
  }
}

// Writes the parts that no slot holds back.
void writeReady() REQUIRES(g_outMu) {
  while (!g_parts.empty() && !g_parts.front()->waiting) {
    writeNow(g_parts.front()->text);
    g_parts.pop_front();
  }
}

}  // namespace

std::string logLine(std::time_t when, std::string_view message) {
  // The stamp changes once a second; working it out again for every line would cost a look at
  // the time zone each time.
  static std::time_t cachedWhen = -1;
  static char cached[32];
  std::string line;
  {
    MutexLock lock(g_stampMu);
    if (when != cachedWhen) {
      std::tm tm{};
      const std::tm* local = std::localtime(&when);  // shared buffer: used under the lock only
      if (local != nullptr) tm = *local;
      std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
      cachedWhen = when;
    }
    line.reserve(std::strlen(cached) + message.size() + 1);
    line.append(cached);
  }
  // One message, one line: a name that holds a line feed or a terminal's control sequence is
  // shown escaped, as every other text of the message is.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  bool plain =
      std::all_of(message.begin(), message.end(), [](char c) { return c >= 32 && c < 127; });
  if (plain) {
    line.append(message);
  } else {
    line.append(printableName(message));
  }
  line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  std::string line = logLine(std::time(nullptr), message);
  if (t_slotLines != nullptr) {
    t_slotLines->append(line);
    return;
  }
  if (!t_batching) {
    writeOut(line);
    return;
  }
  MutexLock lock(g_batchMu);
  g_batch->append(line);
  if (g_batch->size() >= (64u << 10)) {
    writeOut(*g_batch);
    g_batch->clear();
  }
}

void flushLogBatch() {
  MutexLock lock(g_batchMu);
  if (g_batch != nullptr && !g_batch->empty()) {
    writeOut(*g_batch);
    g_batch->clear();
  }
}

LogBatch::LogBatch() {
  MutexLock lock(g_batchMu);
  owner_ = g_batch == nullptr;
  if (!owner_) return;
  g_batch = new std::string;
  t_batching = true;
}

LogBatch::~LogBatch() {
  if (!owner_) return;
  MutexLock lock(g_batchMu);
  writeOut(*g_batch);
  delete g_batch;
  g_batch = nullptr;
  t_batching = false;
}

LogSlot::LogSlot() : part_(std::make_shared<Part>()) {
  part_->waiting = true;
  flushLogBatch();
  MutexLock lock(g_outMu);
  g_parts.push_back(part_);
  g_parts.push_back(std::make_shared<Part>());  // the lines after it
}

LogSlot::~LogSlot() {
  if (part_->waiting) fill([] {});
}

void LogSlot::fill(const std::function<void()>& lines) {
  std::string text;
  t_slotLines = &text;
  lines();
  t_slotLines = nullptr;
  MutexLock lock(g_outMu);
  part_->text = std::move(text);
  part_->waiting = false;
  writeReady();
}

void flushHeldLog() {
  flushLogBatch();
  MutexLock lock(g_outMu);
  for (auto& p : g_parts) p->waiting = false;
  writeReady();
}
