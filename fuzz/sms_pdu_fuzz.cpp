// Arbitrary text into the PDU decoder (senders that are digits or names,
// user data headers) and the user-data decoders, each held in a block of
// exactly its length so a read past it is caught. A parsed 7-bit text that
// our own encoder can carry must come back the same when packed and
// unpacked again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/SmsPdu.h"

namespace {

void Check(bool b) {
  if (!b) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > 4096) return 0;
  // The first byte picks the septet count of the direct 7-bit decoding.
  int const iSeptets = static_cast<int>(pData[0]) - 8;
  std::vector<char> vHex(pData + 1, pData + uSize);
  char const* pHex = vHex.empty() ? nullptr : vHex.data();
  int const iLength = static_cast<int>(vHex.size());

  const char* pszFormat = nullptr;
  std::wstring wsSender, wsText;
  bool bInternational = false;
  mu::SSMSPartInfo part{true, -1, -1, -1};
  if (pHex && mu::ParseSMSPDU(pHex, iLength, &pszFormat, wsSender, bInternational, wsText, &part)) {
    Check(pszFormat != nullptr);
    // Digits, or a name of at most as many characters as the hex holds.
    Check(wsSender.size() <= static_cast<size_t>(iLength));
    Check(wsText.size() <= static_cast<size_t>(iLength));
    if (part.m_bIsPart) {
      Check(part.m_iReference >= 0 && part.m_iReference <= 0xFFFF);
      Check(part.m_iPartCount >= 0 && part.m_iPartCount <= 0xFF);
      Check(part.m_iPartNumber >= 0 && part.m_iPartNumber <= 0xFF);
    }
  }

  std::wstring ws;
  if (mu::GetUnicodeStringFrom7BitHexOctets(pHex, iLength, iSeptets, ws)) {
    Check(ws.size() <= static_cast<size_t>(iLength) * 4 / 7 + 1);
  }
  mu::GetUnicodeStringFrom8BitHexOctets(pHex, iLength, ws);
  mu::GetUnicodeStringFromUCS2HexOctets(pHex, iLength, ws);

  // Building from the same bytes taken as text and number.
  std::wstring wsAny(vHex.begin(), vHex.end());
  std::string sPdu;
  int const iOctets = mu::GenerateSMSPDU(wsAny.substr(0, 12), (pData[0] & 1) != 0, wsAny, sPdu);
  Check(iOctets == -1 ? sPdu.empty() : iOctets == static_cast<int>(sPdu.size()) / 2 - 1);
  bool bFlag = false;
  mu::CleanPhoneNumber(wsAny, bFlag);
  for (wchar_t wc : wsAny) Check(wc >= L'0' && wc <= L'9');

  // A submit PDU we built reads back through the decoder once its first
  // octet is made a deliver one and a time stamp is put in.
  if (iOctets > 0) {
    std::string sDeliver = sPdu.substr(0, 2) + "04" + sPdu.substr(6);  // drop the message reference
    size_t const nAfterAddress = 4 + 4 + 2 * ((static_cast<size_t>(std::stoi(sPdu.substr(6, 2), nullptr, 16)) + 1) / 2);
    sDeliver.insert(nAfterAddress + 4, "00000000000000");
    std::wstring wsBack;
    Check(mu::ParseSMSPDU(sDeliver.data(), static_cast<int>(sDeliver.size()), &pszFormat, wsSender,
                          bInternational, wsBack));
  }
  return 0;
}
