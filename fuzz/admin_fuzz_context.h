// The request context the administration fuzz targets answer on: what
// the pages write is kept (and the number of writes counted); the headers
// and the boundary are the target's to set.
#pragma once

#include <string>

#include "core/WebHelpers.h"
#include "core/WebInterfaces.h"
#include "web/http/WebExtensionsSet.h"  // mu::IsCrossSiteRequest

class CAdminFuzzContext final : public IWebServerExtContext {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Write(const void* pData, int iLength) override {
    m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    ++m_iWrites;
    return 1;
  }
  void** GetPrivateDataPtr() override { return &m_pSlot; }
  const char* GetContentBoundary() override { return m_sBoundary.c_str(); }
  const char* GetHost() override { return "127.0.0.1:12654"; }
  const char* GetCookies() override { return m_sCookies.c_str(); }
  const char* GetOrigin() override { return m_sOrigin.c_str(); }
  const char* GetSecFetchSite() override { return m_sSecFetchSite.c_str(); }
  bool IsCrossSiteRequest() override { return mu::IsCrossSiteRequest(GetHost(), GetOrigin(), GetSecFetchSite()); }

  std::string m_sWritten, m_sCookies, m_sOrigin, m_sSecFetchSite, m_sBoundary;
  int m_iWrites = 0;
  void* m_pSlot = nullptr;
};
