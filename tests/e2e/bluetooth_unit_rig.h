// The running mediaunit with the Bluetooth controller model under its root
// (its btsnoop capture in the test's folder), started and through the
// adapter's start-up before each test; the Python peers of tests/e2e/.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/control/bt_controller_rig.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/e2e/unit_run.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

// The adapter's start-up, ending with advertising on.
inline const std::vector<std::string>& BTStartUpOpcodes() {
  static const std::vector<std::string> v = {"1003", "0C12", "1001", "0C01", "0C13", "0C6D", "0C56", "0C45",
                                             "080F", "0C24", "0C58", "2007", "0C52", "2008", "2009", "200A"};
  return v;
}

inline std::string BTJoin(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + " ";
  return s;
}

inline std::string BTHexOf(const std::string& s) {
  std::string sHex;
  char sz[3];
  for (unsigned char c : s) {
    std::snprintf(sz, sizeof(sz), "%02x", c);
    sHex += sz;
  }
  return sHex;
}

class CBluetoothUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sRoot = m_dir.File("root");
    m_pModel.reset(new CBTControllerRig(m_sRoot + "/run/bluetooth-model",
                                        R"({"adapters": [{"id": 0, "address": "00:1A:7D:DA:71:13"}]})", m_dir.File("bt.snoop")));
    ASSERT_TRUE(m_pModel->IsReady());
    m_iPort = FreeTcpPort();
    m_pRun.reset(new CUnitRun(m_sRoot, m_iPort, m_dir.File("out.txt")));
    ASSERT_TRUE(m_pRun->Started());
    ASSERT_TRUE(m_pRun->WaitForLoop(1)) << ReadFile(m_dir.File("out.txt"));
    ASSERT_TRUE(WaitUntil([&] { return m_pModel->Opcodes().size() >= BTStartUpOpcodes().size(); }, 60))
        << BTJoin(m_pModel->Opcodes());
  }
  std::string Log() const { return ReadFile(m_sRoot + CUnitRun::kLogFile); }
  std::string ModelFolder() const { return m_sRoot + "/run/bluetooth-model"; }
  // A Python peer of tests/e2e/ with its arguments: what it printed.
  std::string Peer(const char* szScript, const std::vector<std::string>& vArgs) const {
    std::vector<std::string> v = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/" + szScript};
    v.insert(v.end(), vArgs.begin(), vArgs.end());
    std::string sOut;
    (void)RunTool(v, &sOut);
    return sOut;
  }
  std::string Client(const std::vector<std::string>& vArgs) const { return Peer("bt_rfcomm_client.py", vArgs); }
  // The binary control peer on an RFCOMM channel.
  std::string Client2(const std::vector<std::string>& vArgs) const { return Peer("bt_control_peer.py", vArgs); }

  TempDir m_dir;
  std::string m_sRoot;
  int m_iPort = 0;
  std::unique_ptr<CBTControllerRig> m_pModel;
  std::unique_ptr<CUnitRun> m_pRun;
};

}  // namespace vrxtest
