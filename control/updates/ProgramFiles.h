// The files a programming tool or a download hands the unit (/tmp/upgrade.tgz,
// /tmp/flash.bin): made anew each time, so that a link planted at the path
// is removed and never followed, readable by the unit's user only.
#pragma once

#include <string>

namespace upg {

// Removes what stands at sPath (a link itself, never its target) and makes
// a new empty file there for writing (O_EXCL | O_NOFOLLOW, 0600). The
// descriptor, or -1 with errno set.
int CreateFileAnew(const std::string& sPath);
// Writes all iLength bytes (EINTR retried); false on a failed or short write.
[[nodiscard]] bool WriteWhole(int fd, const void* pData, int iLength);

}  // namespace upg
