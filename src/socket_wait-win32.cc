#include <winsock2.h>

#include <string>

#include "socket_wait.h"

Status waitSocket(int socket, bool forWrite, int timeoutMs) {
  if (socket < 0) return Status::Error("no socket to wait on");
  // libpq hands a SOCKET out as an int; an fd_set of one socket has no limit on its value here.
  fd_set set, failed;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  failed = set;  // a refused connect shows here
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed,
                 timeoutMs < 0 ? nullptr : &limit);
  if (n > 0) return Status();
  if (n == 0) return Status::Error("timeout expired");
  return Status::Error("select() failed: error " + std::to_string(WSAGetLastError()));
}
