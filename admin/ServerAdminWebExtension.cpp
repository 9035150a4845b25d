// The "/admin" web extension: wiring, dispatch, login check, settings
// forwarding and the one-time password (see ServerAdminWebExtension.h).
#include "admin/ServerAdminWebExtension.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Digests.h"
#include "core/Paths.h"
#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/SecretMask.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/UnitPaths.h"
#include "core/WebHelpers.h"
#include "core/XmlTree.h"
#include "messaging/hub/HubAdministration.h"
#include "recording/MediaRecordersCollection.h"
#include "web/http/HttpAuthorization.h"

namespace {

constexpr int kOneTimePasswordLength = 20;

// The value the file-downloads configuration is set to after loading.
constexpr int kFileDownloadsValue = 3;

// Get refuses cross-site requests by these prefixes, so a new page that changes something on a GET
// needs a name that starts with one of them. Both "/delete_" and "/del_" are needed: "/delete_x"
// has an "e" where "/del_" expects the underscore.
const char* const kStateChangingPrefixes[] = {"/delete_", "/del_",     "/set_",       "/enable_",
                                              "/stop_",   "/cancel_",  "/restart_",   "/disconnect_"};

// The letter case is part of the format. CheckAdminPassword compares the stored text byte by byte,
// so StoreAdminPassword and the check must both go through this function.
std::string UpperMD5Hex(const std::string& sText) {
  std::string sHex;
  mu::GetMD5Hash(sText.data(), static_cast<unsigned int>(sText.size()), mu::eLetterCaseUpper, sHex);
  return sHex;
}

// 20 letters and digits from the kernel's generator, without modulo bias.
bool MakeOneTimePassword(std::string& sPassword) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;  // 62
  constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;     // 248
  sPassword.clear();
  while (static_cast<int>(sPassword.size()) < kOneTimePasswordLength) {
    // Of 256 byte values 248 are usable, so 32 bytes give 31 characters on average and one round
    // is nearly always enough for the 20 needed.
    unsigned char abyBytes[32];
    // After a failure the password may be partly filled, so the caller must not use it.
    if (!CRandomizer::GetSecretBytes(abyBytes, sizeof(abyBytes))) return false;
    for (unsigned char by : abyBytes) {
      // Since 256 is 4 times 62 plus 8, the bytes 248 to 255 would make "A" to "H" come up five
      // times instead of four, and they are skipped. For example 70 gives index 8, "I", and 247
      // gives index 61, "9". The second test ignores the rest of the batch once 20 characters are
      // there.
      if (by >= kLimit || static_cast<int>(sPassword.size()) >= kOneTimePasswordLength) continue;
      sPassword += kAlphabet[by % kAlphabetSize];
    }
  }
  return true;
}

// A HEAD request's context: the pages write whole replies, and of each
// only the header goes to the browser (a body after a HEAD answer would be
// read as the next reply). Everything else is the request's own context.
class CHeadOnlyContext final : public IWebServerExtContext {
 public:
  // The wrapper takes no reference, and AddRef and Release count for the request's own context,
  // not for this object. It lives on the stack of Get, so a pointer to it is good only until Get
  // returns.
  explicit CHeadOnlyContext(IWebServerExtContext* pContext) : m_pContext(pContext) {}
  int AddRef() override { return m_pContext->AddRef(); }
  int Release() override { return m_pContext->Release(); }
  int Write(const void* pData, int iLength) override {
    // After the header, further writes are dropped but report 1, because pages take 0 as a failed
    // write. Null or empty data before that is left to the real context to judge.
    if (m_bHeaderDone || !pData || iLength <= 0) return m_bHeaderDone ? 1 : m_pContext->Write(pData, iLength);
    const std::string sData(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    const size_t uEnd = sData.find("\r\n\r\n");
    // Data without a blank line is still header and passes whole, so a header may be written in
    // several pieces.
    if (uEnd == std::string::npos) return m_pContext->Write(pData, iLength);
    m_bHeaderDone = true;
    // The 4 takes in the blank line itself: when it is found at offset 120, 124 bytes are sent and
    // the rest of the page is dropped.
    return m_pContext->Write(pData, static_cast<int>(uEnd + 4));
  }
  bool GetHTTPRange(unsigned long long& ullFirst, unsigned long long& ullSize) override {
    return m_pContext->GetHTTPRange(ullFirst, ullSize);
  }
  int GetAvailableWriteQueueLength() override { return m_pContext->GetAvailableWriteQueueLength(); }
  void SetFileUploadAgent(IWebReplyWriter* pWriter) override { m_pContext->SetFileUploadAgent(pWriter); }
  void** GetPrivateDataPtr() override { return m_pContext->GetPrivateDataPtr(); }
  int GetContextID() override { return m_pContext->GetContextID(); }
  const char* GetContentBoundary() override { return m_pContext->GetContentBoundary(); }
  const char* GetHost() override { return m_pContext->GetHost(); }
  const char* GetAuthorization() override { return m_pContext->GetAuthorization(); }
  const char* GetCookies() override { return m_pContext->GetCookies(); }
  const char* GetOrigin() override { return m_pContext->GetOrigin(); }
  const char* GetSecFetchSite() override { return m_pContext->GetSecFetchSite(); }
  bool IsCrossSiteRequest() override { return m_pContext->IsCrossSiteRequest(); }
  bool IsIdentificationRefused() override { return m_pContext->IsIdentificationRefused(); }
  void NoteFailedIdentification() override { m_pContext->NoteFailedIdentification(); }

 private:
  IWebServerExtContext* const m_pContext;
  bool m_bHeaderDone = false;
};

}  // namespace

