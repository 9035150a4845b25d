// A web front for a hub's port that answers "/files/NAME" with an HTTP-mode
// upload agent of the hub's collection, writing the recordings root's file
// straight into the connection as the unit's download pages do (a range
// that cannot be met answered 416 by the agent); any other path as the
// stub front does. Its calls run on the thread that reads the connection.
#pragma once

#include <cstring>
#include <vector>

#include "distribution/UploadAgentsCollection.h"
#include "messaging/hub/HubStorage.h"
#include "support/messaging/web_front_stub.h"
#include "support/test_tools.h"

namespace vrxtest {

class CAgentsFront : public CStubWebFront {
 public:
  explicit CAgentsFront(IHubStorage* pHub) : m_pHub(pHub) {}
  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath, bool bSendBody) override {
    static const char kPrefix[] = "/files/";
    if (strncmp(szPath, kPrefix, sizeof(kPrefix) - 1) != 0) {
      CStubWebFront::HandleHttpGetQuery(pContext, szPath, bSendBody);
      return;
    }
    m_vConnections.emplace_back(pContext);
    CStickyPtr<IFileTransferAgents> pAgents = m_pHub->GetUploadAgents();
    auto* pCollection = dynamic_cast<CUploadAgentsCollection*>(pAgents.Get());
    CStickyScope scope;
    auto* pAgent = pCollection ? dynamic_cast<CFileUploadAgent*>(pCollection->CreateUploadAgent(
                                     CFileUploadAgent::FUP_HTTP, pContext, 0, scope))
                               : nullptr;
    if (!pAgent) {
      pContext->SendHTTPError(503, "Service Unavailable");
      return;
    }
    if (!pAgent->Open(FTC_RECORDING, L"", Wide(szPath + sizeof(kPrefix) - 1))) {
      pCollection->CloseFileUploadAgent(pAgent->GetAgentID());
      pContext->SendHTTPError(404, "Not Found");
      return;
    }
    pAgent->SetHeaderOnly(!bSendBody);
    // A range that cannot be met is answered 416 by the agent.
    if (pAgent->SetHTTPRequestRange(pContext->GetHTTPRangeText())) (void)pAgent->StartUpload();
  }
  // The connection of every file request, in order (held, so that two
  // are the same connection only when they are).
  std::vector<CStickyPtr<CMessagingConnnectionContext>> m_vConnections;

 private:
  IHubStorage* const m_pHub;
};

}  // namespace vrxtest
