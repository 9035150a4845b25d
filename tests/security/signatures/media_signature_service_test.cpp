// The unit's media-signature key store: the key made once from the kernel's
// generator and kept 0600, the public file that checkers read (checked by
// pari-gp against the key by the key-text rule), and the contexts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "security/signatures/DigitalSignature.h"
#include "security/signatures/MediaSignatureService.h"
#include "security/signatures/SignatureScheme.h"
#include "support/platform/fresh_unit_root.h"
#include "support/security/signature_check.h"

namespace {

using CServicePtr = CStickyPtr<CMediaSignatureService>;

// Each call gives a separate service that is not started yet. Two of them under one unit root
// stand for two starts of the unit.
CServicePtr NewService() { return CServicePtr(new AutoDeleteThreadObjectImpl<CMediaSignatureService>()); }

int FileMode(const std::string& sPath) {
  struct stat st {};
  // Only the permission bits are kept. A missing file gives -1, which equals no expected mode.
  return stat(sPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The signature text of the bytes through a service context.
std::string SignThrough(CMediaSignatureService& service, const std::string& sData) {
  // The failure texts hold no colon, so a caller that splits the result at ':' stops there and
  // prints the reason.
  std::unique_ptr<IMediaSignatureContext> pContext = service.CreateSignatureContext();
  if (!pContext) return "no context";
  pContext->SignBuffer(sData.data(), sData.size());
  std::string sText;
  return pContext->Complete(sText) ? sText : "not completed";
}

TEST(MediaSignatureService, TheFirstStartMakesAPrivateKeyAndPublishesItsPoint) {
  // The root comes before the service, so the key paths are used only while it exists, and it is
  // destroyed after the service.
  vrxtest::CFreshUnitRoot root;
  CServicePtr pService = NewService();
  EXPECT_EQ(pService->CreateSignatureContext(), nullptr) << "not started";
  ASSERT_TRUE(pService->Start());
  const std::string sKeyPath = digisign::GetMediaSignatureKeyPath();
  const std::string sKey = vrxtest::ReadFile(sKeyPath);
  // The length is exact, so a small key number must keep its leading zeros. 61 hexadecimal digits
  // hold 244 bits, enough for the 241-bit order.
  ASSERT_EQ(sKey.size(), 61u) << sKey;
  EXPECT_EQ(sKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  const mpz_class a(sKey, 16);
  // The usable range is 1 to n - 1, with both ends excluded by these two checks.
  EXPECT_GT(a, 0);
  EXPECT_LT(a, digisign::ecOrder());
  EXPECT_EQ(FileMode(sKeyPath), 0600);
  EXPECT_EQ(FileMode(digisign::GetMediaSignaturePublicPath()), 0644);

  // The public file: hex(x):hex(y), then the session value.
  const std::string sPublic = vrxtest::ReadFile(digisign::GetMediaSignaturePublicPath());
  const std::vector<std::string> vLines = vrxtest::SplitLines(sPublic);
  ASSERT_EQ(vLines.size(), 2u) << sPublic;
  EXPECT_EQ(vLines[1], std::to_string(pService->GetSessionValue()));
  const size_t n = vLines[0].find(':');
  ASSERT_NE(n, std::string::npos);
  // Each coordinate is written in whole groups of four digits, as the halves of a signature are.
  EXPECT_EQ(n % 4, 0u);
  const mpz_class qx(vLines[0].substr(0, n), 16), qy(vLines[0].substr(n + 1), 16);

  // A context's text is valid under the published point, by gp.
  const std::string sData = "some recorded bytes";
  const std::string sText = SignThrough(*pService.Get(), sData);
  mpz_class r, s;
  {
    const size_t m = sText.find(':');
    ASSERT_NE(m, std::string::npos) << sText;
    r = mpz_class(sText.substr(0, m), 16);
    s = mpz_class(sText.substr(m + 1), 16);
  }
  {
    // Signing has no random part: the same bytes, key and session value give the same text. That
    // is why a direct signing can be compared with the service's.
    void* pContext = digisign::CreateSignatureContext();
    digisign::SignBuffer(pContext, sData.data(), static_cast<int>(sData.size()));
    std::string sDirect;
    ASSERT_TRUE(digisign::CompleteSignatureContext(pContext, sKey, sDirect, pService->GetSessionValue()));
    EXPECT_EQ(sDirect, sText) << "the service signs with the file's key and the published session value";
  }
  // Python gets the data as a file and rebuilds h from SHA-1. The first 32-bit word is the lowest,
  // and only the low 16 bits of the fifth are used, so h has at most 4 * 32 + 16 = 144 bits and is
  // below the order without reduction.
  const std::string sH = vrxtest::RunPython(
      "import hashlib, sys\n"
      "d = hashlib.sha1(open(sys.argv[1], 'rb').read()).digest()\n"
      "H = [int.from_bytes(d[4 * i:4 * i + 4], 'big') for i in range(5)]\n"
      "print(H[0] + (H[1] << 32) + (H[2] << 64) + (H[3] << 96) + ((H[4] & 0xFFFF) << 128))\n",
      sData);
  vrxtest::TempDir dir;
  const std::string sQ = vrxtest::GpNumber(qx) + ", " + vrxtest::GpNumber(qy);
  // Two separate verdicts: the published point belongs to the key in the file, and the signature
  // holds under that point.
  const std::string sOut = vrxtest::RunSignatureChecker(
      dir, "report(\"published\", keymatches(\"" + sKey + "\", " + sQ + "));\nreport(\"signed\", valid(" + sQ + ", " +
               sH.substr(0, sH.find('\n')) + ", " + vrxtest::GpNumber(r) + ", " + vrxtest::GpNumber(s) + "));");
  EXPECT_NE(sOut.find("published ok"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("signed ok"), std::string::npos) << sOut;
}

TEST(MediaSignatureService, ALaterStartKeepsTheKeyTheSessionValueAndTheMode) {
  vrxtest::CFreshUnitRoot root;
  std::string sFirstText, sKey, sPublic;
  {
    // These texts are the reference for the second start, which happens with a new service object
    // after this block.
    CServicePtr pService = NewService();
    ASSERT_TRUE(pService->Start());
    sFirstText = SignThrough(*pService.Get(), "abc");
    sKey = vrxtest::ReadFile(digisign::GetMediaSignatureKeyPath());
    sPublic = vrxtest::ReadFile(digisign::GetMediaSignaturePublicPath());
  }
  // Loosened by hand: the next start narrows it again and keeps the key.
  ASSERT_EQ(chmod(digisign::GetMediaSignatureKeyPath().c_str(), 0644), 0);
  CServicePtr pService = NewService();
  ASSERT_TRUE(pService->Start());
  EXPECT_EQ(vrxtest::ReadFile(digisign::GetMediaSignatureKeyPath()), sKey);
  EXPECT_EQ(vrxtest::ReadFile(digisign::GetMediaSignaturePublicPath()), sPublic);
  EXPECT_EQ(FileMode(digisign::GetMediaSignatureKeyPath()), 0600);
  // Equal texts need both the same key and the same session value, so this covers the state in use
  // and not just the files.
  EXPECT_EQ(SignThrough(*pService.Get(), "abc"), sFirstText);

  // A lost public file is written again for the same key.
  ASSERT_EQ(unlink(digisign::GetMediaSignaturePublicPath().c_str()), 0);
  CServicePtr pThird = NewService();
  ASSERT_TRUE(pThird->Start());
  const std::string sAgain = vrxtest::ReadFile(digisign::GetMediaSignaturePublicPath());
  // Only the point on the first line is compared. The session value on the second line is left
  // open after such a loss.
  EXPECT_EQ(sAgain.substr(0, sAgain.find('\n')), sPublic.substr(0, sPublic.find('\n')));
}

TEST(MediaSignatureService, AKeyFileWithoutAUsableKeyIsKeptAndNothingIsSigned) {
  // By the key-text rule the first three read as zero; in "-1234" the hyphen ends the number
  // before any digit. The last is the curve order n itself, one above the largest usable key.
  for (const char* szKey : {"", "-1234", "0000", "1026DD85081B82314691CED9BBEC30547840E4BF72D8B5E0D258442BBCD31"}) {
    // A new root for each case, so no file of the previous one is left.
    vrxtest::CFreshUnitRoot root;
    const std::string sPath = digisign::GetMediaSignatureKeyPath();
    // No service has run in this root yet, so the folders for the key file are made here.
    vrxtest::MakeParentFolders(sPath);
    ASSERT_TRUE(vrxtest::WriteFile(sPath, szKey));
    CServicePtr pService = NewService();
    EXPECT_FALSE(pService->Start()) << szKey;
    EXPECT_EQ(pService->CreateSignatureContext(), nullptr);
    // The refused file must stay byte for byte; a start may not replace it with a new key.
    EXPECT_EQ(vrxtest::ReadFile(sPath), szKey);
  }
}

TEST(MediaSignatureService, AContextDroppedUncompletedIsFreed) {
  vrxtest::CFreshUnitRoot root;
  CServicePtr pService = NewService();
  ASSERT_TRUE(pService->Start());
  std::unique_ptr<IMediaSignatureContext> pContext = pService->CreateSignatureContext();
  ASSERT_NE(pContext, nullptr);
  pContext->SignBuffer("x", 1);
  pContext.reset();  // the address sanitizer reports a leak otherwise
  std::unique_ptr<IMediaSignatureContext> pDone = pService->CreateSignatureContext();
  std::string sText;
  // No bytes were added, yet completing succeeds: an empty recording can be signed.
  ASSERT_TRUE(pDone->Complete(sText));
  std::string sAgain = "kept";
  EXPECT_FALSE(pDone->Complete(sAgain)) << "a context signs once";
  EXPECT_EQ(sAgain, "kept");
}

}  // namespace
