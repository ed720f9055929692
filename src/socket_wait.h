// Waiting on a socket, for a connection made step by step.
#pragma once

#include "status.h"

// Waits until `socket` can be read (or written, with `forWrite`), for at most `timeoutMs`
// milliseconds (no limit when negative). The error says why it could not wait, or
// "timeout expired".
Status waitSocket(int socket, bool forWrite, int timeoutMs);
