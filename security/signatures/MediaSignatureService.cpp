// The media-signature key files and the contexts the writers sign with
// (see MediaSignatureService.h).
#include "security/signatures/MediaSignatureService.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/FileReplacement.h"
#include "core/Randomizer.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "security/signatures/DigitalSignature.h"
#include "security/signatures/SignatureScheme.h"

namespace {

// Loads or creates the media signing key and its public companion file, then hands out contexts
// that hash a file's blocks. Start does the key first, since the public text is computed from it,
// and raises the ready flag last; until then no context is given out. A context holds only its
// digest state and returns to the service to be completed, so the private text stays in the
// service. The key text and session value are set during Start and read by later completions.
constexpr size_t kKeyDigits = 61;  // 241 bits in hex

bool ReadSmallFile(const std::string& sPath, std::string& sText) {
  std::ifstream file(sPath, std::ios::binary);
  // Failure to open leaves the text untouched; an empty file counts as read and gives an empty
  // text.
  if (!file) return false;
  std::ostringstream out;
  out << file.rdbuf();
  sText = out.str();
  return true;
}

void WipeText(std::string& s) {
  // Writing through volatile keeps the compiler from dropping the zeros as dead stores; clear()
  // alone would leave the old characters in the buffer.
  volatile char* p = s.empty() ? nullptr : &s[0];
  for (size_t u = 0; u < s.size(); ++u) p[u] = 0;
  s.clear();
}

// A uniform number in 1 .. n - 1 as kKeyDigits hex digits: 31 random bytes
// cut to 241 bits, drawn again while outside the range.
bool MakeKeyText(std::string& sKeyText) {
  const mpz_class& n = digisign::ecOrder();
  for (int iTry = 0; iTry < 64; ++iTry) {
    unsigned char byRandom[31];
    if (!CRandomizer::GetSecretBytes(byRandom, sizeof(byRandom))) return false;
    byRandom[0] &= 0x01;  // 248 - 241 = 7 top bits off
    mpz_class a;
    // The bytes are read most significant first, which is why the mask above goes on byte 0.
    mpz_import(a.get_mpz_t(), sizeof(byRandom), 1, 1, 1, 0, byRandom);
    volatile unsigned char* p = byRandom;
    for (size_t u = 0; u < sizeof(byRandom); ++u) p[u] = 0;
    // Drawing again, instead of reducing modulo n, keeps the numbers equally likely. n lies just
    // above 2^240, so about half of the 241-bit draws pass, and 64 misses in a row are about as
    // rare as 1 in 2^64.
    if (sgn(a) == 0 || a >= n) continue;
    std::string sHex = a.get_str(16);
    a = 0;
    // a is below the 61-digit n, so the padding length cannot go negative; a 59-digit number gets
    // two leading zeros.
    sKeyText = std::string(kKeyDigits - sHex.size(), '0') + sHex;
    WipeText(sHex);
    return true;
  }
  return false;
}

}  // namespace

namespace digisign {

std::string GetMediaSignatureKeyPath() {
  return mu::UnitPath(std::string("/etc/velmarix/data/VRX/MediaSignatureKey.txt"));
}

std::string GetMediaSignaturePublicPath() {
  return mu::UnitPath(std::string("/etc/velmarix/data/VRX/MediaSignaturePublic.txt"));
}

// The text is the point's x and y in hex on the first line and the session value in decimal on the
// second. LoadOrMakePublicFile parses that second line back, so the two must change together.
std::string PublicKeyText(const std::string& sKeyText, unsigned short wSessionValue) {
  const SCurvePoint Q = PublicPoint(ReadPrivateNumber(sKeyText));
  return SignatureHex(gfPack(Q.m_x)) + ":" + SignatureHex(gfPack(Q.m_y)) + "\n" + std::to_string(wSessionValue) +
         "\n";
}

}  // namespace digisign

namespace {

// One file's digest; completed through the service that holds the key.
class CMediaSignatureContext : public IMediaSignatureContext {
 public:
  CMediaSignatureContext(CMediaSignatureService* pService, void* pContext)
      : m_pService(pService), m_pContext(pContext) {}
  ~CMediaSignatureContext() override {
    digisign::FreeSignatureContext(m_pContext);  // never completed
  }
  void SignBuffer(const void* pData, size_t uLength) override {
    // Blocks beyond an int's range go in pieces.
    const char* p = static_cast<const char*>(pData);
    // After Complete the context pointer is null, and further blocks are ignored.
    while (uLength > 0 && m_pContext != nullptr) {
      const size_t uPiece = uLength > 0x40000000u ? 0x40000000u : uLength;
      digisign::SignBuffer(m_pContext, p, static_cast<int>(uPiece));
      p += uPiece;
      uLength -= uPiece;
    }
  }
  bool Complete(std::string& sSignature) override {
    void* pContext = m_pContext;
    // Cleared before the call because CompleteContext takes ownership whatever its result;
    // otherwise the destructor would free the context a second time. A repeated Complete passes
    // null and gets false.
    m_pContext = nullptr;
    return m_pService->CompleteContext(pContext, sSignature);
  }

