// Web requests of remote monitors carried to the unit's web extensions: the
// request context a device web command hands an extension
// (CDeviceCommandWebServerExtContext, which writes its reply back as "Web
// Content" monitor messages), the writers of long replies bound to such
// contexts (CWebContextUploadAgents, its own lock) and the "Recordings"
// extension (CLocalRecordingsWebExtension), which serves the unit's
// recordings through the HTTP upload of the media services.
#pragma once

#include <utility>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "records/CaptureDeviceCommand.h"

class CMessagingProtocolManagement;
class CWebContextUploadAgents;
class IDeviceMediaServices;

// Created as AutoDeleteThreadObjectImpl<CDeviceCommandWebServerExtContext>.
class CDeviceCommandWebServerExtContext : public IWebServerExtContext {
 public:
  CDeviceCommandWebServerExtContext() = default;
  CDeviceCommandWebServerExtContext(const CDeviceCommandWebServerExtContext&) = delete;
  CDeviceCommandWebServerExtContext& operator=(const CDeviceCommandWebServerExtContext&) = delete;

  // Referenced: a writer may hold the context after the command returned.
  void SetHub(CMessagingProtocolManagement* pHub);
  void SetUploadAgents(CWebContextUploadAgents* pAgents) { m_pAgents = pAgents; }
  void SetCommand(const SCaptureDeviceCommand& command) { m_Command = command; }
  // The bytes as one "Web Content" monitor message to the command's sender;
  // nonzero when a monitor took it.
  int Write(const void* pData, int iLength) override;
  // The command's position and size; always true.
  bool GetHTTPRange(unsigned long long& ullFirst, unsigned long long& ullSize) override;
  int GetAvailableWriteQueueLength() override { return WRITE_QUEUE_LENGTH; }
  // The proxy's verdict on the browser's request, carried in the Get and
  // Post commands' Enable field.
  bool IsCrossSiteRequest() override;
  // Registers the writer with the behaviour's registry (null: unregisters).
  void SetFileUploadAgent(IWebReplyWriter* pWriter) override;
  // Same device, monitors chain and receive token.
  bool MatchesCommand(const SCaptureDeviceCommand& command) const;

  // What a writer may hand Write at once: one message's worth.
  static constexpr int WRITE_QUEUE_LENGTH = 1000;

 protected:
  ~CDeviceCommandWebServerExtContext() override;

 private:
  SCaptureDeviceCommand m_Command;
  CStickyPtr<CMessagingProtocolManagement> m_pHub;
  CWebContextUploadAgents* m_pAgents = nullptr;
};

// The writers of long replies and the contexts they write to, in
// registration order. Neither is counted here: a writer holds its context
// and stays registered until it ends.
class CWebContextUploadAgents {
 public:
  CWebContextUploadAgents() = default;
  virtual ~CWebContextUploadAgents();
  CWebContextUploadAgents(const CWebContextUploadAgents&) = delete;
  CWebContextUploadAgents& operator=(const CWebContextUploadAgents&) = delete;

  // With a writer appends the pair; with null removes the context's first
  // pair, the others keeping their order.
  void Set(CDeviceCommandWebServerExtContext* pContext, IWebReplyWriter* pWriter);
  // The writer of the first context that matches the command, held by the
  // scope (so it may end meanwhile), or null.
  virtual IWebReplyWriter* Find(const SCaptureDeviceCommand& command, CStickyScope& scope);

 private:
  CMutualExclusion m_mtxPairs;
  std::vector<std::pair<CDeviceCommandWebServerExtContext*, IWebReplyWriter*>> m_vPairs
      GUARDED_BY(m_mtxPairs);
};

// The unit's recordings as web pages: a request's path, URL-decoded and
// without its query and leading "/", must stay under the recordings' root;
// the media services' HTTP upload then answers it (category Recording).
class CLocalRecordingsWebExtension : public IWebServerExtension {
 public:
  // The services are not owned; null answers nothing.
  explicit CLocalRecordingsWebExtension(IDeviceMediaServices* pServices)
      : m_pServices(pServices) {}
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

  // The request's path as a checked path relative to the recordings' root
  // (empty for the root); false when it would leave the root or is not a
  // valid path.
  static bool ConfineRequestPath(const char* szRequest, std::wstring& wsPath);

 protected:
  IDeviceMediaServices* m_pServices;
};
