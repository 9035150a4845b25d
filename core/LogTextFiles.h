// The unit's log files as text for a console or a diagnostic report: the
// whole file with every line end (CR, LF or CR LF) turned into CR LF.
#pragma once

#include <string>

class CMemBlockPtr;

namespace mu {

// Reads the file at wsPath (already mapped onto the unit root) into block
// as zero-terminated text with CR LF line ends. When 0 < iLimit, the text
// and its terminator take at most iLimit bytes of the block (a line end at
// the cut may lose its LF); the bytes after them are left as they were.
// The block is grown when it is shorter than what is written. Returns the
// text's length; 0 for an empty file, -1 when the file cannot be read or
// the block cannot be grown.
[[nodiscard]] int ReadFileReplaceNewLinesLimited(const std::wstring& wsPath, CMemBlockPtr& block, int iLimit);
// The same on the system log and on the crash log of the unit.
[[nodiscard]] int ReadSysLogFile(CMemBlockPtr& block, int iLimit);
[[nodiscard]] int ReadCrashesFile(CMemBlockPtr& block, int iLimit);

}  // namespace mu