// ---- Session context ----------------------------------------------------------------------------

void CServerAdminSessionContext::LogIn(const std::string& sCookie) {
  {
    // The cookie is stored before the flag goes up, so a thread that sees the login can normally
    // find the cookie behind it. LogOut works the other way round and lowers the flag first. Each
    // takes the lock for the string only, the flag being atomic.
    CMutexProtection lock(m_mtx);
    m_sCookie = sCookie;
  }
  m_bLoggedIn.store(true);
}

void CServerAdminSessionContext::LogOut() {
  m_bLoggedIn.store(false);
  CMutexProtection lock(m_mtx);
  m_sCookie.clear();
}

std::string CServerAdminSessionContext::GetCookie() {
  CMutexProtection lock(m_mtx);
  return m_sCookie;
}

// ---- Construction and wiring --------------------------------------------------------------------

CServerAdminWebExtension::CServerAdminWebExtension(const SAdminPageTables& tables, ISchedulerClock* pClock)
    : m_Tables(tables),
      m_pParamsStorage(new CServerParamsStorage()),
      m_pCookies(new CSessionCookiesMap(pClock)),
      m_pSleepControl(new CDeviceSleepControl(m_pParamsStorage->GetSleepManagement(), m_SleepOwner)) {
  // Members are initialised in the order of their declaration, whatever the order of the
  // initialiser list. The sleep control is built from m_pParamsStorage, so the storage has to be
  // declared before it.
  m_pParamsStorage->GetDeviceBackupSettings().SetServices(&m_BackupServices);
}

CServerAdminWebExtension::~CServerAdminWebExtension() { ReleaseResources(); }

void CServerAdminWebExtension::StoreRecordingsConfiguration(bool bStore) {
  // The exchange returns the old value, so a call that changes nothing ends here and the storage
  // is not touched.
  if (m_bStoreRecordingsConfig.exchange(bStore) == bStore) return;
  m_pParamsStorage->SetRecorderConfiguration(bStore ? GetMediaRecorderConfigPtr() : nullptr);
}

// The pointer is kept even while storing is off, so that StoreRecordingsConfiguration can hand it
// to the storage later. No reference is taken: the configuration must outlive its use here or be
// replaced by null first.
void CServerAdminWebExtension::SetLocalRecorderConfiguration(CMediaRecorderConfiguration* pConfig) {
  {
    CMutexProtection lock(m_mtxWires);
    m_pRecorderConfig = pConfig;
  }
  m_pParamsStorage->SetRecorderConfiguration(m_bStoreRecordingsConfig.load() ? pConfig : nullptr);
}

void CServerAdminWebExtension::SetLocalRecorders(CMediaRecordersCollection* pRecorders) {
  {
    CMutexProtection lock(m_mtxWires);
    m_pRecorders.Reset(pRecorders);
  }
  // The collection and its configuration change together. Null recorders also take the
  // configuration away from the storage.
  SetLocalRecorderConfiguration(pRecorders ? pRecorders->GetConfiguration() : nullptr);
}

