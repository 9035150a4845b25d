// The settings backup page, the two downloads (secrets masked) and the
// restore from an uploaded file.
#include "admin/AdminPages.h"
#include "core/FileInterfaces.h"
#include "core/FunctionState.h"
#include "core/GzipFile.h"
#include "core/WebHelpers.h"
#include "web/http/MultipartForm.h"

namespace {

// Collects what the gzip stream writes.
class CStringSink final : public IFileWriter {
 public:
  // Returns the number of bytes taken, or -1 for a null pointer or a negative length. A length of
  // 0 with a valid pointer appends nothing and returns 0.
  int Write(void const* pData, int iLength) override {
    if (!pData || iLength < 0) return -1;
    m_sBytes.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  std::string m_sBytes;
};

// Compresses in memory through a CStringSink. sOut is replaced only when both the write and the
// close succeed, so a failure leaves it as it was. The sink is declared before the stream and so
// outlives it.
bool GzipText(const std::string& sText, std::string& sOut) {
  CStringSink sink;
  CGZFile gz;
  if (!gz.SetWriter(&sink)) return false;
  const bool bWritten = gz.Write(sText.data(), static_cast<int>(sText.size())) == static_cast<int>(sText.size());
  // Close runs even after a short write, and the sink is read only afterwards: a gzip stream ends
  // with a trailer that depends on the whole input.
  const bool bClosed = gz.Close();
  if (!bWritten || !bClosed) return false;
  sOut.swap(sink.m_sBytes);
  return true;
}

}  // namespace

namespace admin {

// A fixed page: the two buttons lead to the downloads below. The file input must stay named
// "file", the part name FindUploadedFile asks for, and the form must stay multipart for the
// parser.
bool BackupSettings(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, const CURLParamsMap&, bool) {
  const std::string sHTML =
      PageStart("Backup Settings") +
      "<h1>Backup Settings</h1><a href='main_menu'>Main Menu</a>"
      "<p>To backup all settings, click and save file:</p>"
      "<button type='button' onclick=\"window.location='server_parameters.xml'\">Server Parameters</button>"
      "<button type='button' onclick=\"window.location='server_parameters.xml.gz'\">Server Parameters "
      "(Compressed)</button>"
      "<form action='upload_settings_file' method='post' enctype='multipart/form-data'>"
      "<p>To restore settings, upload settings file:</p><input type='file' name='file' size='40'/>"
      "<input type='submit' value='Upload'/></form></body></html>";
  return WriteHTMLPage(pContext, sHTML);
}

bool ServerParameters(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                      IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::SP");
  std::string sXML;
  if (!pExtension->GetParamsXML(sXML, true)) return WriteHTMLErrorPage(pContext, "Settings could not be read");
  // The limit counts the bytes of the plain XML; a text of exactly kMaxPlainParameters is still
  // sent. The compressed download has no such limit, hence the advice in the message.
  if (sXML.size() > static_cast<size_t>(kMaxPlainParameters))
    return WriteHTMLErrorPage(pContext, "Parameters too big - use compressed parameters instead.");
  return WriteWholeReply(pContext, "text/xml", false, sXML);
}

bool ServerParametersCompressed(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                                IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, bool) {
  FUNC_STATE_ENTRY("SAWE::SPC");
  std::string sXML, sGzip;
  // Compression is tried only after the XML was read; both failures give the same page.
  if (!pExtension->GetParamsXML(sXML, true) || !GzipText(sXML, sGzip))
    return WriteHTMLErrorPage(pContext, "Settings could not be read");
  return WriteWholeReply(pContext, "application/x-gzip", false, sGzip);
}

// The parser belongs to the caller so that the part found in it can still be used after the
// return. On null an error page has already been sent and bWritten holds the result of sending it;
// on success bWritten is left alone.
const SFormPart* FindUploadedFile(IWebServerExtContext* pContext, const void* pBody, int iLength,
                                  CMultipartFormParser& parser, bool& bWritten) {
  const char* szBoundary = pContext->GetContentBoundary();
  const char* szError = nullptr;
  const SFormPart* pFile = nullptr;
  // The first failing step picks the message and the later ones do not run. A null body counts as
  // a parse failure.
  if (!szBoundary || !*szBoundary)
    szError = "Invalid upload protocol";
  else if (!pBody || !parser.FromBuffer(static_cast<const char*>(pBody), iLength, szBoundary))
    szError = "Failed to parse uploaded content";
  else if (!(pFile = parser.FindPartByName("file")))
    szError = "Failed to find file in uploaded content";
  if (szError) bWritten = WriteHTMLErrorPage(pContext, szError);
  return pFile;
}

// Applies the upload before saving it, so a file that SetParamsXML refuses never reaches
// SaveSettings.
bool SettingsFileContent(CServerAdminWebExtension* pExtension, CServerAdminSessionContext*,
                         IWebServerExtContext* pContext, const std::string&, const CURLParamsMap&, const void* pBody,
                         int iLength) {
  FUNC_STATE_ENTRY("SAWE::SFC");
  CMultipartFormParser parser;
  bool bWritten = false;
  const SFormPart* pFile = FindUploadedFile(pContext, pBody, iLength, parser, bWritten);
  // The reply is already out, so only its result is passed on.
  if (!pFile) return bWritten;
  // The part is taken by its length: a file is not a zero-terminated text.
  if (!pExtension->SetParamsXML(pFile->m_pData, pFile->m_iLength))
    return WriteHTMLErrorPage(pContext, "Invalid settings file");
  if (!pExtension->SaveSettings()) return WriteHTMLErrorPage(pContext, "Settings could not be saved");
  pExtension->ForgetOneTimePassword();  // the restored settings may hold a hash
  // The refresh leads the browser back to main_menu after one second.
  const std::string sHTML = std::string(
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Parameters "
      "Saved</title><meta http-equiv='refresh' content='1;url=main_menu'/></head><body><h1>Parameters "
      "Saved</h1><br/></body></html>");
  return WriteHTMLPage(pContext, sHTML);
}

}  // namespace admin
