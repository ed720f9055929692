/*
 * Formats a run's summary line from the counts it is given, with the time cut to one decimal:
 * 12.34 seconds reads 12.3.
 */
#include "run_counts.h"

#include <cstdio>

#include "log.h"

std::string summaryLine(const ExportCounts& c, int64_t schemas, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  return formatMessage(
      "Summary: %d record in %d schema: %d written (%d bytes), %d already exist, %d empty, "
      "%d not exported; %s s",
      {c.records, schemas, c.written, c.bytes, c.existing, c.empty, c.notExported, time});
}
