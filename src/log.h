// Time-stamped log lines on standard error, and the message formatting they use.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One operand of a log message: a text, an integer or a list of texts.
struct LogArg {
  enum Kind { kText, kInt, kList };
  LogArg(std::string_view t) : kind(kText), text(t) {}
  LogArg(const std::string& t) : kind(kText), text(t) {}
  LogArg(const char* t) : kind(kText), text(t) {}
  LogArg(int v) : kind(kInt), num(v) {}
  LogArg(long v) : kind(kInt), num(v) {}
  LogArg(long long v) : kind(kInt), num(v) {}
  LogArg(unsigned long v) : kind(kInt), num(static_cast<int64_t>(v)) {}
  LogArg(unsigned long long v) : kind(kInt), num(static_cast<int64_t>(v)) {}
  LogArg(const std::vector<std::string>& l) : kind(kList), list(&l) {}

  Kind kind;
  std::string_view text;
  int64_t num = 0;
  const std::vector<std::string>* list = nullptr;
};

// Expands `format`: "%s" takes a text (a list is written "[a b c]"), "%d" an integer, "%.Nd" an
// integer padded with zeros to at least N digits, "%%" a percent sign. Operands beyond the
// placeholders are ignored; a placeholder without an operand is written "%!s(MISSING)".
std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args);

// Joins the operands, each turned into text as "%s" or "%d" would, with single spaces.
std::string joinOperands(std::initializer_list<LogArg> args);

// The whole log line for `message` at local time `when`: "YYYY/MM/DD HH:MM:SS message" and one
// line feed (a line feed that ends the message is that one). The message is shown as
// printableName() shows it, so the line is one line and holds no control character.
std::string logLine(std::time_t when, std::string_view message);

// Writes one log line for `message` to standard error, in a single write (or into the batch of
// the calling thread, see LogBatch).
void logMessage(std::string_view message);

// While one lives, the log lines of its thread are gathered and written together when it ends,
// which saves a system call per line when many short records are handled in a row. One thread
// at a time may have one.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  bool owner_;  // the outermost batch of its thread
};

// Any thread: writes the lines that a LogBatch holds now, so that no file is published before
// its line is on the log.
void flushLogBatch();

// A place in the log for lines that are known only later (the last lines of a schema whose files
// are still being published while the next schema goes on): every line logged after the slot was
// made, by any thread, waits until it is filled. The thread that makes it, its only user until
// fill(), must log nothing it needs out before then.
class LogSlot {
 public:
  LogSlot();   // after every line logged so far, those of a live LogBatch included
  ~LogSlot();  // fills it with nothing unless filled
  LogSlot(const LogSlot&) = delete;
  LogSlot& operator=(const LogSlot&) = delete;

  // Any thread, once: runs `lines`, whose log lines on this thread go into the slot, then writes
  // the slot and what waited behind it.
  void fill(const std::function<void()>& lines);

  struct Part;

 private:
  std::shared_ptr<Part> part_;
};

// On the fatal path: writes every line held behind a slot not filled, in order.
void flushHeldLog();

// Formatted and list-style log lines.
inline void logf(std::string_view format, std::initializer_list<LogArg> args) {
  logMessage(formatMessage(format, args));
}
inline void logln(std::initializer_list<LogArg> args) { logMessage(joinOperands(args)); }