CStickyPtr<CMediaRecordersCollection> CServerAdminWebExtension::GetLocalRecorders() {
  // The copy is made under the lock and holds its own reference, so the caller may go on using the
  // collection after another thread has replaced it.
  CMutexProtection lock(m_mtxWires);
  return m_pRecorders;
}

CMediaRecorderConfiguration* CServerAdminWebExtension::GetMediaRecorderConfigPtr() {
  CMutexProtection lock(m_mtxWires);
  return m_pRecorderConfig;
}

void CServerAdminWebExtension::SetProtocolManagement(IHubAdministration* pHub) {
  // A null hub undoes the wiring: the monitoring base and the storage then get null as well. The
  // lock covers only the member, and the calls into the storage are made after it is released.
  CMonitorBehaviorBase::SetMessagingProtocol(pHub ? pHub->GetMessagingHub() : nullptr);
  {
    CMutexProtection lock(m_mtxWires);
    m_pHub.Reset(pHub);
  }
  m_pParamsStorage->SetAccessPermissionTables(pHub ? pHub->GetAccessPermissionTables() : nullptr);
  m_pParamsStorage->SetSoftwareUpdates(pHub ? pHub->GetSoftwareUpdates().Get() : nullptr);
}

// The provider is kept as a plain pointer without a reference, so it must stay alive while it is
// set here. The same holds for the log recorder, the settings saver, the credentials target and
// the downloads configuration.
void CServerAdminWebExtension::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
  CMutexProtection lock(m_mtxWires);
  m_pConnectionsProvider = pProvider;
}

INetworkConnectionsProvider* CServerAdminWebExtension::GetConnectionsProvider() {
  CMutexProtection lock(m_mtxWires);
  return m_pConnectionsProvider;
}

void CServerAdminWebExtension::SetLogRecorder(CLogRecorder* pRecorder) {
  CMutexProtection lock(m_mtxWires);
  m_pLogRecorder = pRecorder;
}

CLogRecorder* CServerAdminWebExtension::GetLogRecorder() {
  CMutexProtection lock(m_mtxWires);
  return m_pLogRecorder;
}

void CServerAdminWebExtension::SetLogger(ITextLogger* pLogger) { m_Logger.Set(pLogger); }

void CServerAdminWebExtension::SetSettingsSaver(ISaveable* pSaver) {
  CMutexProtection lock(m_mtxWires);
  m_pSettingsSaver = pSaver;
}

void CServerAdminWebExtension::SetServerCredentialsTarget(IServerCredentialsTarget* pTarget) {
  CMutexProtection lock(m_mtxWires);
  m_pCredentialsTarget = pTarget;
}

void CServerAdminWebExtension::SetFileDownloadsConfiguration(IFileDownloadsConfiguration* pConfig) {
  CMutexProtection lock(m_mtxWires);
  m_pDownloadsConfig = pConfig;
}

void CServerAdminWebExtension::ScheduleTasks(IScheduler* pScheduler) {
  FUNC_STATE_ENTRY("SAWE::ST");
  {
    CMutexProtection lock(m_mtxWires);
    m_pScheduler.Reset(pScheduler);
  }
  // A failure here is only logged, and the rest of the scheduling goes on.
  if (pScheduler && !m_pCookies->ScheduleCleanupTask(pScheduler))
    m_Logger.LogF(IBaseLogger::Error, "The administration cookies cleanup could not be scheduled.");
  // The sleep control needs its scheduler before the wake-up tests are scheduled, so these two
  // calls keep their order.
  m_pSleepControl->SetScheduler(pScheduler);
  m_pSleepControl->ScheduleWakeupTests();
}

// These steps read the stored settings, so they belong after the settings are loaded. The hub and
// the credentials target must be wired by then too, since the Apply methods leave out a target
// that is not set.
void CServerAdminWebExtension::PerformPostLoadingOperations() {
  FUNC_STATE_ENTRY("SAWE::PPLO");
  ApplyEncryptionParameters();
  ApplyClientOptions();
  ApplyUserAreaParameters();
  IFileDownloadsConfiguration* pDownloads = nullptr;
  {
    // The pointer is copied under the lock and used after it, so the configuration is not called
    // with m_mtxWires held. The other methods that call out follow the same pattern.
    CMutexProtection lock(m_mtxWires);
    pDownloads = m_pDownloadsConfig;
  }
  if (pDownloads) pDownloads->SetNumericValue(kFileDownloadsValue);
  if (m_pParamsStorage->GetAdminPasswordHash().empty()) MakeOneTimePasswordFile();
  // The scheduler came before the file: a device asleep across the restart
  // is watched from here on.
  m_pSleepControl->ScheduleWakeupTests();
}

