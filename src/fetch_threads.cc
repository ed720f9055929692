/*
 * Grows the sets of worker threads to the sizes asked for and never shrinks them, so later calls
 * reuse them.
 */
#include "fetch_threads.h"

#include <cstdint>

void FetchThreads::ensure(size_t nFetchers, size_t nPreparers) {
  if (helpers.size() < nFetchers) helpers.resize(nFetchers);
  while (fetchers.size() < nFetchers)
    fetchers.push_back(std::make_unique<Worker>(SIZE_MAX, SIZE_MAX));
  while (preparers.size() < nPreparers) {
    preparers.push_back(std::make_unique<Worker>(SIZE_MAX, SIZE_MAX));
  }
}
