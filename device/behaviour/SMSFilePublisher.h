// The notifier of a published image file: when the file is published it
// queues an SMS with the link to every target phone entry that takes
// images (through the behaviour's SMS queue).
#pragma once

#include <string>

#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/Sticky.h"
#include "messaging/hub/HubServices.h"  // IFilePublisherCB

class CCaptureDeviceBehaviorBase;

class CSMSFilePublisher final : public IFilePublisherCB {
 public:
  CSMSFilePublisher() = default;
  ~CSMSFilePublisher() = default;
  CSMSFilePublisher(const CSMSFilePublisher&) = delete;
  CSMSFilePublisher& operator=(const CSMSFilePublisher&) = delete;

  void SetOwner(CCaptureDeviceBehaviorBase* pOwner) { m_pOwner = pOwner; }
  CCaptureDeviceBehaviorBase* GetOwner() const { return m_pOwner; }
  // Held by a reference.
  void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
  IXMLLogger* GetLogger() const { return m_pLogger.Get(); }
  void FilePublished(void* pContext, const std::wstring& wsLink) override;
  void FileNotPublished(void* pContext, int iError) override;

 private:
  CCaptureDeviceBehaviorBase* m_pOwner = nullptr;
  CStickyPtr<IXMLLogger> m_pLogger;
};
