// The single exit path for unrecoverable errors.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

// Exit statuses of the program.
enum ExitCode {
  kExitComplete = 0,
  kExitNotConfirmed = 1,
  kExitFatal = 2,
  kExitIncomplete = 3,
  kExitUsage = 64,
};

// A secret that must never reach the output: the fatal report writes "***" in its place.
void setSecret(std::string secret);

// Writes the log lines still held (LogSlot), then "panic: " and `text` (secrets hidden) and a line
// break to standard error, and ends the process with kExitFatal at once: no destructor runs, since
// other threads may still be running. The caller has waited for what must be logged first.
[[noreturn]] void fatal(std::string_view text);

// Returns when `s` is OK; otherwise the fatal stop with its text.
void checkErr(const Status& s);