// The order matters: the recorder status goes into the storage before the save, so that it is part
// of what is saved, and the tables that came from the hub are detached only after that. A second
// run, such as the destructor's after an explicit call, finds no hub and does not save again.
void CServerAdminWebExtension::ReleaseResources() {
  FUNC_STATE_ENTRY("SAWE::RR");
  CStickyPtr<IHubAdministration> pHub;
  CStickyPtr<IScheduler> pScheduler;
  CStickyPtr<CMediaRecordersCollection> pRecorders;
  ISaveable* pSaver = nullptr;
  {
    // Swapping empties the members at once, so GetHub returns nothing to other threads from here
    // on. The locals keep the objects alive through the steps below and release them when the
    // method ends, outside the lock.
    CMutexProtection lock(m_mtxWires);
    pHub.Swap(m_pHub);
    pRecorders.Swap(m_pRecorders);
    pScheduler.Swap(m_pScheduler);
    pSaver = m_pSettingsSaver;
  }
  if (pHub) {
    SMediaRecorderStatus status;
    if (pHub->GetLocalRecordersStatus(status)) m_pParamsStorage->SetRecorderStatus(status);
    if (pSaver && !pSaver->Save())
      m_Logger.LogF(IBaseLogger::Warning, "The administration settings could not be saved.");
  }
  // The cleanup task has to be taken out while the local reference still holds the scheduler.
  if (pScheduler) m_pCookies->RemoveTasks(pScheduler.Get());
  m_pSleepControl->SetScheduler(nullptr);
  // Walks end while the hub's schedulers still stand; the stored entries stay.
  m_pParamsStorage->GetDeviceBackupSettings().DeactivateAll();
  if (pHub) {
    m_pParamsStorage->SetAccessPermissionTables(nullptr);
    m_pParamsStorage->SetRecorderConfiguration(nullptr);
    m_pParamsStorage->SetSoftwareUpdates(nullptr);
    CMonitorBehaviorBase::ReleaseResources();
  }
}

CStickyPtr<IHubAdministration> CServerAdminWebExtension::GetHub() {
  CMutexProtection lock(m_mtxWires);
  return m_pHub;
}

bool CServerAdminWebExtension::WithHubMonitoring(const std::function<void(IHubMonitoring&)>& fn) {
  // The local reference keeps the hub alive while fn runs, even if another thread unwires it. The
  // lock is already free, so fn may call methods of this class that take it. False means that fn
  // was not run.
  CStickyPtr<IHubAdministration> pHub = GetHub();
  if (!pHub) return false;
  fn(*pHub.Get());
  return true;
}

bool CServerAdminWebExtension::WithHubResources(const std::function<void(IHubResources&)>& fn) {
  CStickyPtr<IHubAdministration> pHub = GetHub();
  if (!pHub) return false;
  fn(*pHub.Get());
  return true;
}

bool CServerAdminWebExtension::GetLastDeviceName(int iDeviceID, std::wstring& wsName) {
  wsName.clear();
  CStickyPtr<IHubAdministration> pHub = GetHub();
  // The name was cleared first, so without a hub the caller gets false and an empty name, not one
  // left from an earlier call.
  return pHub && pHub->GetLastDeviceName(iDeviceID, wsName);
}

// ---- Settings -----------------------------------------------------------------------------------

bool CServerAdminWebExtension::SaveSettings() {
  ISaveable* pSaver = nullptr;
  {
    CMutexProtection lock(m_mtxWires);
    pSaver = m_pSettingsSaver;
  }
  // False covers both a failed save and a saver that was not set.
  return pSaver && pSaver->Save();
}

bool CServerAdminWebExtension::GetParamsXML(std::string& sXML, bool bMasked) {
  sXML.clear();
  CEasyXML document;
  // Saving fills a new document, so the masking below changes this copy and leaves the stored
  // settings as they are.
  if (!m_pParamsStorage->Save(document)) return false;
  if (bMasked) (void)mu::MaskStoredDocument(document.GetRoot());
  return document.GetXML(sXML);
}

