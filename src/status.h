// A failure carried as a value: either OK or an error with its text.
#pragma once

#include <string>
#include <utility>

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
