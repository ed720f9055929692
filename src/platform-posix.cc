#include "names.h"
#include "platform.h"

Platform hostPlatform() { return Platform::kPosix; }

void initProcess() {}