bool CServerAdminWebExtension::SetParamsXML(const char* pText, int iLength) {
  FUNC_STATE_ENTRY("SAWE::SPX");
  if (!pText || iLength <= 0) return false;
  CEasyXML incoming;
  CEasyXMLNode xnRoot = incoming.LoadFromText(pText, iLength);
  std::wstring wsName;
  // The root's name is checked before anything is loaded, so some other XML document cannot
  // replace the settings.
  if (!xnRoot.IsValid() || !xnRoot.GetName(wsName) || wsName != CServerParamsStorage::ROOT_NAME) return false;
  // A downloaded file carries masks where secrets were: they keep the
  // stored values.
  CEasyXML plain;
  std::wstring wsPlain;
  CEasyXML masked;
  // The second document is parsed from the text of the first because masking works in place and
  // both forms are needed: the masked one shows what a mask looks like at each spot, the plain one
  // has the value to put back. The masking is the same that GetParamsXML applies to a download.
  if (m_pParamsStorage->Save(plain) && plain.GetXML(wsPlain) && masked.LoadFromText(wsPlain.c_str()).IsValid()) {
    (void)mu::MaskStoredDocument(masked.GetRoot());
    mu::RestoreMaskedValues(xnRoot.GetSubTree(), plain.GetRoot().GetSubTree(), masked.GetRoot().GetSubTree());
  }
  // This changes the settings in memory. Writing them out is left to SaveSettings.
  return m_pParamsStorage->Load(incoming);
}

// Joins the base64 lines of a PEM text into one string without its marker lines. A BEGIN line,
// "MIIB", "AQID" and an END line give "MIIBAQID". An empty text gives an empty string, which
// ApplyEncryptionParameters takes as nothing to set.
void CServerAdminWebExtension::CleanFromPEM(const std::wstring& wsPEM, std::string& sOut) {
  sOut.clear();
  int iStart = 0;
  const int iTotal = static_cast<int>(wsPEM.size());
  while (iStart < iTotal) {
    const int iLength = mu::GetNextLineLength(wsPEM, iStart);
    if (iLength <= 0) {
      // Each pass moves on by at least one character, here or by the line's length below, so the
      // loop ends on any input.
      ++iStart;  // an empty line or a line end
      continue;
    }
    const std::wstring wsLine = wsPEM.substr(static_cast<size_t>(iStart), static_cast<size_t>(iLength));
    iStart += iLength;
    // The dash is not in the standard base64 alphabet, so this drops the BEGIN and END lines
    // without losing a line of data.
    if (wsLine.find(L'-') != std::wstring::npos) continue;
    std::string sLine;
    (void)mu::ConvertString(wsLine.data(), static_cast<int>(wsLine.size()), sLine);
    sOut += sLine;
  }
}

void CServerAdminWebExtension::ApplyEncryptionParameters() {
  FUNC_STATE_ENTRY("SAWE::AEP");
  const CServerAdminSettings settings = m_pParamsStorage->GetSettings();
  std::string sCertificate, sKey;
  // A disabled entry leaves its string empty, the same as an empty one, so the tests below need to
  // look only at the strings. Certificate and key are handled separately, and one can be set
  // without the other.
  if (settings.m_bCertificateEnabled) CleanFromPEM(settings.m_wsCertificate, sCertificate);
  if (settings.m_bPrivateKeyEnabled) CleanFromPEM(settings.m_wsPrivateKey, sKey);
  IServerCredentialsTarget* pTarget = nullptr;
  {
    CMutexProtection lock(m_mtxWires);
    pTarget = m_pCredentialsTarget;
    if (!sCertificate.empty()) m_sCertificate = sCertificate;
    if (!sKey.empty()) m_sPrivateKey = sKey;
  }
  // A disabled or empty entry leaves the TLS role with what it has.
  if (!pTarget) return;
  if (!sCertificate.empty()) pTarget->SetServerCertificate(sCertificate);
  if (!sKey.empty()) pTarget->SetServerPrivateKey(sKey);
}

void CServerAdminWebExtension::ApplyClientOptions() {
  const CServerAdminSettings settings = m_pParamsStorage->GetSettings();
  CStickyPtr<IHubAdministration> pHub = GetHub();
  // Without a hub the options are not applied and not remembered for later, so this has to run
  // again once a hub is set.
  if (!pHub) return;
  pHub->SetAcceptInsecurePacketSessions(settings.m_bInsecureConnections);
  pHub->SetAllowSecureConnections(settings.m_bSecureConnections);
}

