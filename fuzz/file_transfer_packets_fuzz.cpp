// Feeds file transfer packets (file data 14 and 15, file error 22, the
// blocks-sent notices 23 and 24, file requests 33, acknowledgements 37 and
// 55) through the packet reader into a real hub with this layer's agents,
// as one conversation hands them over: the hub's routing by token, chain
// and device, and a download agent and an upload agent on that
// conversation.
//
// Input: byte 0 picks the download's size (times 64) and bit 0 of byte 1
// whether its size is known; the rest is packets, each a type index (into
// the list above, modulo its length), a field length and the fields as they
// follow "VRX", the type and version 2. Four bytes D1 D1 D1 D1 in the
// fields stand for the download agent's token (its id, which grows from run
// to run); the upload agent's is 7.
//
// After each input (and the save jobs it caused) the download agent's map
// of held ranges must still be disjoint pairs, every block written lies
// inside a file of known size, and both agents are closed.
#include <cstddef>
#include <cstdint>
#include <string>

#include <unistd.h>

#include "core/SystemActions.h"
#include "distribution/DistributionServices.h"
#include "distribution/DownloadAgentsCollection.h"
#include "distribution/UploadAgentsCollection.h"
#include "fuzz/feed_connection.h"
#include "fuzz/process_hub.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

constexpr uint8_t kTransferTypes[] = {14, 15, 22, 23, 24, 33, 37, 55};
constexpr int kUploadToken = 7;

// This layer's services, keeping the two collections for the target.
class CKeepingServices : public IHubServicesFactory {
 public:
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution* pHub) override {
    return m_Services.CreateStreamingMap(pHub);
  }
  IFileTransferAgents* CreateUploadAgents(IHubStorage* pHub) override {
    IFileTransferAgents* pAgents = m_Services.CreateUploadAgents(pHub);
    m_pUploads = dynamic_cast<CUploadAgentsCollection*>(pAgents);
    return pAgents;
  }
  IFileTransferAgents* CreateDownloadAgents(IHubStorage* pHub) override {
    IFileTransferAgents* pAgents = m_Services.CreateDownloadAgents(pHub);
    m_pDownloads = dynamic_cast<CDownloadAgentsCollection*>(pAgents);
    return pAgents;
  }
  CDistributionServices m_Services{nullptr};
  CUploadAgentsCollection* m_pUploads = nullptr;      // the hub's
  CDownloadAgentsCollection* m_pDownloads = nullptr;  // the hub's
};

// Takes the blocks and checks each lies inside the file.
class CBoundedWriter : public IRandomPositionWriter {
 public:
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, const void*) override {
    if (m_bSizeKnown && (ullPosition > m_ullSize || uiSize > m_ullSize - ullPosition)) __builtin_trap();
    return true;
  }
  uint64_t m_ullSize = 0;
  bool m_bSizeKnown = false;
};

CKeepingServices& Services() {
  static CKeepingServices* s_pServices = new CKeepingServices();
  return *s_pServices;
}

CMessagingProtocolManagement& Hub() {
  static CMessagingProtocolManagement* s_pHub = NewProcessHub(&Services());
  return *s_pHub;
}

void CheckMap(const CDownloadedOffsetsMap& map) {
  if (map.size() % 2 != 0) __builtin_trap();
  bool bStart = true;
  bool bFirst = true;
  uint64_t ullLast = 0;
  for (const auto& entry : map) {
    if (entry.second != (bStart ? DBOT_START : DBOT_END)) __builtin_trap();
    if (!bFirst && entry.first <= ullLast) __builtin_trap();
    ullLast = entry.first;
    bFirst = false;
    bStart = !bStart;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2 || uSize > 16 * 1024) return 0;
  CMessagingProtocolManagement& hub = Hub();
  CKeepingServices& services = Services();
  if (!services.m_pUploads || !services.m_pDownloads) __builtin_trap();

  CBoundedWriter writer;
  writer.m_ullSize = static_cast<uint64_t>(pData[0]) * 64;
  writer.m_bSizeKnown = (pData[1] & 1) != 0;
  int iDownload = 0;
  CFedConversation conversation(&hub, true, CF_VRX_BIN);
  {
    CStickyScope scope;
    CFileDownloadAgent* pAgent = services.m_pDownloads->CreateDownloadAgent(scope);
    if (!pAgent) __builtin_trap();
    iDownload = pAgent->GetAgentID();
    pAgent->SetConnection(&conversation.Context());
    pAgent->SetDownloadRequestParams(FTC_RECORDING, L"day", L"clip.mp4", 0);
    if (writer.m_bSizeKnown) pAgent->SetDownloadSize(writer.m_ullSize);
    pAgent->SetWriter(&writer);
  }
  {
    CStickyScope scope;
    if (!services.m_pUploads->CreateUploadAgent(CFileUploadAgent::FUP_BINARY, &conversation.Context(), kUploadToken,
                                                scope))
      __builtin_trap();
  }
  std::string sToken;
  for (int b = 0; b < 4; ++b) sToken.push_back(static_cast<char>((iDownload >> (8 * b)) & 0xFF));

  const int iUsedBefore = hub.GetBinaryPacketsUsedPoolSize();
  for (size_t i = 2; i + 1 < uSize;) {
    const uint8_t byType = kTransferTypes[pData[i] % sizeof(kTransferTypes)];
    const size_t uLength = std::min<size_t>(pData[i + 1], uSize - i - 2);
    std::string sBody = "VRX";
    sBody.push_back(static_cast<char>(byType));
    sBody.push_back(2);
    std::string sFields(reinterpret_cast<const char*>(pData + i + 2), uLength);
    for (size_t at = sFields.find("\xD1\xD1\xD1\xD1"); at != std::string::npos;
         at = sFields.find("\xD1\xD1\xD1\xD1", at + 4))
      sFields.replace(at, 4, sToken);
    sBody += sFields;
    i += 2 + uLength;
    // Read into a pool packet and handed to the hub as the conversation
    // hands over a binary chunk's packet, under its mutex.
    SBinaryPacketFields* pPacket = hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_FILE_BLOCK);
    if (!pPacket) __builtin_trap();
    bool bReturn = true;
    if (pPacket->ReadItemsFromPacket(reinterpret_cast<const unsigned char*>(sBody.data()),
                                     static_cast<int>(sBody.size())) == 0 &&
        pPacket->MakeInternalBufferPacket()) {
      CMutexProtection lock(conversation.Context().GetConversationMutex());
      hub.ProcessContextPacket(&conversation.Context(), pPacket, bReturn);
    }
    if (bReturn) hub.ReturnPacket(pPacket);
  }
  // Blocks are saved by a job of the local-storage scheduler, which gives
  // each packet back when done; waited for (a bounded time) so that the map
  // is checked after them.
  for (int iWait = 0; iWait < 2000 && hub.GetBinaryPacketsUsedPoolSize() > iUsedBefore; ++iWait) usleep(1000);
  {
    CStickyScope scope;
    if (CFileDownloadAgent* pAgent = services.m_pDownloads->GetFileDownloadAgent(iDownload, scope))
      CheckMap(pAgent->GetOffsetsMap());
  }
  services.m_pDownloads->CloseDownloadAgent(iDownload, FTER_UNKNOWN);
  services.m_pUploads->HandleConnectionTermination(&conversation.Context());
  services.m_pUploads->ReleaseAllResources();
  return 0;
}
