// File publishing: a peer's bytes stored as a new file of the downloads
// area and the link to it; the waiting publishers of this unit.
#include "distribution/FilePublishing.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"

namespace {

// Names tried for one publication before it is refused: the name itself,
// then "-2" .. "-99" before the extension.
constexpr int kMaxNameVariants = 99;

// Variant 1 is the name itself. From 2 on the number goes before the last dot, so that the
// extension stays: "a.tar.gz" with variant 2 gives "a.tar-2.gz", while "notes" gives "notes-2" and
// ".profile" gives ".profile-2".
std::wstring NameVariant(const std::wstring& wsName, int iVariant) {
  if (iVariant < 2) return wsName;
  const size_t nDot = wsName.rfind(L'.');
  const std::wstring wsSuffix = L"-" + std::to_wstring(iVariant);
  // A leading dot is the whole name, not an extension.
  if (nDot == std::wstring::npos || nDot == 0) return wsName + wsSuffix;
  return wsName.substr(0, nDot) + wsSuffix + wsName.substr(nDot);
}

// A write may take fewer bytes than offered, so it goes on from iDone until iLength is reached. A
// result of 0 counts as a failure, as the loop would otherwise not end. With length 0 pData is not
// touched and the flush alone decides.
bool WriteWhole(CFileAccess& file, const void* pData, int iLength) {
  const char* pBytes = static_cast<const char*>(pData);
  int iDone = 0;
  while (iDone < iLength) {
    const int iWritten = file.Write(pBytes + iDone, iLength - iDone);
    if (iWritten <= 0) return false;
    iDone += iWritten;
  }
  return file.Flush();
}

// One peer's request, copied, with a reference on its connection and on
// the publishers; run once on the local-storage scheduler.
class CPublishFileTask final : public IScheduledTask {
 public:
  // A missing attachment or a size of 0 leaves m_vBytes empty, which is later stored as an empty
  // file.
  CPublishFileTask(CRemoteFilePublishersMap* pMap, CMessagingConnnectionContext* pContext,
                   const SMaintenanceMessage& message)
      : m_pMap(pMap), m_pContext(pContext), m_Message(message) {
    if (message.m_pAttachedData && message.m_iDataSize > 0) {
      const char* pBytes = static_cast<const char*>(message.m_pAttachedData);
      m_vBytes.assign(pBytes, pBytes + message.m_iDataSize);
    }
    // The record's pointer belongs to the reader's buffer, gone by then.
    m_Message.m_pAttachedData = nullptr;
  }
  // Once scheduled the task owns itself: this or Abort deletes it, and no member may be touched
  // after that. bReschedule is cleared so that a deleted task is not run again.
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    bReschedule = false;
    // data() of an empty vector may be null; StorePublishedFile accepts null together with length
    // 0.
    m_pMap->StoreAndAnswer(m_pContext.Get(), m_Message, m_vBytes.data(), static_cast<int>(m_vBytes.size()));
    delete this;
  }
  void Abort(IScheduler*, void*, int) override { delete this; }

 private:
  CStickyPtr<CRemoteFilePublishersMap> m_pMap;
  CStickyPtr<CMessagingConnnectionContext> m_pContext;
  SMaintenanceMessage m_Message;
  std::vector<char> m_vBytes;
};

}  // namespace

