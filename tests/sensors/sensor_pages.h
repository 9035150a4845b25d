// Test support for the sensors' pages: a request context that keeps what a
// page wrote and carries the web front's cross-site verdict, the page a GET
// of a path gives, and a page's rows as python3-bs4 reads them.
#pragma once

#include <mutex>
#include <string>

#include "core/WebInterfaces.h"
#include "support/test_tools.h"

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

// A page as python3-bs4 reads it: its title, then each table row as its
// cells joined by "=", then "links" and the link targets, a line each.
inline std::string PageRows(const std::string& sPage) {
  return vrxtest::RunPython(
      "import sys\n"
      "from bs4 import BeautifulSoup\n"
      "soup = BeautifulSoup(open(sys.argv[1], encoding='utf-8').read(), 'html.parser')\n"
      "print(soup.title.string)\n"
      "for tr in soup.find_all('tr'):\n"
      "    print('='.join(c.get_text() for c in tr.find_all(['td', 'th'])))\n"
      "print('links', ' '.join(a['href'] for a in soup.find_all('a')))\n",
      sPage);
}

inline bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

}  // namespace sensortest
