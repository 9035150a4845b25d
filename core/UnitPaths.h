// The unit keeps its files at fixed places ("/etc/velmarix/data/VRX/...",
// pipes in "/tmp", recordings under "/media", board files under "/sys",
// "/dev" and "/proc"). Every such path is mapped here onto the unit's root:
// "/" on the board ($VRX_ROOT=/), another folder elsewhere (ChooseUnitRoot), so the unit runs
// without root privileges and every test runs in its own tree. No other code
// builds an absolute path of the unit by itself.
#pragma once

#include <string>

namespace mu {

// The root a process starts with: $VRX_ROOT when set ("/" on the board),
// else "run" under the current folder (a user data folder when there is no
// usable current folder); never "/" unless asked for.
std::string ChooseUnitRoot();

// The root without a trailing slash ("" for "/").
std::string GetUnitRoot();

// Replaces the root for this process ("" or "/" restores the board layout);
// meant for tests and for start-up before any thread runs.
void SetUnitRoot(const std::string& sRoot);

// Maps an absolute fixed path of the unit onto the root; a relative path is
// returned unchanged.
std::string UnitPath(const std::string& sFixedPath);
std::wstring UnitPath(const std::wstring& wsFixedPath);

}  // namespace mu
