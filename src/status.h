// A failure carried as a value: either OK or an error with its text.
#pragma once

#include <string>
#include <utility>

// Returns the failure from the calling function when `expr`, a Status, is one.
#define RETURN_IF_ERROR(expr)          \
  do {                                 \
    Status status_ = (expr);           \
    if (!status_.ok()) return status_; \
  } while (0)

class Status {
 public:
  // Success.
  Status() = default;
  // A failure described by `text`.
  static Status Error(std::string text) { return Status(std::move(text), true); }

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

 private:
  Status(std::string text, bool failed) : text_(std::move(text)), failed_(failed) {}
  std::string text_;
  bool failed_ = false;
};
