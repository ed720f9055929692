#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>

#include "names.h"
#include "platform.h"
#include "settings.h"

Platform hostPlatform() { return Platform::kPosix; }

void initProcess() {
  // Batches of files are kept open until they are durable: allow as many descriptors as the
  // system lets this process have.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Rows come and go at up to a few MiB each: taken from the system and given back when freed,
  // instead of by a heap that, by default, raises this threshold to the largest block freed and
  // then keeps what it held (4 jobs on 240 files of up to 2 MiB peaked at 55-60 MiB, with this
  // at 46-52 MiB, in the same time).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