// ---- Login --------------------------------------------------------------------------------------

void CServerAdminWebExtension::CheckCookies(IWebServerExtContext* pContext, CServerAdminSessionContext* pSession) {
  FUNC_STATE_ENTRY("SAWE::CC");
  std::string sCookie;
  // A valid cookie of the request wins over the login the connection already has, and LogIn then
  // records it as the connection's own.
  if (CSessionCookiesMap::FindCookie(pContext->GetCookies(), sCookie) && m_pCookies->RevalidateCookie(sCookie)) {
    pSession->LogIn(sCookie);
    return;
  }
  // A connection a cookie logged in is logged out with that cookie (a
  // logout on another connection of the browser, or its expiry).
  const std::string sOwn = pSession->GetCookie();
  // A request without a valid cookie does not log the connection out by itself: the login lasts as
  // long as the connection's own cookie does. A session that has no cookie of its own is left as
  // it is.
  if (!sOwn.empty() && !m_pCookies->RevalidateCookie(sOwn)) pSession->LogOut();
}

std::string CServerAdminWebExtension::GetPasswordFilePath() const { return mu::UnitPath(std::string(kPasswordFile)); }

bool CServerAdminWebExtension::CheckAdminPassword(const std::string& sPassword, bool& bDefault) {
  // bDefault tells which password was in force, not that it matched, so it can be true with a
  // false result. Callers should look at it only after a success.
  bDefault = false;
  const std::wstring wsHash = m_pParamsStorage->GetAdminPasswordHash();
  // Once a hash is stored the one-time password no longer counts, even if its file is still there.
  if (!wsHash.empty()) return mu::ConstantTimeEquals(mu::WideStringToNarrow(wsHash), UpperMD5Hex(sPassword));
  bDefault = true;
  // No built-in password: while no hash is stored, the one-time password
  // that start-up wrote is the default.
  const int fd = open(GetPasswordFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW makes the open fail on a symbolic link. Such a link, like a missing file, means
  // that no password is accepted.
  if (fd < 0) return false;
  // The file holds 20 characters and a line end, 21 bytes, so one read into this buffer takes it
  // whole.
  char szBuffer[128];
  const ssize_t iRead = read(fd, szBuffer, sizeof(szBuffer));
  close(fd);
  if (iRead <= 0) return false;
  std::string sDefault(szBuffer, static_cast<size_t>(iRead));
  mu::TrimSideWhiteSpaces(sDefault);
  // Trimming removed the line end that MakeOneTimePasswordFile adds. The test for empty is needed
  // because an empty password would otherwise match a blank file.
  return !sDefault.empty() && mu::ConstantTimeEquals(sPassword, sDefault);
}

bool CServerAdminWebExtension::StoreAdminPassword(const std::string& sPassword) {
  const std::string sHex = UpperMD5Hex(sPassword);
  std::wstring wsHash;
  (void)mu::ConvertString(sHex.data(), static_cast<int>(sHex.size()), wsHash);
  m_pParamsStorage->ChangeSettings([&](CServerAdminSettings& settings) { settings.m_wsAdminPasswordHash = wsHash; });
  // The file with the one-time password goes only after the hash is saved. If the save fails, the
  // file stays, and after a restart without a stored hash it can still be used to log in.
  if (!SaveSettings()) return false;
  ForgetOneTimePassword();
  return true;
}

void CServerAdminWebExtension::ForgetOneTimePassword() {
  // Without a stored hash the file holds the only password there is, so it must stay.
  if (m_pParamsStorage->GetAdminPasswordHash().empty()) return;
  // A failed unlink is not logged, since after the first password change the file is normally gone
  // already.
  if (unlink(GetPasswordFilePath().c_str()) == 0)
    m_Logger.LogF(IBaseLogger::Status, "The one-time administrator password is gone.");
}

void CServerAdminWebExtension::MakeOneTimePasswordFile() {
  FUNC_STATE_ENTRY("SAWE::MOTPF");
  const std::string sPath = GetPasswordFilePath();
  (void)mu::CreateDirectoriesPath(mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX")).c_str());
  std::string sPassword;
  if (!MakeOneTimePassword(sPassword)) {
    m_Logger.LogF(IBaseLogger::Error, "No one-time administrator password: the random generator failed.");
    return;
  }
  // O_EXCL makes the open fail when the file exists, so the password of an earlier start is kept
  // and stays the same over restarts until an administrator sets a new one. The new password made
  // above is then simply dropped.
  const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      m_Logger.LogF(IBaseLogger::Status, "The administrator password is the one-time password in %s", sPath.c_str());
    } else {
      m_Logger.LogF(IBaseLogger::Error, "The one-time administrator password file %s could not be made: %s",
                    sPath.c_str(), strerror(errno));
    }
    return;
  }
  sPassword += '\n';
  // The mode given to open is cut by the process's umask, and fchmod sets it exactly. A short
  // write counts as a failure, and fsync brings the data to the disk before the password is
  // announced.
  const bool bWritten = fchmod(fd, 0600) == 0 &&
                        write(fd, sPassword.data(), sPassword.size()) == static_cast<ssize_t>(sPassword.size()) &&
                        fsync(fd) == 0;
  close(fd);
  // A partial file must not stay: CheckAdminPassword would take its shortened text as the
  // password, and the next start would keep it because it exists.
  if (!bWritten) {
    (void)unlink(sPath.c_str());
    m_Logger.LogF(IBaseLogger::Error, "The one-time administrator password file %s could not be written.",
                  sPath.c_str());
    return;
  }
  // The log names the file and not the password.
  m_Logger.LogF(IBaseLogger::Warning, "The administrator password is the one-time password in %s", sPath.c_str());
}

