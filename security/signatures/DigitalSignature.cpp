// Whole-file and streaming signing (see DigitalSignature.h). SHA-1 is
// nettle's, kept behind the opaque context.
#include "security/signatures/DigitalSignature.h"

#include <errno.h>
#include <fcntl.h>
#include <nettle/sha1.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "security/signatures/SignatureScheme.h"

namespace digisign {

namespace {

// Hashes data with SHA-1 and turns the digest into a signature text, either for a whole file by
// path or for a stream of blocks. The file path opens, reads and hashes in one call. The streaming
// path creates a context, feeds it, and then either completes or frees it. Both end in SignDigest,
// which keeps no state, and both run gfInit before they sign. Failures come back as false or null,
// not as a partial signature.
constexpr int kReadBlock = 4096;

struct SSignatureContext {
  struct sha1_ctx m_sha;
};

void SHA1Reset(SSignatureContext& ctx) { sha1_init(&ctx.m_sha); }
void SHA1Input(SSignatureContext& ctx, const uint8_t* pData, size_t uLength) {
  sha1_update(&ctx.m_sha, uLength, pData);
}
void SHA1Result(SSignatureContext& ctx, uint8_t* pDigest) { sha1_digest(&ctx.m_sha, SHA1_DIGEST_SIZE, pDigest); }

class CFileDescriptor {
 public:
  explicit CFileDescriptor(int fd) : m_fd(fd) {}
  ~CFileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  // A copy would close the same descriptor number a second time, perhaps after it was reused for
  // another file.
  CFileDescriptor(const CFileDescriptor&) = delete;
  CFileDescriptor& operator=(const CFileDescriptor&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::string SignDigest(const unsigned char* pDigest, const std::string& sKeyText, unsigned short wSessionValue) {
  const mpz_class h = DigestNumber(pDigest);
  mpz_class a = ReadPrivateNumber(sKeyText);
  mpz_class r, s;
  cpSign(a, h, wSessionValue, r, s);
  a = 0;
  return SignatureHex(r) + ":" + SignatureHex(s);
}

bool SignFile(const wchar_t* wszFilePath, const std::string& sKeyText, std::string& sSignatureText,
              unsigned short wSessionValue) {
  FUNC_STATE_ENTRY("DS::SignFile");
  if (wszFilePath == nullptr) return false;
  const std::string sPath = mu::WideStringToNarrow(wszFilePath);
  CFileDescriptor file(open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return false;
  std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[kReadBlock]);
  if (!pBuffer) return false;
  gfInit();
  SSignatureContext ctx;
  SHA1Reset(ctx);
  for (;;) {
    // A 10000-byte file arrives for example as 4096, 4096 and 1808 bytes, then 0 for the end.
    const ssize_t n = read(file.Get(), pBuffer.get(), kReadBlock);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read has taken no bytes, so repeating it neither skips nor doubles data in
      // the digest.
      if (errno == EINTR) continue;
      return false;  // a digest of part of the file would sign the wrong bytes
    }
    SHA1Input(ctx, pBuffer.get(), static_cast<size_t>(n));
  }
  uint8_t byDigest[SHA1_DIGEST_SIZE];
  SHA1Result(ctx, byDigest);
  sSignatureText = SignDigest(byDigest, sKeyText, wSessionValue);
  return true;
}

void* CreateSignatureContext() {
  gfInit();
  SSignatureContext* pContext = new (std::nothrow) SSignatureContext;
  if (pContext != nullptr) SHA1Reset(*pContext);
  return pContext;
}

void SignBuffer(void* pContext, const void* pData, int iLength) {
  // A negative length must stop here, since the cast to size_t below would make it huge.
  if (pContext == nullptr || pData == nullptr || iLength <= 0) return;
  SHA1Input(*static_cast<SSignatureContext*>(pContext), static_cast<const uint8_t*>(pData),
            static_cast<size_t>(iLength));
}

void FreeSignatureContext(void* pContext) {
  std::unique_ptr<SSignatureContext> pOwned(static_cast<SSignatureContext*>(pContext));
}

bool CompleteSignatureContext(void* pContext, const std::string& sKeyText, std::string& sSignatureText,
                              unsigned short wSessionValue) {
  FUNC_STATE_ENTRY("DS::Complete");
  if (pContext == nullptr) return false;
  // Ownership passes here, so the context is freed on return even if signing throws; the caller's
  // pointer is dead afterwards.
  std::unique_ptr<SSignatureContext> pOwned(static_cast<SSignatureContext*>(pContext));
  uint8_t byDigest[SHA1_DIGEST_SIZE];
  SHA1Result(*pOwned, byDigest);
  sSignatureText = SignDigest(byDigest, sKeyText, wSessionValue);
  return true;
}

}  // namespace digisign
