// The client options, user area and server authentication pages (see
// ClientOptionsPages.h).
#include "admin/pages/ClientOptionsPages.h"

#include "admin/pages/UsersDevicesPages.h"
#include "core/FunctionState.h"
#include "core/TextHelpers.h"
#include "core/WebHelpers.h"

namespace {

std::string Checked(bool bOn) { return bOn ? " checked='checked'" : ""; }

bool FormSwitch(const CURLParamsMap& form, const char* szName) {
  std::string sValue;
  return form.GetParam(szName, sValue) && sValue == "on";
}

// The row of a PEM text area whose box turns the area on and off.
std::string PemRow(const char* szBox, const char* szLabel, bool bEnabled, const char* szArea,
                   const std::string& sText) {
  return std::string("<tr><td><input type='checkbox' name='") + szBox + "'" + Checked(bEnabled) +
         " onclick=\"var a = document.getElementById('" + szArea + "'); a.disabled = !a.disabled;\"/>" + szLabel +
         "</td><td><textarea name='" + szArea + "' id='" + szArea + "' cols='70' rows='18'" +
         (bEnabled ? "" : " disabled='disabled'") + ">" + sText + "</textarea></td></tr>";
}

// The text without its carriage returns and surrounding blanks.
std::string PlainLines(const std::string& sText) {
  std::string sOut;
  for (char c : sText) {
    if (c != '\r') sOut += c;
  }
  mu::TrimSideWhiteSpaces(sOut);
  return sOut;
}

}  // namespace

namespace admin {

const char kCertificatePlaceholder[] = "-----BEGIN CERTIFICATE-----\r\n...\r\n-----END CERTIFICATE-----\r\n";
const char kPrivateKeyPlaceholder[] = "-----BEGIN RSA PRIVATE KEY-----\r\n...\r\n-----END RSA PRIVATE KEY-----\r\n";

bool IsKeyPlaceholder(const std::string& sText) {
  const std::string sPlain = PlainLines(sText);
  return sPlain.empty() || sPlain == PlainLines(kPrivateKeyPlaceholder);
}

bool Clients(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*, IWebServerExtContext* pContext,
             const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::Cl");
  const CServerAdminSettings settings = pExtension->GetParamsStorage()->GetSettings();
  const std::string sHTML =
      PageStart("Clients Management") +
      "<h1>Clients Management</h1><a href='main_menu'>Main Menu</a><form action='set_client_options' method='post'>"
      "<p><input type='checkbox' name='p2p'" + Checked(settings.m_bConnectPeers) +
      "/>Connect monitors with devices peer to peer.</p>"
      "<p><input type='checkbox' name='allow_insecure'" + Checked(settings.m_bInsecureConnections) +
      "/>Allow insecure connections.</p>"
      "<p><input type='checkbox' name='allow_secure'" + Checked(settings.m_bSecureConnections) +
      "/>Allow secure connections.</p><input type='submit' value='Apply'/></form>"
      "<div style='border:1px solid black;'>" +
      NavigationButton("disconnect_remote_clients", "Disconnect Remote Clients") +
      NavigationButton("disconnect_recover_packets", "Disconnect Clients and Recover Lost Packets") +
      "</div></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetClientOptions(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                      int iLength) {
  FUNC_STATE_ENTRY("SAWE::SCO");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  const bool bPeers = FormSwitch(form, "p2p");
  const bool bInsecure = FormSwitch(form, "allow_insecure");
  const bool bSecure = FormSwitch(form, "allow_secure");
  pExtension->GetParamsStorage()->ChangeSettings([&](CServerAdminSettings& settings) {
    settings.m_bConnectPeers = bPeers;
    settings.m_bInsecureConnections = bInsecure;
    settings.m_bSecureConnections = bSecure;
  });
  pExtension->ApplyClientOptions();
  return SaveAndReturnTo(pExtension, pContext, "main_menu");
}

bool ConfigureUserArea(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                       IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::CUAg");
  const std::string sHTML = PageStart("Users Area") +
                            "<h1>Users Area</h1><a href='main_menu'>Main Menu</a>"
                            "<form action='configure_user_area' method='post'><table><tr><td>Users Folder:</td>"
                            "<td><input type='text' name='users_dir' size='70' value='" +
                            HTMLText(pExtension->GetUsersFolder()) +
                            "'/></td></tr></table><input type='submit' value='Submit'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool ConfigureUserArea(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                       IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                       int iLength) {
  FUNC_STATE_ENTRY("SAWE::CUAp");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  std::string sFolder;
  std::wstring wsFolder;
  // Blanks are a folder name like any other: not trimmed.
  if (!form.GetParam("users_dir", sFolder) || sFolder.empty())
    return WriteHTMLErrorPage(pContext, "Users directory may not be empty!");
  if (!FormTextToWide(sFolder, wsFolder)) return WriteHTMLErrorPage(pContext, "Users directory may not be empty!");
  pExtension->GetParamsStorage()->ChangeSettings(
      [&](CServerAdminSettings& settings) { settings.m_wsUsersFolder = wsFolder; });
  pExtension->ApplyUserAreaParameters();
  return SaveAndReturnTo(pExtension, pContext, "main_menu");
}

bool ServerAuthentication(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                          IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::SA");
  const CServerAdminSettings settings = pExtension->GetParamsStorage()->GetSettings();
  const std::string sCertificate =
      settings.m_wsCertificate.empty() ? std::string(kCertificatePlaceholder) : HTMLText(settings.m_wsCertificate);
  const std::string sHTML =
      PageStart("Server Authentication") +
      "<h1>Server Authentication</h1><a href='main_menu'>Main Menu</a>"
      "<form action='set_server_authentication' method='post'><table>" +
      PemRow("has_certificate", "Certificate", settings.m_bCertificateEnabled, "certificate", sCertificate) +
      PemRow("has_key", "Private Key", settings.m_bPrivateKeyEnabled, "priv_key", kPrivateKeyPlaceholder) +
      "</table><input type='submit' value='Submit'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool SetServerAuthentication(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                             IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&,
                             const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SSA");
  CURLParamsMap form;
  form.FromBuffer(static_cast<const char*>(pBody), iLength);
  const bool bCertificate = FormSwitch(form, "has_certificate");
  const bool bKey = FormSwitch(form, "has_key");
  std::string sCertificate, sKey;
  (void)form.GetParam("certificate", sCertificate);
  (void)form.GetParam("priv_key", sKey);
  std::wstring wsCertificate, wsKey;
  if (!FormTextToWide(sCertificate, wsCertificate) || !FormTextToWide(sKey, wsKey))
    return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  // The page shows the key's placeholder only: sent back, the stored key stays.
  const bool bKeepKey = bKey && IsKeyPlaceholder(sKey);
  pExtension->GetParamsStorage()->ChangeSettings([&](CServerAdminSettings& settings) {
    settings.SetCertificate(bCertificate, wsCertificate);
    settings.SetPrivateKey(bKey, bKeepKey ? settings.m_wsPrivateKey : wsKey);
  });
  const bool bSaved = pExtension->SaveSettings();
  pExtension->ApplyEncryptionParameters();
  if (!bSaved) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  return WriteHTMLRedirectCode(pContext, 0, "main_menu");
}

}  // namespace admin