// The checks come first and touch no disk, then the folders are made, then names are tried until
// one is free. On a failure wsLink holds just the prefix up to "/Downloads/", so a caller must
// look at the result before using it.
EFilePublishResult StorePublishedFile(const std::wstring& wsRoot, const mu::STimeComponents& tc, int iDeviceID,
                                      const std::wstring& wsHost, const std::wstring& wsFileName, const void* pData,
                                      int iLength, std::wstring& wsLink) {
  FUNC_STATE_ENTRY("FPB::SPF");
  wchar_t wszText[128];
  std::swprintf(wszText, sizeof(wszText) / sizeof(wszText[0]), L":%d/Downloads/", kPublishedFilesPort);
  wsLink = L"http://" + wsHost + wszText;
  if (!mu::IsCurrentTimeSane(tc)) return FPR_CLOCK_NOT_SET;
  if (wsRoot.empty()) return FPR_NO_DIRECTORY;
  if (!mu::IsSafeOutsideName(wsFileName) || iLength < 0 || (iLength > 0 && !pData)) return FPR_NOT_WRITTEN;

  std::wstring wsRelative;
  // Device 7 puts "Device 7/" in front of the date folders; with an id of 0 or below they lie
  // directly under the root.
  if (iDeviceID > 0) wsRelative = L"Device " + std::to_wstring(iDeviceID) + L"/";
  std::swprintf(wszText, sizeof(wszText) / sizeof(wszText[0]), L"%04d/%02d %ls/%02d", tc.m_iYear, tc.m_iMonth,
                mu::GetMonthName(tc.m_iMonth), tc.m_iDay);
  wsRelative += wszText;
  // The root is the unit's own setting and may not exist yet; the folders
  // below it are made without following links.
  CRootedDirectory directory;
  if (!mu::CreateDirectoriesPath(wsRoot.c_str()) || !directory.OpenOrCreate(wsRoot, wsRelative))
    return FPR_NO_DIRECTORY;

  std::swprintf(wszText, sizeof(wszText) / sizeof(wszText[0]), L"%02d_%02d_%02d_", tc.m_iHour, tc.m_iMinute,
                tc.m_iSecond);
  // At 9:05:03 the name "log.txt" becomes "09_05_03_log.txt", so a second file of that name
  // collides only within the same second.
  const std::wstring wsBase = std::wstring(wszText) + wsFileName;
  for (int iVariant = 1; iVariant <= kMaxNameVariants; ++iVariant) {
    const std::wstring wsName = NameVariant(wsBase, iVariant);
    // Checked for each variant, because the suffix changes the name that was checked at the start.
    if (!CRootedDirectory::IsAcceptableName(wsName)) return FPR_NOT_WRITTEN;
    CFileAccess file;
    // errno tells a taken name from a real failure and must be read straight after the refusal,
    // before another call can change it.
    if (!directory.CreateNewFile(wsName, file)) {
      // Taken (a file of that second, or a planted link): the next name.
      if (errno == EEXIST) continue;
      return FPR_NOT_WRITTEN;
    }
    if (!WriteWhole(file, pData, iLength)) {
      // A part-written file must not stay behind under its final name, so it is closed and deleted
      // before the failure is told.
      file.Close();
      (void)directory.DeleteFile(wsName);
      return FPR_NOT_WRITTEN;
    }
    file.Close();
    // The file is stored by now, so wsRelative is no longer needed as a path and may become link
    // text: "Device 7/" turns into "Device+7/", while the folder on disk keeps its blank.
    for (wchar_t& c : wsRelative) {
      if (c == L'\\') c = L'/';
      if (c == L' ') c = L'+';
    }
    wsLink += wsRelative + L"/" + wsName;
    return FPR_PUBLISHED;
  }
  // All 99 names of that second were taken.
  return FPR_NOT_WRITTEN;
}

// HandleMaintenanceMessage calls this with the map's lock held, so the callback must not call a
// method of the map that takes this lock.
void CRemoteFilePublisher::HandlePublishResult(const SMaintenanceMessage& message) {
  if (!m_pCallback) return;
  if (message.m_iResult != 0)
    m_pCallback->FileNotPublished(m_pCallbackData, message.m_iResult);
  else
    m_pCallback->FilePublished(m_pCallbackData, message.m_wsAddress);
}

CRemoteFilePublishersMap::~CRemoteFilePublishersMap() { RemoveAll(); }

// The map keeps ownership: the returned pointer is good only until the publisher is answered,
// deleted or dropped with its connection or callback.
CRemoteFilePublisher* CRemoteFilePublishersMap::CreateRemoteFilePublisher(IFilePublisherCB* pCallback,
                                                                         void* pCallbackData,
                                                                         CMessagingConnnectionContext* pContext) {
  CMutexProtection lock(m_mtxMap);
  // Past this line fewer than kMaxWaitingPublishers ids are in use, so the search below for a free
  // one ends, also after the wrap from 0x7fffffff to 1.
  if (m_mapPublishers.size() >= kMaxWaitingPublishers) return nullptr;
  // Ids stay positive: they travel as signed 32-bit tokens.
  m_iLastID = m_iLastID >= 0x7fffffff ? 1 : m_iLastID + 1;
  while (m_mapPublishers.count(m_iLastID)) m_iLastID = m_iLastID >= 0x7fffffff ? 1 : m_iLastID + 1;
  auto pPublisher = std::make_unique<CRemoteFilePublisher>(m_iLastID, pCallback, pCallbackData);
  // Set before an answer can look for it.
  pPublisher->SetMessagingContext(pContext);
  CRemoteFilePublisher* pResult = pPublisher.get();
  m_mapPublishers[m_iLastID] = std::move(pPublisher);
  return pResult;
}

