// What became of a run's schemas and records, for its summary and its exit status. Kept by the
// deciding thread.
#pragma once

#include <cstdint>
#include <string>

#include "decide.h"

struct RunCounts {
  int64_t schemasNotExported = 0;  // skipped whole, each with its line on the log
  int64_t patternsUnmatched = 0;   // a -n pattern that chose no schema
  ExportCounts records;

  // Whether every schema and record chosen was exported (or, with --list, could be).
  bool complete() const {
    return schemasNotExported == 0 && records.notExported == 0 && patternsUnmatched == 0;
  }
};

// The summary line of a run that exported `schemas` schemas in `seconds`.
std::string summaryLine(const ExportCounts& c, int64_t schemas, double seconds);
