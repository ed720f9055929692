// Checks the name rules on arbitrary names: no crash, and the properties the export relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "names.h"
#include "printable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  bool posix = nameProblem(name, Platform::kPosix).empty();
  bool windows = nameProblem(name, Platform::kWindows).empty();
  if (windows && !posix) std::abort();  // Windows is the stricter
  if (posix) {
    // A safe name stays inside its folder.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      std::abort();
    }
  }
  std::string shown = printableName(name);
  for (size_t i = 0; i < shown.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c < 32 || c == 127) std::abort();
    // No C1 control either (U+0080 to U+009F).
    if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0) {
      std::abort();
    }
  }
  if (printableName(shown) != shown) std::abort();  // what is shown is shown as it is
  return 0;
}
