// Web requests of remote monitors carried to the unit's web extensions: the
// request context a device web command hands an extension
// (CDeviceCommandWebServerExtContext, which writes its reply back as a
// monitor message), the upload agents bound to such contexts
// (CWebContextUploadAgents, its own lock) and the "Recordings" extension
// (CLocalRecordingsWebExtension).
#pragma once

#include <utility>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "messaging/hub/HubServices.h"  // IUploadAgent
#include "records/CaptureDeviceCommand.h"

class CMessagingProtocolManagement;
class CWebContextUploadAgents;

// Created as AutoDeleteThreadObjectImpl<CDeviceCommandWebServerExtContext>.
class CDeviceCommandWebServerExtContext : public IWebServerExtContext {
 public:
  CDeviceCommandWebServerExtContext() = default;
  CDeviceCommandWebServerExtContext(const CDeviceCommandWebServerExtContext&) = delete;
  CDeviceCommandWebServerExtContext& operator=(const CDeviceCommandWebServerExtContext&) = delete;

  void SetHub(CMessagingProtocolManagement* pHub) { m_pHub = pHub; }
  void SetUploadAgents(CWebContextUploadAgents* pAgents) { m_pAgents = pAgents; }
  void SetCommand(const SCaptureDeviceCommand& command) { m_Command = command; }
  // The reply as a monitor message to the command's sender; nonzero when a
  // monitor took it.
  int Write(const void* pData, int iLength) override;
  // Same device, monitors chain and receive token.
  bool MatchesCommand(const SCaptureDeviceCommand& command) const;

 protected:
  ~CDeviceCommandWebServerExtContext() override = default;

 private:
  SCaptureDeviceCommand m_Command;
  CMessagingProtocolManagement* m_pHub = nullptr;
  CWebContextUploadAgents* m_pAgents = nullptr;
};

class CWebContextUploadAgents {
 public:
  CWebContextUploadAgents() = default;
  virtual ~CWebContextUploadAgents();
  CWebContextUploadAgents(const CWebContextUploadAgents&) = delete;
  CWebContextUploadAgents& operator=(const CWebContextUploadAgents&) = delete;

  // With an agent appends the pair; with null removes the context's first pair.
  void Set(CDeviceCommandWebServerExtContext* pContext, IUploadAgent* pAgent);
  // The agent of the first context that matches the command, or null.
  virtual IUploadAgent* Find(const SCaptureDeviceCommand& command);

 private:
  CMutualExclusion m_mtxPairs;
  std::vector<std::pair<CDeviceCommandWebServerExtContext*, IUploadAgent*>> m_vPairs
      GUARDED_BY(m_mtxPairs);
};

// The unit's recordings as web pages.
class CLocalRecordingsWebExtension : public IWebServerExtension {
 public:
  explicit CLocalRecordingsWebExtension(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
  virtual ~CLocalRecordingsWebExtension() = default;
  CLocalRecordingsWebExtension(const CLocalRecordingsWebExtension&) = delete;
  CLocalRecordingsWebExtension& operator=(const CLocalRecordingsWebExtension&) = delete;

  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override {
    return false;
  }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

 protected:
  CMessagingProtocolManagement* m_pHub;
};