bool CRemoteFilePublishersMap::DeletePublisher(int iID) {
  CMutexProtection lock(m_mtxMap);
  return m_mapPublishers.erase(iID) != 0;
}

void CRemoteFilePublishersMap::RemoveAll() {
  CMutexProtection lock(m_mtxMap);
  m_mapPublishers.clear();
}

// Comparing pointers is enough: a waiting publisher holds its connection, so the address cannot
// belong to a newer one.
void CRemoteFilePublishersMap::HandleContextDisconnection(CMessagingConnnectionContext* pContext) {
  EraseWhere([pContext](const CRemoteFilePublisher& publisher) { return publisher.GetMessagingContext() == pContext; });
}

void CRemoteFilePublishersMap::ForgetCallback(IFilePublisherCB* pCallback) {
  // Answers call back under the map's lock, so none is under way after it.
  EraseWhere([pCallback](const CRemoteFilePublisher& publisher) { return publisher.GetCallback() == pCallback; });
}

// fnMatch runs under the lock and must not call back into the map. Stepping on from erase's result
// keeps the iterator valid.
void CRemoteFilePublishersMap::EraseWhere(const std::function<bool(const CRemoteFilePublisher&)>& fnMatch) {
  CMutexProtection lock(m_mtxMap);
  for (auto it = m_mapPublishers.begin(); it != m_mapPublishers.end();) {
    if (fnMatch(*it->second))
      it = m_mapPublishers.erase(it);
    else
      ++it;
  }
}

// Tries three ways in turn: store here when an own address is found, else ask the server, else
// tell the callback why neither works. True means published or, on the server's way, only that the
// request went out; the outcome then comes through HandleMaintenanceMessage.
bool CRemoteFilePublishersMap::PublishFile(int iDeviceID, const std::wstring& wsFileName, const void* pData,
                                           int iLength, IFilePublisherCB* pCallback, void* pCallbackData) {
  FUNC_STATE_ENTRY("RFPM::PFC");
  if (!pCallback) return false;
  std::wstring wsHost;
  const EOwnAddressLookup eLookup = m_pHub->FindOwnPublishingAddress(wsHost);
  if (eLookup == OAL_FOUND) {
    mu::STimeComponents tc;
    m_pHub->GetCurrentLocalTime(tc);
    std::wstring wsLink;
    // The file is written on the caller's thread, and the callback has been called before this
    // returns.
    const EFilePublishResult eResult = StorePublishedFile(m_pHub->GetDownloadsRootDirectory(), tc, iDeviceID, wsHost,
                                                          wsFileName, pData, iLength, wsLink);
    if (eResult == FPR_PUBLISHED)
      pCallback->FilePublished(pCallbackData, wsLink);
    else
      pCallback->FileNotPublished(pCallbackData, eResult);
    return eResult == FPR_PUBLISHED;
  }

  CStickyScope scope;
  std::string sServer;
  CMessagingConnnectionContext* pServer = m_pHub->FindServerContext(scope, sServer);
  if (pServer) {
    CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning, L"Publishing File",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Type", wsFileName);
                                   message.AddParameter(L"Size", iLength);
                                   if (!sServer.empty()) message.AddParameter(L"Remote Address", sServer);
                                 });
  }
  if (pServer && !sServer.empty()) {
    if (iLength < 0 || (iLength > 0 && !pData)) return false;
    // Registered before the send, as the answer may arrive on another thread before
    // SendMaintenanceMessage returns.
    CRemoteFilePublisher* pPublisher = CreateRemoteFilePublisher(pCallback, pCallbackData, pServer);
    if (!pPublisher) {
      pCallback->FileNotPublished(pCallbackData, FPR_NO_PUBLISHER);
      return false;
    }
    // The id travels as the receive token, comes back in the answer and finds the publisher again.
    const int iID = pPublisher->GetID();
    SMaintenanceMessage message;
    message.m_eType = MNT_PUBLISH_FILE;
    message.m_iReceiveToken = iID;
    // The address under which this unit knows the server goes along, and StoreAndAnswer at the
    // other end uses it as the host of the link.
    mu::ConvertString(sServer.c_str(), static_cast<int>(sServer.size()), message.m_wsAddress);
    message.m_wsFileName = wsFileName;
    message.m_iDeviceID = iDeviceID;
    // The cast only fits the record's non-const field; the bytes still belong to the caller.
    message.m_pAttachedData = const_cast<void*>(pData);
    message.m_iDataSize = iLength;
    // When the request does not go out no answer can come, so the publisher is removed at once
    // instead of taking up one of the waiting places.
    if (m_pHub->SendMaintenanceMessage(pServer, message)) return true;
    (void)DeletePublisher(iID);
    return false;
  }
  pCallback->FileNotPublished(pCallbackData, eLookup == OAL_NO_PROVIDER ? FPR_NO_PROVIDER : FPR_NO_ADDRESS);
  return false;
}

