// The real hub a hub fuzz target stands on for its whole process: every
// machine action refused first, then the hub made with the given services
// (none: the hub's own) and its resources up. Kept, never released.
#pragma once

#include "core/SystemActions.h"
#include "fuzz/refused_actions.h"
#include "messaging/hub/MessagingProtocolManagement.h"

inline CMessagingProtocolManagement* NewProcessHub(IHubServicesFactory* pFactory = nullptr) {
  static CRefusedActions s_actions;
  mu::SetSystemActions(&s_actions);
  auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  pHub->AddRef();  // kept for the process
  if (pFactory) pHub->SetServicesFactory(pFactory);
  pHub->InitializeResources();
  return pHub;
}
