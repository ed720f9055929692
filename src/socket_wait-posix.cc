/*
 * Waits on one descriptor with poll(); a hang-up or socket error also counts as ready, and shows
 * at the caller's next operation.
 */
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "socket_wait.h"

Status waitSocket(int socket, bool forWrite, int timeoutMs) {
  // poll() ignores a negative descriptor and would merely sit out the timeout.
  if (socket < 0) return Status::Error("no socket to wait on");
  pollfd p{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n > 0) return Status();
    if (n == 0) return Status::Error("timeout expired");
    if (errno != EINTR) return Status::Error(std::string("poll() failed: ") + std::strerror(errno));
  }
}
