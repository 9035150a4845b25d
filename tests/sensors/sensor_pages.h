// Test support for the sensors' pages: a request context that keeps what a
// page wrote and carries the web front's cross-site verdict, and the page a
// GET of a path gives.
#pragma once

#include <mutex>
#include <string>

#include "core/WebInterfaces.h"

namespace sensortest {

class CPageContext : public IWebServerExtContext {
 public:
  explicit CPageContext(bool bCrossSite = false) : m_bCrossSite(bCrossSite) {}
  // Lives on the test's stack.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Write(const void* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool IsCrossSiteRequest() override { return m_bCrossSite; }
  std::string Written() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sWritten;
  }

 private:
  bool m_bCrossSite;
  std::mutex m_mtx;
  std::string m_sWritten;
};

// The reply to a GET of szPath, "" when the extension does not answer it.
inline std::string GetPage(IWebServerExtension& extension, const char* szPath, bool bCrossSite = false) {
  CPageContext context(bCrossSite);
  if (!extension.Get(&context, szPath, true)) return std::string();
  return context.Written();
}

inline bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

}  // namespace sensortest
