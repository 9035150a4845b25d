// The real web front over a real hub with its guest channels, made once per
// fuzz run, and the connection's own hub that hands a fed context to it:
// what the HTTP, RTSP and RTMP dispatch targets share.
#pragma once

#include "fuzz/feed_connection.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "web/http/WebServices.h"

struct SRealWebFront {
  SRealWebFront() : services(nullptr, nullptr) {
    pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    pFront = services.CreateFront(pHub);
  }
  CWebServices services;
  CMessagingProtocolManagement* pHub = nullptr;  // kept for the whole run
  CWebFront* pFront = nullptr;
};

// The connection's own hub: hands the context to the real front.
class CRealFrontHub : public CFuzzHubBase {
 public:
  explicit CRealFrontHub(IWebStreamingFront* pFront) : m_pFront(pFront) {}
  IWebStreamingFront* GetWebFront() override { return m_pFront; }

 private:
  IWebStreamingFront* const m_pFront;
};