// Takes over the task: it is either scheduled or run right here, and its own TimeArrived or Abort
// deletes it. The caller must not touch the task after this call.
void CServerAdminWebExtension::ScheduleLoginAnswer(IScheduledTask* pTask) {
  CStickyPtr<IHubAdministration> pHub = GetHub();
  IScheduler* pScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
  if (pScheduler && pScheduler->Schedule(kLoginAnswerDelay, kLoginAnswerLabel, pTask, nullptr, nullptr, nullptr, 0))
    return;
  // Without a hub or scheduler, or when scheduling fails, the answer is written at once on the
  // calling thread. The task therefore has to cope with a null scheduler.
  bool bReschedule = false;
  pTask->TimeArrived(nullptr, nullptr, 0, bReschedule);  // the task goes with it
}

// ---- Dispatch -----------------------------------------------------------------------------------

bool CServerAdminWebExtension::ParseRequestObject(const char* szTarget, std::string& sPath, CURLParamsMap& params) {
  sPath.clear();
  if (!szTarget || strncmp(szTarget, kPrefix, kPrefixLength) != 0) return false;
  const char cNext = szTarget[kPrefixLength];
  // The character after the prefix must end the path or start the next part. With "/admin" as
  // prefix, "/admin/main_menu" belongs here and "/administrator" does not. On a refusal sPath is
  // empty.
  if (cNext != '/' && cNext != '\0') return false;
  mu::ParseRequestObject(szTarget + kPrefixLength, sPath, params);
  return true;
}

bool CServerAdminWebExtension::IsStateChangingGet(const std::string& sPath) {
  for (const char* szPrefix : kStateChangingPrefixes) {
    // The underscore is part of the match, so "/set_time" counts as changing something and
    // "/settings" does not.
    if (sPath.compare(0, strlen(szPrefix), szPrefix) == 0) return true;
  }
  return false;
}

CServerAdminSessionContext* CServerAdminWebExtension::SessionOf(IWebServerExtContext* pContext) {
  void** ppSlot = pContext->GetPrivateDataPtr();
  if (!ppSlot) return nullptr;
  if (!*ppSlot) {
    // The slot is a void pointer, so the value stored must have the very type that is cast back
    // below and in ReleasePrivateData. That is why the new object is held by its base type.
    CServerAdminSessionContext* pSession = new AutoDeleteThreadObjectImpl<CServerAdminSessionContext>();
    pSession->AddRef();  // the slot's reference, given back by ReleasePrivateData
    *ppSlot = pSession;
  }
  // The slot keeps the session between requests, so the next request on the same connection finds
  // the same login state.
  return static_cast<CServerAdminSessionContext*>(*ppSlot);
}

void CServerAdminWebExtension::ReleasePrivateData(void* pData) {
  if (pData) static_cast<CServerAdminSessionContext*>(pData)->Release();
}

