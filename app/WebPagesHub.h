// CHubWebPagesServices: the hub and the web front as the built-in pages use
// them (IWebPagesHub), over the application's hub and web services.
#pragma once

#include <atomic>

#include "web/pages/WebPagesHub.h"

class CMessagingProtocolManagement;
class CWebServices;

class CHubWebPagesServices final : public IWebPagesHub {
 public:
  // The hub and the web services, both kept, not owned, are given once
  // before the hub serves HTTP (the pages are made before the web
  // services that hold them); the front is looked up at each call.
  CHubWebPagesServices() = default;
  void Attach(CMessagingProtocolManagement* pHub, CWebServices* pWeb) {
    m_pWeb.store(pWeb, std::memory_order_release);
    m_pHub.store(pHub, std::memory_order_release);
  }
  bool IsAttached() const { return Hub() && Web(); }

  IHubStorage* GetStorage() override;
  int GetFirstLocalDeviceID() override;
  std::wstring GetProductName() override;
  std::wstring GetProductInitials() override;
  bool IdentifyMonitor(CMessagingConnnectionContext* pContext, const std::wstring& wsUser,
                       const std::wstring& wsPassword) override;
  void ReleaseMonitor(CMessagingConnnectionContext* pContext) override;
  void GetMonitorUser(CMessagingConnnectionContext* pContext, SPageUser& user) override;
  void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnnectionContext* pContext) override;
  std::wstring GetLogoutPassword() override;
  bool ScheduleChallenge(CMessagingConnnectionContext* pContext) override;
  bool CreateCookie(std::string& sCookie, const std::wstring& wsUser) override;
  void ExpireCookie(const std::string& sCookie) override;
  int GetHTTPDownloadProgress(int iContextID) override;
  int DumpBinaryPacketsPoolHTML(char* szBuffer, int iSize) override;
  int GetRecordingIndex(int iDeviceID, int iVideoChannel, int iAudioChannel, bool bServer) override;
  bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext,
                           bool bSend) override;

 private:
  CMessagingProtocolManagement* Hub() const { return m_pHub.load(std::memory_order_acquire); }
  CWebServices* Web() const { return m_pWeb.load(std::memory_order_acquire); }

  // Read by the connections' threads; given once.
  std::atomic<CMessagingProtocolManagement*> m_pHub{nullptr};
  std::atomic<CWebServices*> m_pWeb{nullptr};
};
