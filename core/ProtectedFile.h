// Files that are never half-written and never readable beyond their mode:
// the text goes to a file beside the target, created with the mode from the
// start, synced, then renamed over the target.
#pragma once

#include <sys/types.h>

#include <string>

namespace mu {

// False (the target untouched, the file beside it removed) when any step
// fails.
[[nodiscard]] bool WriteFileWithMode(const std::string& sPath, const std::string& sText, mode_t mode);

}  // namespace mu
