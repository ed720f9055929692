// The threads that fetch and prepare a schema's rows, made once per run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "worker.h"

// The threads that fetch and prepare rows, made once per run and lent to each schema's fetch.
// Only the deciding thread calls it.
class FetchThreads {
 public:
  // Makes sure there are at least `fetchers` fetching and `preparers` preparing threads.
  void ensure(size_t fetchers, size_t preparers);
  // Each fetching thread's helpers, which share looking up the records it reads without content
  // (readRecords()): made as needed, and kept for every range and schema after. Declared first,
  // so that they end after the fetching threads that use them.
  std::vector<std::vector<std::unique_ptr<Worker>>> helpers;
  std::vector<std::unique_ptr<Worker>> fetchers, preparers;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());  // asked once
};
