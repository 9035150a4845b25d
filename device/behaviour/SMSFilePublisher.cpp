// The SMS file publisher: the link of a published file goes by SMS to the
// targets that take images; a failed publishing is logged.
#include "device/behaviour/SMSFilePublisher.h"

#include <vector>

#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

void CSMSFilePublisher::FilePublished(void*, const std::wstring& wsLink) {
  if (!m_pOwner) return;
  std::vector<std::wstring> vNumbers;
  m_pOwner->ReadRecords([&](const SBehaviourRecords& records) {
    for (const CCaptureDeviceStatus::STargetPhoneEntry& target : records.m_Status.m_vPhoneTargets)
      if (target.m_bSendImage) vNumbers.push_back(target.m_wsPhoneNumber);
  });
  for (const std::wstring& wsNumber : vNumbers)
    m_pOwner->QueueSMSMessage(wsNumber, PNT_FROM_NUMBER, wsLink);
}

void CSMSFilePublisher::FileNotPublished(void*, int iError) {
  CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Warning,
                               L"SMS File Publishing Failure",
                               [iError](CXMLLogMessage& message) {
                                 message.AddParameter(L"Error", iError);
                               });
}
