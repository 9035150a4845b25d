// Reads arbitrary bytes as an SNTP reply, once against the originate
// timestamp the datagram itself carries (so that whole replies get through)
// and once against a fixed one. Nothing may be read outside the datagram,
// and a reply may be taken only when every rule holds; its times go through
// the arithmetic the earth time applies to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Numbers.h"
#include "transport/EarthTime.h"
#include "transport/SntpMessage.h"

namespace {

void Check(const unsigned char* p, int iLength, uint64_t ullOriginate) {
  mu::SSntpReply reply{0, 0};
  const mu::ESntpReplyCheck eCheck = mu::ReadSntpReply(p, iLength, ullOriginate, reply);
  switch (eCheck) {
    case mu::ESntpReplyCheck::TooShort:
    case mu::ESntpReplyCheck::WrongMode:
    case mu::ESntpReplyCheck::Unsynchronised:
    case mu::ESntpReplyCheck::KissOfDeath:
    case mu::ESntpReplyCheck::WrongOriginate:
    case mu::ESntpReplyCheck::NoTransmitTime:
      if (reply.m_ullReceiveTime != 0 || reply.m_ullTransmitTime != 0) abort();
      return;
    case mu::ESntpReplyCheck::Taken:
      break;
    default:
      abort();
  }
  if (iLength < mu::SntpMessageLength) abort();
  const int iMode = p[0] & 7;
  if ((iMode != 4 && iMode != 5) || (p[0] >> 6) == 3 || p[1] == 0) abort();
  if (mu::EightBytesToIntBE(p + mu::SntpOriginateOffset) != ullOriginate) abort();
  if (reply.m_ullTransmitTime == 0 ||
      reply.m_ullTransmitTime != mu::EightBytesToIntBE(p + mu::SntpTransmitOffset) ||
      reply.m_ullReceiveTime != mu::EightBytesToIntBE(p + mu::SntpReceiveOffset))
    abort();
  const uint64_t ullMidpoint =
      CEarthTime::GetServerMidpointTime(reply.m_ullReceiveTime, reply.m_ullTransmitTime);
  if (ullMidpoint > (~0ull >> 1)) abort();
  const long long llSpread = CEarthTime::GetNTPTimeDiffInMicroseconds(
      static_cast<long long>(reply.m_ullTransmitTime - reply.m_ullReceiveTime));
  if (llSpread > 2147483648000000LL || llSpread < -2147483648000000LL) abort();
  (void)CEarthTime::GetUnixTimeFromNTPTime(reply.m_ullTransmitTime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  // A receiver reads at most this much of a datagram.
  if (uSize > 4096) return 0;
  const int iLength = static_cast<int>(uSize);
  const uint64_t ullCarried =
      uSize >= 32 ? mu::EightBytesToIntBE(pData + mu::SntpOriginateOffset) : 0;
  Check(pData, iLength, ullCarried);
  Check(pData, iLength, 0x0123456789ABCDEFull);
  return 0;
}
