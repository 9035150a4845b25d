// The AT modem's GPS and SMS readers on arbitrary modem output: the
// "AT!GPSSATINFO?" and "AT!GPSLOC?" answers, Huawei's "^POSITION:" reports
// and "+CMGL" lists in text and PDU mode with each body decoded. None may
// read past the bytes; what they give is checked against the input.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "links/modems/ATGPSSMSAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  // An exact-size copy, so any read past the answer is caught.
  char* pAnswer = static_cast<char*>(std::malloc(uSize ? uSize : 1));
  if (uSize) std::copy(pData, pData + uSize, pAnswer);
  const int iLength = static_cast<int>(uSize);
  const std::string sInput(pAnswer, uSize);

  int iSatellites = -1;
  if (atm::ParseSatellitesInView(pAnswer, iLength, iSatellites) && iSatellites < 0) std::abort();
  atm::SSwiLocation location;
  atm::ParseSwiLocation(pAnswer, iLength, location);
  if (location.bPosition && (sInput.find("Lat:") == std::string::npos || sInput.find("Lon:") == std::string::npos))
    std::abort();
  atm::SHuaweiPosition position;
  const atm::EHuaweiPosition eResult = atm::ParseHuaweiPosition(pAnswer, iLength, position);
  if (eResult != atm::HP_NONE && sInput.find("^POSITION:") == std::string::npos) std::abort();
  if (position.sField.size() > uSize) std::abort();

  for (const atm::SSMSListEntry& entry : atm::ParseSMSList(pAnswer, iLength)) {
    if (entry.sBody.size() > uSize || entry.wsSender.size() > uSize) std::abort();
    if (!entry.bHasBody && !entry.sBody.empty()) std::abort();
    if (entry.bUnread && entry.bStoredUnsent) std::abort();
    atm::SDecodedSMS sms;
    atm::DecodeSMSBody(entry, sms);
    if (!sms.szEncoding) std::abort();
  }
  std::wstring wsNumber(sInput.begin(), sInput.end());
  std::string sDigits;
  if (atm::CleanTextModeNumber(wsNumber, sDigits) &&
      (sDigits.empty() || sDigits.find_first_not_of("0123456789") != std::string::npos))
    std::abort();
  std::free(pAnswer);
  return 0;
}
