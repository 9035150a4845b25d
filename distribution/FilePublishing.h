// File publishing: bytes stored in the downloads area under a dated folder
// and handed out as an HTTP link of this unit, for a peer's "Publish File"
// request; and the publishers that wait for a server's "File Published"
// answer (`CRemoteFilePublishersMap`, the hub's `IRemoteFilePublishers`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TimeComponents.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubServerLookup.h"
#include "messaging/hub/HubServices.h"
#include "records/MaintenanceMessage.h"
#include "records/SharedEnumerations.h"

// The outcome of a publishing, as "vrx:Result" carries it.
enum EFilePublishResult : int {
  FPR_PUBLISHED = 0,
  FPR_CLOCK_NOT_SET = 2,
  FPR_NO_DIRECTORY = 3,
  FPR_NOT_WRITTEN = 4,
  FPR_NO_PUBLISHER = 101,
  FPR_NO_PROVIDER = 104,
  FPR_NO_ADDRESS = 107,
};

// The hub as publishing uses it (owned by the publishers; the hub itself
// is not counted: it drops the publishers before its schedulers).
class IFilePublishingHub {
 public:
  virtual ~IFilePublishingHub() = default;
  // Peers' requests are stored here, away from the connection's thread.
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  // The downloads area, mapped onto the unit root; empty when there is none.
  virtual std::wstring GetDownloadsRootDirectory() = 0;
  // True when the connection carries the device.
  virtual bool VerifyContextForDevice(int iDeviceID, CMessagingConnnectionContext* pContext) = 0;
  virtual void GetCurrentLocalTime(mu::STimeComponents& tc) = 0;
  // Sends a maintenance message on the connection; false when it did not go.
  virtual bool SendMaintenanceMessage(CMessagingConnnectionContext* pContext, SMaintenanceMessage& message) = 0;
  // Where this unit's own files go (see IHubServerLookup).
  [[nodiscard]] virtual EOwnAddressLookup FindOwnPublishingAddress(std::wstring& wsAddress) = 0;
  virtual CMessagingConnnectionContext* FindServerContext(CStickyScope& scope, std::string& sRemoteAddress) = 0;
  virtual CStickyPtr<IXMLLogger> GetLogger() = 0;
};

// The port the published links name.
constexpr int kPublishedFilesPort = 12654;

// Stores iLength bytes as wsFileName in the downloads area below wsRoot, in
// the device's folder for the date of tc, named with the time prefix
// "hh_mm_ss_". A name already taken is never overwritten: "-2", "-3", ...
// go before the extension. wsLink gets "http://<host>:12654/Downloads/"
// and, on success, the relative folder ('/' between names, '+' for blanks)
// and the stored name. A name with a separator or any name the core path
// checks refuse: FPR_NOT_WRITTEN. A file that cannot be written whole is
// removed again.
[[nodiscard]] EFilePublishResult StorePublishedFile(const std::wstring& wsRoot, const mu::STimeComponents& tc,
                                                    int iDeviceID, const std::wstring& wsHost,
                                                    const std::wstring& wsFileName, const void* pData, int iLength,
                                                    std::wstring& wsLink);

// One publishing that waits for a server's answer.
class CRemoteFilePublisher {
 public:
  CRemoteFilePublisher(int iID, IFilePublisherCB* pCallback, void* pCallbackData)
      : m_iID(iID), m_pCallback(pCallback), m_pCallbackData(pCallbackData) {}
  int GetID() const { return m_iID; }
  void SetMessagingContext(CMessagingConnnectionContext* pContext) { m_pContext = pContext; }
  CMessagingConnnectionContext* GetMessagingContext() const { return m_pContext.Get(); }
  IFilePublisherCB* GetCallback() const { return m_pCallback; }
  // The server's "File Published": the link on result 0, else the error.
  void HandlePublishResult(const SMaintenanceMessage& message);

