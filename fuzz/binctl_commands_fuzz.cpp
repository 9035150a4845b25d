// Feeds records to the command table on a test channel: the pipes' rules or
// a radio peer's, with or without a configured password, and checks that
// every reply leaves whole and that a radio peer without a password gets
// nothing but 98 and 106. Files the commands write go under a unit root of
// the process's own.
//
// Input: byte 0 picks the carrier (bit 0: radio) and the password (bit 1:
// "pw"); the rest is a stream of records (12-byte headers, data).
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "control/binctl/BinaryControlCommands.h"
#include "core/Numbers.h"
#include "core/UnitPaths.h"

namespace {

// Takes the replies; checks each record is whole and allowed.
class CReplies final : public IFileWriter {
 public:
  int Write(void const* pData, int iLength) override {
    m_s.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  void Check(bool bRadioWithoutPassword) const {
    size_t n = 0;
    while (n < m_s.size()) {
      if (m_s.size() - n < 12) abort();
      const uint8_t* p = reinterpret_cast<const uint8_t*>(m_s.data()) + n;
      const uint32_t uCommand = mu::FourBytesToIntLE(p);
      const uint32_t uLength = mu::FourBytesToIntLE(p + 8);
      if (m_s.size() - n - 12 < uLength) abort();
      if (bRadioWithoutPassword && uCommand != 98 && uCommand != 106) abort();
      n += 12 + uLength;
    }
  }
  std::string m_s;
};

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*) { return remove(szPath); }

std::string g_sRoot;

void RemoveRoot() {
  if (!g_sRoot.empty()) (void)nftw(g_sRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The process's own unit root, removed at its exit.
const std::string& Root() {
  if (g_sRoot.empty()) {
    char sz[] = "/tmp/fuzz_binctl_commands.XXXXXX";
    if (!mkdtemp(sz)) abort();
    g_sRoot = sz;
    atexit(RemoveRoot);
  }
  return g_sRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  mu::SetUnitRoot(Root());
  const bool bRadio = pData[0] & 1;
  const bool bPassword = pData[0] & 2;
  SBinaryControlLinks links;
  links.fnPassword = [bPassword]() { return std::wstring(bPassword ? L"pw" : L""); };
  SBinaryControlServices services;
  CBinaryControlCommands commands(services, links);
  commands.SetPasswordDelayMilliseconds(0);
  services.pCommands = &commands;
  CBinaryControlChannel channel(services);
  if (bRadio) channel.SetConnectionCarrier();
  CReplies replies;
  channel.SetWriter(&replies);
  size_t n = 1;
  while (uSize - n >= 12) {
    SUSBCB header = control::DecodeCarrierHeader(pData + n);
    n += 12;
    // Data past the input's end is cut to what is there.
    if (header.m_uiLength > uSize - n) header.m_uiLength = static_cast<uint32_t>(uSize - n);
    unsigned char* pBuffer = channel.GrowReceiveBuffer(header.m_uiLength);
    if (!pBuffer) break;
    memcpy(pBuffer, pData + n, header.m_uiLength);
    n += header.m_uiLength;
    channel.ProcessCommand(header);
  }
  channel.SetWriter(nullptr);
  replies.Check(bRadio && !bPassword);
  return 0;
}
