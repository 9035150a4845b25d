// The texts the Wi-Fi maintenance gives the daemons and the driver: the
// WPA pre-shared key, wpa_supplicant's WEP and WPA configurations, hostapd's
// configuration and the driver access point's AP_SET_CFG command.
//
// Names and passphrases come from settings: in the files they appear only
// as hexadecimal (ssid=, ssid2=, wep_key0=) or as the 64-digit key, so no
// quote or line break in them can add a line such as a library path the
// daemon would load. The driver command refuses a name that its text form
// cannot carry.
#pragma once

#include <string>
#include <vector>

namespace WIFI {

// wpa_supplicant's control folder (under the unit root).
constexpr const char* kControlFolder = "/var/run/wpa_supplicant";

// IEEE 802.11i's pre-shared key: PBKDF2-HMAC-SHA1 over the passphrase with
// the network name as salt, 4096 rounds, 32 bytes, as 64 lower-case hex
// digits; empty when the hash is not available.
std::string CalculateWPAKey(const std::string& sPassPhrase, const std::string& sSSID);

// Lower-case hexadecimal of the bytes.
std::string HexText(const std::string& sBytes);

std::string WEPSupplicantConfig(const std::string& sSSID, const std::string& sWEPKey);
// sPSK: the 64 hex digits of CalculateWPAKey.
std::string WPASupplicantConfig(const std::string& sSSID, const std::string& sPSK);
// With an empty key the network is open.
std::string HostapdConfig(const std::string& sInterface, const std::string& sSSID, const std::string& sPSK);

// A name the driver's ASCII_CMD text can carry: no ',', '"', '$', '`',
// '\\' or control character.
bool IsDriverSafeSSID(const std::string& sSSID);
// The argument vector of the driver's AP_SET_CFG command ("/sbin/iwpriv",
// interface, "AP_SET_CFG", the ASCII_CMD text); with bMaskKey the key is
// replaced by the mask for logging. Open (empty key) uses "open".
std::vector<std::string> APSetConfigCommand(const std::string& sInterface, const std::string& sSSID,
                                            const std::string& sKey, int iChannel, bool bMaskKey);

}  // namespace WIFI