 private:
  CStickyPtr<CMediaSignatureService> m_pService;
  void* m_pContext;
};

}  // namespace

CMediaSignatureService::~CMediaSignatureService() { WipeText(m_sKeyText); }

bool CMediaSignatureService::Start() {
  FUNC_STATE_ENTRY("MSS::Start");
  if (IsReady()) return true;
  bool bMade = false;
  if (!LoadOrMakeKey(bMade)) return false;
  if (!LoadOrMakePublicFile(bMade)) {
    // A failed start leaves no key in memory, and a later Start begins again from the files.
    WipeText(m_sKeyText);
    return false;
  }
  // Stored last and with release order, so a thread that sees the flag through an acquire load
  // also sees the key text and session value.
  m_bReady.store(true, std::memory_order_release);
  return true;
}

bool CMediaSignatureService::LoadOrMakeKey(bool& bMade) {
  const std::string sPath = digisign::GetMediaSignatureKeyPath();
  struct stat st {};
  if (stat(sPath.c_str(), &st) == 0) {
    if (!ReadSmallFile(sPath, m_sKeyText)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "The media signature key %s cannot be read",
                      sPath.c_str());
      return false;
    }
    // The mask 077 picks the group and other permissions: mode 0644 leaves 044 and is tightened,
    // 0600 leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0 && chmod(sPath.c_str(), 0600) == 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "The media signature key %s was readable by others; it is now 0600", sPath.c_str());
    }
    // Reduced by the order because a multiple of n acts like 0: it would put the public point at
    // infinity.
    const mpz_class a = digisign::ReadPrivateNumber(m_sKeyText) % digisign::ecOrder();
    if (sgn(a) == 0) {
      // Kept as it is: it may be someone's; signing stays off until it is mended.
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "The media signature key %s holds no usable key: files are not signed", sPath.c_str());
      WipeText(m_sKeyText);
      return false;
    }
    return true;
  }
  const std::wstring wsFolder = mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX"));
  (void)mu::CreateDirectoriesPath(wsFolder.c_str());
  if (!MakeKeyText(m_sKeyText)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "No media signature key could be made: the random generator cannot be read");
    return false;
  }
  if (!mu::ReplaceFileWithMode(sPath, m_sKeyText, 0600)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "The media signature key %s cannot be written",
                    sPath.c_str());
    WipeText(m_sKeyText);
    return false;
  }
  // Tells LoadOrMakePublicFile that a public file already on disk belongs to an earlier key.
  bMade = true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Media signature key made: %s", sPath.c_str());
  return true;
}

bool CMediaSignatureService::LoadOrMakePublicFile(bool bKeyMade) {
  const std::string sPath = digisign::GetMediaSignaturePublicPath();
  std::string sText;
  bool bHaveSession = false;
  // With a new key the old file is not even read, so sText stays empty, a fresh session value is
  // drawn and the file is written anew.
  if (!bKeyMade && ReadSmallFile(sPath, sText)) {
    const size_t n = sText.find('\n');
    if (n != std::string::npos) {
      char* pEnd = nullptr;
      const unsigned long ulValue = std::strtoul(sText.c_str() + n + 1, &pEnd, 10);
      // An end pointer still at the start means that no digits were found. That, or a value above
      // 65535, leads to a fresh session value instead.
      if (pEnd != sText.c_str() + n + 1 && ulValue <= 0xFFFF) {
        m_wSessionValue = static_cast<unsigned short>(ulValue);
        bHaveSession = true;
      }
    }
  }
  if (!bHaveSession) {
    unsigned char byValue[2];
    if (!CRandomizer::GetSecretBytes(byValue, sizeof(byValue))) return false;
    // Bytes 0x02 and 0x01 give 0x0201, which is 513.
    m_wSessionValue = static_cast<unsigned short>((byValue[0] << 8) | byValue[1]);
  }
  const std::string sExpected = digisign::PublicKeyText(m_sKeyText, m_wSessionValue);
  // Comparing the whole text catches a public point that does not match the private key. The file
  // is then rewritten, but a session value that could be read from it is kept.
  if (sText == sExpected) return true;
  // Mode 0644 lets other users read the public half, unlike the key file's 0600.
  if (!mu::ReplaceFileWithMode(sPath, sExpected, 0644)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "The media signature public key %s cannot be written",
                    sPath.c_str());
    return false;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Media signature public key written: %s", sPath.c_str());
  return true;
}

std::unique_ptr<IMediaSignatureContext> CMediaSignatureService::CreateSignatureContext() {
  if (!IsReady()) return nullptr;
  void* pContext = digisign::CreateSignatureContext();
  if (pContext == nullptr) return nullptr;
  return std::make_unique<CMediaSignatureContext>(this, pContext);
}

bool CMediaSignatureService::CompleteContext(void* pContext, std::string& sSignature) const {
  // The context is consumed on this path too, since the caller has already given up its pointer.
  if (!IsReady()) {
    digisign::FreeSignatureContext(pContext);
    return false;
  }
  return digisign::CompleteSignatureContext(pContext, m_sKeyText, sSignature, m_wSessionValue);
}
