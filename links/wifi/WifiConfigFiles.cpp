// The daemons' and the driver's texts (see WifiConfigFiles.h).
#include "links/wifi/WifiConfigFiles.h"

#include <nettle/sha1.h>

#include <cstdint>
#include <cstring>

#include "core/SecretMask.h"
#include "core/UnitPaths.h"
#include "security/tls/HashContext.h"

namespace {

// Builds the strings that set up a Wi-Fi link and touches no file or process itself.
// CalculateWPAKey turns a passphrase into hex digits, which then go unchanged into the WPA,
// hostapd or driver text, while HexText encodes names and WEP keys. An empty key selects an open
// network in HostapdConfig and APSetConfigCommand, so a caller must tell a failed key calculation
// from a missing passphrase.
constexpr int kWPAKeyRounds = 4096;
constexpr size_t kWPAKeyBytes = 32;

}  // namespace

namespace WIFI {

std::string HexText(const std::string& sBytes) {
  static const char s_achDigits[] = "0123456789abcdef";
  std::string sHex;
  sHex.reserve(sBytes.size() * 2);
  // Unsigned, so a byte such as 0xE9 indexes the digits with 14 and 9 and never with a negative
  // number.
  for (unsigned char c : sBytes) {
    sHex.push_back(s_achDigits[c >> 4]);
    sHex.push_back(s_achDigits[c & 15]);
  }
  return sHex;
}

std::string CalculateWPAKey(const std::string& sPassPhrase, const std::string& sSSID) {
  SHashContext hmac;
  if (!hmac.Init(&nettle_sha1)) return std::string();
  // The key is set once; each Digest below must leave the context ready for another message under
  // it.
  hmac.SetKey(sPassPhrase.size(), reinterpret_cast<const uint8_t*>(sPassPhrase.data()));
  std::string sKey;
  // A block yields 20 bytes, so two are needed: 20 from the first and 12 from the second.
  for (uint32_t uBlock = 1; sKey.size() < kWPAKeyBytes; ++uBlock) {
    // The block number follows the salt in big-endian order, starting at 00 00 00 01.
    const uint8_t abIndex[4] = {static_cast<uint8_t>(uBlock >> 24), static_cast<uint8_t>(uBlock >> 16),
                                static_cast<uint8_t>(uBlock >> 8), static_cast<uint8_t>(uBlock)};
    uint8_t abU[SHA1_DIGEST_SIZE];
    uint8_t abT[SHA1_DIGEST_SIZE];
    hmac.Update(sSSID.size(), reinterpret_cast<const uint8_t*>(sSSID.data()));
    hmac.Update(sizeof abIndex, abIndex);
    hmac.Digest(sizeof abU, abU);
    // The first digest counts as round one, so the loop adds 4095 more.
    memcpy(abT, abU, sizeof abT);
    for (int i = 1; i < kWPAKeyRounds; ++i) {
      hmac.Update(sizeof abU, abU);
      hmac.Digest(sizeof abU, abU);
      for (size_t j = 0; j < sizeof abT; ++j) abT[j] ^= abU[j];
    }
    const size_t uTake = kWPAKeyBytes - sKey.size() < sizeof abT ? kWPAKeyBytes - sKey.size() : sizeof abT;
    sKey.append(reinterpret_cast<const char*>(abT), uTake);
  }
  return HexText(sKey);
}

// The control folder under the unit root; "DIR=" so that the group is
// read as the group and not as part of the path.
static std::string ControlInterfaceLine() {
  return "ctrl_interface=DIR=" + mu::UnitPath(std::string(kControlFolder)) + " GROUP=wheel\n";
}

std::string WEPSupplicantConfig(const std::string& sSSID, const std::string& sWEPKey) {
  return ControlInterfaceLine() + "network={\n\tssid=" + HexText(sSSID) + "\n\tkey_mgmt=NONE\n\twep_key0=" + HexText(sWEPKey) +
         "\n\twep_tx_keyidx=0\n\tpriority=5\n\tauth_alg=SHARED\n}\n";
}

// sPSK goes in unquoted, because wpa_supplicant would take a quoted value as a passphrase and hash
// it again.
std::string WPASupplicantConfig(const std::string& sSSID, const std::string& sPSK) {
  return ControlInterfaceLine() + "network={\n\tssid=" + HexText(sSSID) + "\n\tpsk=" + sPSK + "\n}\n";
}

std::string HostapdConfig(const std::string& sInterface, const std::string& sSSID, const std::string& sPSK) {
  std::string sText = "interface=" + sInterface + "\nssid2=" + HexText(sSSID) + "\nhw_mode=g\n";
  if (!sPSK.empty())
    sText += "wpa=3\nwpa_psk=" + sPSK + "\n";
  else
    sText += "auth_algs=1\n";
  return sText;
}

bool IsDriverSafeSSID(const std::string& sSSID) {
  // Bytes from 0x80 up pass, so UTF-8 names are accepted.
  for (unsigned char c : sSSID)
    if (c < 0x20 || c == 0x7f || c == ',' || c == '"' || c == '$' || c == '`' || c == '\\') return false;
  return true;
}

std::vector<std::string> APSetConfigCommand(const std::string& sInterface, const std::string& sSSID,
                                            const std::string& sKey, int iChannel, bool bMaskKey) {
  // Taken from the real key, so the masked text shows the same SEC value as the command that runs.
  const bool bSecured = !sKey.empty();
  const std::string sShownKey = bSecured && bMaskKey ? std::string(mu::g_szMaskedSecret) : sKey;
  const std::string sText = "ASCII_CMD=AP_CFG,SSID=" + sSSID + ",SEC=" + (bSecured ? "wpa2-psk" : "open") +
                            ",KEY=" + sShownKey + ",CHANNEL=" + std::to_string(iChannel) +
                            ",PREAMBLE=0,MAX_SCB=8,END";
  return {"/sbin/iwpriv", sInterface, "AP_SET_CFG", sText};
}

}  // namespace WIFI
