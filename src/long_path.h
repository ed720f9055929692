// Paths for the Windows file functions in their "\\?\" form, which no length limit applies to.
// Plain text work, so that it is tested on every platform.
#pragma once

#include <string>
#include <string_view>

// The path of `relative` ("/"-separated) below `base`, an absolute folder as GetFullPathNameW
// gives it ("C:\work", "\\server\share\work", or already "\\?\..."), in "\\?\" form with
// backslashes only: "\\?\C:\work\attachment\s\a.pdf", "\\?\UNC\server\share\work\...".
std::string windowsLongPath(std::string_view base, std::string_view relative);
