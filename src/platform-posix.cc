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
}

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
