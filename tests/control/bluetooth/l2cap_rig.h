// Test support for the SDP and GATT servers: hex text both ways, a client on
// one of the controller model's L2CAP listeners, and an attribute store
// with a fixed address, a name and a manager.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/bluetooth/AttRequest.h"
#include "platform/BluetoothSockets.h"

namespace vrxtest {

// Hex digits, blanks ignored.
inline std::vector<unsigned char> HexBytes(const std::string& sHex) {
  std::string sDigits;
  for (char c : sHex)
    if (c != ' ') sDigits += c;
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < sDigits.size(); i += 2)
    v.push_back(static_cast<unsigned char>(std::stoul(sDigits.substr(i, 2), nullptr, 16)));
  return v;
}

inline std::string UpperHex(const unsigned char* p, size_t n) {
  std::string s;
  char sz[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof(sz), "%02X", p[i]);
    s += sz;
  }
  return s;
}
inline std::string UpperHex(const std::vector<unsigned char>& v) { return UpperHex(v.data(), v.size()); }

// A client of the model's listener sName ("l2cap-psm-1", ...): connects and
// sends its address (lowest byte first); -1 when refused.
inline int ConnectL2CAP(const std::string& sName, const unsigned char abAddress[6]) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sPath = btsock::ModelFolder() + "/" + sName;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || send(fd, abAddress, 6, MSG_NOSIGNAL) != 6) {
    close(fd);
    return -1;
  }
  return fd;
}

class CFixedAttStore final : public BT::IBTAttStore {
 public:
  explicit CFixedAttStore(IConnectionProtocolManagement* pManager = nullptr, const std::string& sName = "VRX unit")
      : m_sName(sName), m_pManager(pManager) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool GetLocalAddress(std::string& s) override {
    s = "00:1A:7D:DA:71:13";
    return true;
  }
  bool GetDeviceName(std::string& s) override {
    if (m_sName.empty()) return false;
    s = m_sName;
    return true;
  }
  IConnectionProtocolManagement* GetConnectionManagement() override { return m_pManager; }

  std::string m_sName;
  IConnectionProtocolManagement* m_pManager;
};

}  // namespace vrxtest