 private:
  const int m_iID;
  IFilePublisherCB* const m_pCallback;
  void* const m_pCallbackData;
  CStickyPtr<CMessagingConnnectionContext> m_pContext;
};

// Created as AutoDeleteThreadObjectImpl<CRemoteFilePublishersMap>.
class CRemoteFilePublishersMap : public IRemoteFilePublishers {
 public:
  explicit CRemoteFilePublishersMap(std::unique_ptr<IFilePublishingHub> pHub) : m_pHub(std::move(pHub)) {}
  CRemoteFilePublishersMap(const CRemoteFilePublishersMap&) = delete;
  CRemoteFilePublishersMap& operator=(const CRemoteFilePublishersMap&) = delete;

  // The most publishings that wait for their server's answer at once.
  static constexpr size_t kMaxWaitingPublishers = 64;

  // A new waiting publisher with the next id (from 1), waiting on pContext
  // (held); the map owns it. Null when kMaxWaitingPublishers wait already.
  CRemoteFilePublisher* CreateRemoteFilePublisher(IFilePublisherCB* pCallback, void* pCallbackData,
                                                  CMessagingConnnectionContext* pContext = nullptr)
      EXCLUDES(m_mtxMap);
  // True when the publisher was there.
  bool DeletePublisher(int iID) EXCLUDES(m_mtxMap);
  void RemoveAll() EXCLUDES(m_mtxMap);

  // ---- IRemoteFilePublishers ----
  // This unit's bytes: stored here and linked on the first own address of
  // a serving provider; else sent in a "Publish File" to the server, whose
  // "File Published" tells the callback; else FileNotPublished with 104
  // (no serving provider) or 107 (no address but loopback), 101 when too
  // many wait already. A server connection that knows no address of its
  // peer counts as none.
  bool PublishFile(int iDeviceID, const std::wstring& wsFileName, const void* pData, int iLength,
                   IFilePublisherCB* pCallback, void* pCallbackData) override;
  void ForgetCallback(IFilePublisherCB* pCallback) override EXCLUDES(m_mtxMap);
  // Waiting publishers of the connection go without a callback.
  void HandleContextDisconnection(CMessagingConnnectionContext* pContext) override EXCLUDES(m_mtxMap);
  // A peer's "Publish File": stored on the local-storage scheduler and
  // answered there. Refused at once with result 4 when the connection does
  // not carry the device it names or the attached bytes are missing.
  bool PublishFile(CMessagingConnnectionContext* pContext, const SMaintenanceMessage& message) override;
  // "File Published": the waiting publisher of the token is told and goes;
  // an unknown token, or an answer on another connection than the one the
  // request went out on, is ignored.
  void HandleMaintenanceMessage(CMessagingConnnectionContext* pContext, const SMaintenanceMessage& message) override
      EXCLUDES(m_mtxMap);

  // Stores a peer's request and answers it (the scheduled step; public for
  // the job that runs it).
  void StoreAndAnswer(CMessagingConnnectionContext* pContext, const SMaintenanceMessage& message,
                      const void* pData, int iLength);

 protected:
  ~CRemoteFilePublishersMap() override;

 private:
  // Drops, untold, the waiting publishers that match.
  void EraseWhere(const std::function<bool(const CRemoteFilePublisher&)>& fnMatch) EXCLUDES(m_mtxMap);
  void Answer(CMessagingConnnectionContext* pContext, const SMaintenanceMessage& request,
              const std::wstring& wsLink, EFilePublishResult eResult);

  const std::unique_ptr<IFilePublishingHub> m_pHub;
  CMutualExclusion m_mtxMap;
  std::map<int, std::unique_ptr<CRemoteFilePublisher>> m_mapPublishers GUARDED_BY(m_mtxMap);
  int m_iLastID GUARDED_BY(m_mtxMap) = 0;
};

// The publishers of the hub, one reference for it.
IRemoteFilePublishers* CreateHubRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers);
