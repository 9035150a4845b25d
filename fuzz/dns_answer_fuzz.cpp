// Reads arbitrary bytes as the answer to a DNS query of "camera.test.lan"
// and to a NetBIOS query of "CAMERA", and reads a name at each of the first
// positions with both name rules. Nothing may be read outside the datagram,
// no name may come out longer than the wire allows, and an address may only
// come from a datagram that says it is a successful response.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/DnsMessage.h"

namespace {

bool IsKnownResult(int iResult) {
  switch (iResult) {
    case mu::NAR_Address:
    case mu::NAR_Empty:
    case mu::NAR_TooShort:
    case mu::NAR_NotAnAnswer:
    case mu::NAR_NoAnswers:
    case mu::NAR_Unparsable:
      return true;
    default:
      return false;
  }
}

void CheckAnswer(const unsigned char* pData, int iLength, const mu::SNameQuestion& rQuestion) {
  in_addr address;
  address.s_addr = 0;
  int iResult = mu::ParseNameAnswer(pData, iLength, rQuestion, &address);
  if (!IsKnownResult(iResult)) abort();
  if (iResult == mu::NAR_Address) {
    if (iLength < mu::NameAnswerMinimumLength) abort();
    if (!(pData[2] & 0x80) || (pData[3] & 0x0F) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  // The query socket reads at most this much of a datagram.
  if (uSize > 4096) return 0;
  const unsigned char* p = pData;
  const int iLength = static_cast<int>(uSize);

  unsigned char abDnsName[mu::DnsMaxNameWireLength];
  int iDnsName = mu::EncodeDnsName("camera.test.lan", abDnsName, sizeof abDnsName);
  if (iDnsName <= 0) abort();
  CheckAnswer(p, iLength, mu::SNameQuestion{false, abDnsName, iDnsName});

  unsigned char abNetBiosName[mu::NetBiosNameLength];
  mu::MakeNetBiosName("camera", abNetBiosName);
  CheckAnswer(p, iLength, mu::SNameQuestion{true, abNetBiosName, mu::NetBiosNameLength});

  for (int iStart = 0; iStart < iLength && iStart < 64; ++iStart) {
    int iPosition = iStart;
    unsigned char abWire[mu::DnsMaxNameWireLength];
    int iWire = 0;
    if (mu::ParseDnsName(p, iLength, iPosition, abWire, &iWire)) {
      if (iPosition <= iStart || iPosition > iLength) abort();
      if (iWire < 1 || iWire > mu::DnsMaxNameWireLength || abWire[iWire - 1] != 0) abort();
    }
    iPosition = iStart;
    unsigned char abName[mu::NetBiosNameLength];
    int iName = 0;
    if (mu::ParseNetBiosName(p, iLength, iPosition, abName, &iName)) {
      if (iPosition <= iStart || iPosition > iLength) abort();
      if (iName < 1 || iName > mu::NetBiosNameLength) abort();
    }
  }
  return 0;
}
