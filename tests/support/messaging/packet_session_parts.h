// The pieces around one UDP packet session of the unit whose datagrams a
// test hands over itself: the sending hub, a recording logger, a fake
// provider and the fake packets sender the hub gives the session.
#pragma once

#include "support/core/recording_xml_logger.h"
#include "support/messaging/sending_test_support.h"
#include "support/transport/fake_packets_sender.h"
#include "support/transport/fake_provider.h"

namespace vrxsend {

struct SPacketSessionParts {
  // iProviderFlags: the provider's buffering flags (0x02: datagrams wait
  // for their transport, which the fake sender can hold).
  explicit SPacketSessionParts(int iProviderFlags = 0)
      : provider(iProviderFlags), pSender(vrxtest::NewFakePacketsSender()), senderScope(pSender) {
    hub.m_fnCreateSender = [this] { return pSender; };
  }
  SPacketSessionParts(const SPacketSessionParts&) = delete;
  SPacketSessionParts& operator=(const SPacketSessionParts&) = delete;

  // A new context of a session with szHost (szNumeric: its address, "" while
  // it is to be resolved) over these pieces, its parameters set under its
  // conversation mutex; the caller holds the one reference.
  CMessagingConnnectionContext* NewContext(bool bAccepted, const char* szHost,
                                           const char* szNumeric) {
    CMessagingConnnectionContext* pContext =
        new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetUDPContextParameters(&hub, bAccepted, szHost, szNumeric, 12655, &logger,
                                      &provider, CF_VRX_BIN);
    return pContext;
  }

  CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CFakeProvider provider;
  vrxtest::CFakePacketsSender* pSender;
  CStickyScope senderScope;
};

}  // namespace vrxsend
