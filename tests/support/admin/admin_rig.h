// The "/admin" extension wired as the application wires it, on a real hub
// serving HTTP on 127.0.0.1 (the web front rig): the full page tables, a
// parameters-file stand-in that writes the settings into a document (and
// may be made to fail), a TLS role that records what it was handed, and a
// hand clock for the cookies' age. Real clients (curl, python3 requests)
// talk to its port.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/AdminPageTables.h"
#include "core/UnitPaths.h"
#include "support/core/hand_clock.h"
#include "support/web/web_front_rig.h"

namespace vrxtest {

// The parameters file: Save writes the extension's element as the file does.
class CSettingsFileStandIn final : public ISaveable {
 public:
  bool Save() override {
    CEasyXML document;
    CEasyXMLNode xnRoot = document.AddRoot(L"vrx:DeviceApplicationParameters", mu::g_wszSystemNamespaceURI);
    CEasyXMLNode xnServer = xnRoot.AppendChild(L"vrx:ServerParameters", mu::g_wszSystemNamespaceURI);
    if (!m_pExtension || !m_pExtension->Save(xnServer)) return false;
    std::string sXML;
    (void)document.GetXML(sXML);
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iSaves;
    m_sSaved = sXML;
    return !m_bFail.load();
  }
  std::string Saved() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sSaved;
  }
  int Saves() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iSaves;
  }
  CServerAdminWebExtension* m_pExtension = nullptr;
  std::atomic<bool> m_bFail{false};

 private:
  std::mutex m_mtx;
  std::string m_sSaved;
  int m_iSaves = 0;
};

class CCredentialsRecorder final : public IServerCredentialsTarget {
 public:
  void SetServerCertificate(const std::string& s) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sCertificate = s;
    ++m_iCalls;
  }
  void SetServerPrivateKey(const std::string& s) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sKey = s;
    ++m_iCalls;
  }
  std::string Certificate() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sCertificate;
  }
  std::string Key() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sKey;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iCalls;
  }

 private:
  std::mutex m_mtx;
  std::string m_sCertificate, m_sKey;
  int m_iCalls = 0;
};

// A request context that keeps what a page called directly wrote.
class CPageReply : public IWebServerExtContext {
 public:
  int Write(const void* pData, int iLength) override {
    m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return 1;
  }
  std::string m_sWritten;
};

// The python lines before a pages test's own: `s` is a session logged in
// with the one-time password, `base` the pages' address, and error(r) the
// error a reply shows or "ok " and where its redirect leads.
constexpr const char* kAdminPagesPrelude =
    "import sys, re, requests\n"
    "port, pw = open(sys.argv[1]).read().split(' ', 1)\n"
    "base = 'http://127.0.0.1:%s/admin/' % port\n"
    "s = requests.Session()\n"
    "assert 'Login Successful' in s.post(base + 'login', data={'password': pw}).text\n"
    "def error(r):\n"
    "    m = re.search('<h1>Error: ([^<]*)</h1>', r.text)\n"
    "    return m.group(1) if m else 'ok ' + (re.search(\"url=([^']*)'\", r.text) or re.search('(.*)', '-')).group(1)\n";

class CAdminRig {
 public:
  explicit CAdminRig(int iInputThreads = 0, IHubServicesFactory* pBelow = nullptr)
      : m_pExtension(new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), &m_clock)),
        m_web(nullptr, iInputThreads, pBelow) {
    (void)unlink(PasswordFile().c_str());
    m_web.Services().GetExtensions()->RegisterExtension(m_pExtension.Get());
    m_pExtension->StoreRecordingsConfiguration(false);
    m_pExtension->SetProtocolManagement(m_web.Hub());
    m_saver.m_pExtension = m_pExtension.Get();
    m_pExtension->SetSettingsSaver(&m_saver);
    m_pExtension->SetServerCredentialsTarget(&m_credentials);
    m_pExtension->ScheduleTasks(m_web.Hub()->GetScheduler());
    m_pExtension->PerformPostLoadingOperations();
  }
  ~CAdminRig() {
    m_pExtension->SetSettingsSaver(nullptr);
    m_pExtension->ReleaseResources();
  }
  CAdminRig(const CAdminRig&) = delete;
  CAdminRig& operator=(const CAdminRig&) = delete;

  bool Started() const { return m_web.Started(); }
  int Port() const { return m_web.Port(); }
  std::string Url(const std::string& sPath) const { return m_web.Url(sPath); }
  CWebFrontRig& Web() { return m_web; }
  CServerAdminWebExtension* Extension() { return m_pExtension.Get(); }
  CSettingsFileStandIn& Saver() { return m_saver; }
  CCredentialsRecorder& Credentials() { return m_credentials; }
  CHandClock& Clock() { return m_clock; }
  static std::string PasswordFile() { return mu::UnitPath(std::string(CServerAdminWebExtension::kPasswordFile)); }
  // The one-time password start-up wrote.
  static std::string OneTimePassword() {
    std::string s = ReadFile(PasswordFile());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  CHandClock m_clock;
  CSettingsFileStandIn m_saver;
  CCredentialsRecorder m_credentials;
  // Outlives the hub: its connections hand their session contexts back to it.
  CStickyPtr<CServerAdminWebExtension> m_pExtension;
  CWebFrontRig m_web;
};

}  // namespace vrxtest
