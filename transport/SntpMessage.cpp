// SNTP on the wire (see SntpMessage.h).
#include "transport/SntpMessage.h"

#include <cstring>

#include "core/Numbers.h"

namespace mu {

void BuildSntpRequest(uint64_t ullTransmitTime, unsigned char (&abRequest)[SntpMessageLength]) {
  memset(abRequest, 0, sizeof abRequest);
  abRequest[0] = kSntpRequestFirstByte;
  IntToEightBytesBE(ullTransmitTime, abRequest + SntpTransmitOffset);
}

ESntpReplyCheck ReadSntpReply(const void* pData, int iLength, uint64_t ullRequestTransmitTime,
                              SSntpReply& rReply) {
  // This check must come first: the highest field read below starts at offset 40 and ends at byte
  // 47, inside the 48 bytes required here.
  if (!pData || iLength < SntpMessageLength) return ESntpReplyCheck::TooShort;
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  // The mode is the low three bits and the leap indicator the top two. 0x24 gives mode 4 and leap
  // 0 and passes; 0xE4 also gives mode 4, but leap 3, so it is refused as Unsynchronised.
  const int iMode = p[0] & 7;
  if (iMode != 4 && iMode != 5) return ESntpReplyCheck::WrongMode;
  if ((p[0] >> 6) == 3) return ESntpReplyCheck::Unsynchronised;
  if (p[1] == 0) return ESntpReplyCheck::KissOfDeath;
  if (EightBytesToIntBE(p + SntpOriginateOffset) != ullRequestTransmitTime)
    return ESntpReplyCheck::WrongOriginate;
  const uint64_t ullTransmit = EightBytesToIntBE(p + SntpTransmitOffset);
  if (ullTransmit == 0) return ESntpReplyCheck::NoTransmitTime;
  // Written only after every check has passed, so a refused datagram leaves rReply as the caller
  // had it.
  rReply.m_ullReceiveTime = EightBytesToIntBE(p + SntpReceiveOffset);
  rReply.m_ullTransmitTime = ullTransmit;
  return ESntpReplyCheck::Taken;
}

}  // namespace mu