void CRemoteFilePublishersMap::HandleMaintenanceMessage(CMessagingConnnectionContext* pContext,
                                                        const SMaintenanceMessage& message) {
  FUNC_STATE_ENTRY("RFPM::HMM");
  if (message.m_eType != MNT_FILE_PUBLISHED) return;
  // Held over the callback and the erase, so that ForgetCallback waits for a running answer and a
  // token is answered once at most.
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapPublishers.find(message.m_iReceiveToken);
  // Only the server that was asked answers: a token is easily guessed, and
  // the link goes out to the device's phone targets.
  if (it == m_mapPublishers.end() || it->second->GetMessagingContext() != pContext) return;
  it->second->HandlePublishResult(message);
  m_mapPublishers.erase(it);
}

// True means only that the job was accepted; whether the file was stored is told to the peer by
// Answer.
bool CRemoteFilePublishersMap::PublishFile(CMessagingConnnectionContext* pContext,
                                           const SMaintenanceMessage& message) {
  FUNC_STATE_ENTRY("RFPM::PF");
  if (!pContext) return false;
  // Only a device's own connection may place its files on this unit's
  // HTTP port; the bytes must be the ones announced.
  if (!m_pHub->VerifyContextForDevice(message.m_iDeviceID, pContext) ||
      (message.m_iDataSize > 0 && !message.m_pAttachedData) || message.m_iDataSize < 0) {
      Answer(pContext, message, std::wstring(), FPR_NOT_WRITTEN);
    return false;
  }
  IScheduler* pScheduler = m_pHub->GetLocalStorageScheduler();
  // The task holds references on this map and the connection, so both outlive the wait. Schedule
  // takes the task over only when it succeeds; on a refusal it is deleted here.
  auto* pTask = new CPublishFileTask(this, pContext, message);
  if (!pScheduler || !pScheduler->Schedule(0, "publish file", pTask, nullptr, nullptr, nullptr, 0)) {
    delete pTask;
    Answer(pContext, message, std::wstring(), FPR_NOT_WRITTEN);
    return false;
  }
  return true;
}

// Runs from CPublishFileTask on the local-storage scheduler. The folder and the time prefix come
// from the clock at this moment, not from the arrival of the request.
void CRemoteFilePublishersMap::StoreAndAnswer(CMessagingConnnectionContext* pContext,
                                              const SMaintenanceMessage& message, const void* pData, int iLength) {
  FUNC_STATE_ENTRY("RFPM::SAA");
  mu::STimeComponents tc;
  m_pHub->GetCurrentLocalTime(tc);
  std::wstring wsLink;
  const EFilePublishResult eResult = StorePublishedFile(m_pHub->GetDownloadsRootDirectory(), tc, message.m_iDeviceID,
                                                        message.m_wsAddress, message.m_wsFileName, pData, iLength,
                                                        wsLink);
  Answer(pContext, message, wsLink, eResult);
}

// The token of the request is echoed, since the asking side finds its waiting publisher by it. A
// failed send is not repeated.
void CRemoteFilePublishersMap::Answer(CMessagingConnnectionContext* pContext, const SMaintenanceMessage& request,
                                      const std::wstring& wsLink, EFilePublishResult eResult) {
  SMaintenanceMessage answer;
  answer.m_eType = MNT_FILE_PUBLISHED;
  answer.m_iReceiveToken = request.m_iReceiveToken;
  answer.m_wsAddress = wsLink;
  answer.m_iResult = static_cast<int>(eResult);
  (void)m_pHub->SendMaintenanceMessage(pContext, answer);
}
