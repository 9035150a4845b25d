// Blocks in any order, size and overlap into a download agent: the map of
// held ranges stays disjoint pairs (start below end, ranges apart), each
// byte is written at most once, and the agent is done only when every byte
// of the file was written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "distribution/FileDownloadAgent.h"

namespace {

// A hub that sends nothing: requests fail, no job is scheduled.
class CSilentDownloadHub : public IFileDownloadHub {
 public:
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool SendFileBlocksReceivedPacket(SBinaryPacketFields&, CMessagingConnnectionContext*, EStorageHostType) override {
    return false;
  }
  bool SendRequestFileContentMessage(CMessagingConnnectionContext*, EFileTransferCategory, int, const std::wstring&,
                                     const std::wstring&, int, int) override {
    return false;
  }
  bool SendRequestFileContentCommand(int, EStorageHostType, EFileTransferCategory, int, const std::wstring&,
                                     const std::wstring&, uint64_t, uint64_t) override {
    return false;
  }
};

class COnceWriter : public IRandomPositionWriter {
 public:
  explicit COnceWriter(size_t nSize) : m_vWritten(nSize, false) {}
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, const void*) override {
    if (ullPosition + uiSize > m_vWritten.size()) __builtin_trap();
    for (unsigned int i = 0; i < uiSize; ++i) {
      if (m_vWritten[ullPosition + i]) __builtin_trap();
      m_vWritten[ullPosition + i] = true;
    }
    return true;
  }
  bool All() const {
    for (bool b : m_vWritten)
      if (!b) return false;
    return true;
  }
  std::vector<bool> m_vWritten;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 3) return 0;
  const uint64_t ullStart = pData[0];
  const uint64_t ullFileSize = 1 + (static_cast<uint64_t>(pData[1]) << 4);
  CSilentDownloadHub hub;
  CStickyPtr<CFileDownloadAgent> pAgent(new AutoDeleteThreadObjectImpl<CFileDownloadAgent>());
  COnceWriter writer(ullFileSize);
  pAgent->SetProtocol(&hub);
  pAgent->SetDownloadMode(pData[2] & 3);
  pAgent->SetDownloadRequestParams(FTC_RECORDING, L"day", L"clip.mp4", ullStart);
  pAgent->SetDownloadSize(ullFileSize);
  pAgent->SetWriter(&writer);
  (void)pAgent->StartDownload();
  static const uint8_t kBytes[512] = {};
  for (size_t i = 3; i + 2 < nSize; i += 3) {
    const uint64_t ullOffset = ullStart + (static_cast<uint64_t>(pData[i]) << 4) + (pData[i + 1] & 15) - 8;
    const int iLength = pData[i + 2] * 2;
    pAgent->HandleDownloadedBlock(ullOffset, kBytes, iLength);
    const CDownloadedOffsetsMap map = pAgent->GetOffsetsMap();
    if (map.size() % 2 != 0) __builtin_trap();
    bool bStart = true;
    uint64_t ullLast = 0;
    bool bFirst = true;
    for (const auto& entry : map) {
      if (entry.second != (bStart ? DBOT_START : DBOT_END)) __builtin_trap();
      if (!bFirst && entry.first <= ullLast) __builtin_trap();  // ranges never touch
      ullLast = entry.first;
      bFirst = false;
      bStart = !bStart;
    }
    if (pAgent->IsDone() && map.size() == 2 && !writer.All()) __builtin_trap();
  }
  pAgent->Close();
  return 0;
}