bool CServerAdminWebExtension::Get(IWebServerExtContext* pRequestContext, const char* szTarget, bool bSendBody) {
  FUNC_STATE_ENTRY("SAWE::Get");
  CHeadOnlyContext headOnly(pRequestContext);
  // A null request context is passed on as null and not wrapped, so that the test below still
  // catches it.
  IWebServerExtContext* pContext = bSendBody || !pRequestContext ? pRequestContext : &headOnly;
  std::string sPath;
  CURLParamsMap params;
  if (!pContext || !ParseRequestObject(szTarget, sPath, params)) return false;
  const SAdminGetPageRow* pRow = nullptr;
  for (size_t i = 0; i < m_Tables.nGetRows && !pRow; ++i) {
    // The path must match exactly, and the first matching row wins.
    if (sPath == m_Tables.pGetRows[i].szPath) pRow = &m_Tables.pGetRows[i];
  }
  // An unknown page is turned down before SessionOf, so it does not create a session.
  if (!pRow || !pRow->pfnPage) return false;
  CServerAdminSessionContext* pSession = SessionOf(pContext);
  if (!pSession) return false;
  // Browsers send a GET for links and images on foreign pages, so the pages that change something
  // are refused here, before cookies are checked and the page runs. Other pages stay reachable by
  // a link from another site.
  if (IsStateChangingGet(sPath) && pContext->IsCrossSiteRequest())
    return admin::WriteHTMLErrorPage(pContext, "Cross-site request refused");
  // This must come before the login test, since it can both log the session in by its cookie and
  // log it out.
  CheckCookies(pContext, pSession);
  if (pSession->IsLoggedIn() || !pRow->bNeedsLogin)
    return pRow->pfnPage(this, pSession, pContext, sPath, params, bSendBody);
  // Only the path goes along, without its leading slash: "/main_menu" gives
  // "login_page?redirect=main_menu", and the query is lost. A row that needs a login must not have
  // an empty path, as substr(1) throws on one.
  return admin::WriteHTMLRedirectCode(pContext, 0, "login_page?redirect=" + sPath.substr(1));
}

bool CServerAdminWebExtension::Post(IWebServerExtContext* pContext, const char* szTarget, const void* pBody,
                                    int iLength) {
  FUNC_STATE_ENTRY("SAWE::Post");
  std::string sPath;
  CURLParamsMap params;
  if (!pContext || !ParseRequestObject(szTarget, sPath, params)) return false;
  const SAdminPostPageRow* pRow = nullptr;
  for (size_t i = 0; i < m_Tables.nPostRows && !pRow; ++i) {
    if (sPath == m_Tables.pPostRows[i].szPath) pRow = &m_Tables.pPostRows[i];
  }
  if (!pRow || !pRow->pfnPage) return false;
  CServerAdminSessionContext* pSession = SessionOf(pContext);
  if (!pSession) return false;
  // Unlike in Get, this holds for each page in the table, whatever its name, including those that
  // need no login.
  if (pContext->IsCrossSiteRequest()) return admin::WriteHTMLErrorPage(pContext, "Cross-site request refused");
  CheckCookies(pContext, pSession);
  if (pSession->IsLoggedIn() || !pRow->bNeedsLogin)
    return pRow->pfnPage(this, pSession, pContext, sPath, params, pBody, pBody ? iLength : 0);
  return admin::WriteHTMLRedirectCode(pContext, 0, "login_page?redirect=" + sPath.substr(1));
}

bool CServerAdminWebExtension::AcceptLargePostContent(IWebServerExtContext* pContext, const char* szTarget,
                                                      long long llLength) {
  FUNC_STATE_ENTRY("SAWE::ALPC");
  std::string sPath;
  CURLParamsMap params;
  if (!pContext || !ParseRequestObject(szTarget, sPath, params)) return false;
  // Each of the two upload pages has its own limit, and a length equal to it still fits. A new
  // page that takes large content has to be added here.
  const bool bSizeFits = (sPath == "/software_file_content" && llLength <= kLargeSoftwareUpload) ||
                         (sPath == "/upload_settings_file" && llLength <= kLargeSettingsUpload);
  if (!bSizeFits) return false;
  CServerAdminSessionContext* pSession = SessionOf(pContext);
  if (!pSession) return false;
  // The browser's cookie counts too: an upload is often the first request
  // of a new connection.
  CheckCookies(pContext, pSession);
  // The answer rests on the login alone, whatever the page's row in the table says about needing
  // one.
  return pSession->IsLoggedIn();
}
