// DNS and NetBIOS name queries and answers (see DnsMessage.h).
#include "transport/DnsMessage.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"

namespace mu {

namespace {

// Builds DNS and NetBIOS name queries in caller-supplied buffers and pulls an IPv4 address out of
// the answers. Both builders share the 12-byte header writer and differ in how they encode the
// name. On the way back, ParseNameAnswer checks the header, steps over the question and walks the
// records, moving one position forward through the two name parsers. Those parsers share
// FollowPointers, which bounds compression jumps. No state is kept between calls, so the caller
// holds on to the encoded name it asked for and passes it in again with the answer.
constexpr int kHeaderLength = 12;
constexpr int kMaxPointers = 10;
constexpr int kMaxScopeLabels = 10;
constexpr int kMaxScopeLength = 63;
constexpr unsigned int kTypeA = 1;
constexpr unsigned int kTypeNB = 0x20;
constexpr unsigned int kClassIN = 1;

unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Also used on whole encoded names, length bytes included. That works because a length byte is at
// most 63, below 'A' (65), so folding leaves it alone and labels must split at the same places to
// match.
bool SameIgnoringCase(const unsigned char* p1, const unsigned char* p2, int iLength) {
  for (int i = 0; i < iLength; ++i)
    if (LowerAscii(p1[i]) != LowerAscii(p2[i])) return false;
  return true;
}

// Sets all 12 header bytes, so the buffer need not be cleared first. The caller must have checked
// that there is room.
void WriteHeader(unsigned char* pBuffer, unsigned short usId, unsigned char ucFlags2) {
  IntToTwoBytesBE(usId, pBuffer);
  pBuffer[2] = 0x01;  // standard query, recursion desired
  pBuffer[3] = ucFlags2;
  IntToTwoBytesBE(1, pBuffer + 4);  // one question
  memset(pBuffer + 6, 0, 6);        // no answer, authority or additional records
}

// Follows the pointers at iRead (each strictly before iLowest, which then
// moves to its target); iEnd becomes the position after the first one.
// bNetBios adds the rule that a pointer and its target lie at least two
// bytes before the end.
bool FollowPointers(const unsigned char* pData, int iLength, int& iRead, int& iLowest, int& iEnd,
                    int& iJumps, bool bNetBios) {
  // Both top bits set mark a pointer. The loop lets a pointer lead to another pointer and stops at
  // the first byte that is something else, or at the end of the data, which the callers test for.
  while (iRead < iLength && (pData[iRead] & 0xC0) == 0xC0) {
    if (iRead + 2 > iLength) return false;
    // The low 14 bits count from the start of the datagram: C0 0C gives offset 12, the first byte
    // after the header.
    int iOffset = static_cast<int>(((pData[iRead] & 0x3Fu) << 8) | pData[iRead + 1]);
    if (iOffset >= iLowest) return false;  // only backwards: no loops
    if (bNetBios && iOffset + 2 > iLength) return false;
    if (++iJumps > kMaxPointers) return false;
    // Only the first jump sets the end, because the name's bytes in the enclosing record stop
    // after that pointer wherever later jumps lead.
    if (iEnd < 0) iEnd = iRead + 2;
    iLowest = iOffset;
    iRead = iOffset;
  }
  return true;
}

}  // namespace

// Turns "ab.c" into 02 'a' 'b' 01 'c' 00 and returns 6. Labels are written as they are checked, so
// on -1 the output may already hold part of the name.
int EncodeDnsName(const char* szName, unsigned char* pOut, int iRoom) {
  if (!szName || !pOut) return -1;
  size_t uLength = strlen(szName);
  if (uLength > 0 && szName[uLength - 1] == '.') --uLength;  // fully qualified
  if (uLength == 0) return -1;
  int iWritten = 0;
  size_t uStart = 0;
  // The test includes uLength so that an empty last label is seen and refused: "a.." loses one
  // dot, and the second pass then finds a label of length 0. After a good last label uStart is
  // uLength + 1, which ends the loop.
  while (uStart <= uLength) {
    size_t uEnd = uStart;
    while (uEnd < uLength && szName[uEnd] != '.') ++uEnd;
    size_t uLabel = uEnd - uStart;
    if (uLabel < 1 || uLabel > DnsMaxLabelLength) return -1;
    // The label, its length byte and the final zero byte must fit.
    if (iWritten + 1 + static_cast<int>(uLabel) + 1 > DnsMaxNameWireLength) return -1;
    if (iWritten + 1 + static_cast<int>(uLabel) + 1 > iRoom) return -1;
    pOut[iWritten++] = static_cast<unsigned char>(uLabel);
    memcpy(pOut + iWritten, szName + uStart, uLabel);
    iWritten += static_cast<int>(uLabel);
    uStart = uEnd + 1;
  }
  pOut[iWritten++] = 0;
  return iWritten;
}

int BuildDnsQuery(unsigned short usId, const char* szName, unsigned char* pBuffer, int iSize) {
  if (!pBuffer || iSize < kHeaderLength + 1 + 4) return -1;
  // The name is encoded in place, with the 4 bytes for type and class held back from its room. The
  // longest result is 12 + 255 + 4 = 271 bytes, which fits DnsQueryBufferSize.
  int iName = EncodeDnsName(szName, pBuffer + kHeaderLength, iSize - kHeaderLength - 4);
  if (iName < 0) return -1;
  WriteHeader(pBuffer, usId, 0x00);
  IntToTwoBytesBE(kTypeA, pBuffer + kHeaderLength + iName);
  IntToTwoBytesBE(kClassIN, pBuffer + kHeaderLength + iName + 2);
  return kHeaderLength + iName + 4;
}

void MakeNetBiosName(const char* szName, unsigned char abName[NetBiosNameLength]) {
  FUNC_STATE_ENTRY("HAR::PutNMBn");
  const char* sz = szName ? szName : "";
  // The wildcard name "*" is padded with zero bytes, any other name with spaces. The padding is
  // part of the name that gets encoded and compared, so it has to follow this rule exactly.
  unsigned char ucPad = strcmp(sz, "*") == 0 ? 0 : ' ';
  size_t uLength = strlen(sz);
  if (uLength > NetBiosNameLength - 1) uLength = NetBiosNameLength - 1;
  for (size_t i = 0; i < NetBiosNameLength - 1; ++i) {
    unsigned char c = i < uLength ? static_cast<unsigned char>(sz[i]) : ucPad;
    abName[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
  }
  abName[NetBiosNameLength - 1] = 0x00;  // workstation
}

int BuildNetBiosNameQuery(unsigned short usId, const char* szName, unsigned char* pBuffer,
                          int iSize) {
  if (!szName || !*szName || !pBuffer || iSize < NetBiosQueryLength) return -1;
  // The fields take 12 + 1 + 32 + 1 + 4 = 50 bytes; clearing first makes the remaining bytes up to
  // the fixed length zero.
  memset(pBuffer, 0, NetBiosQueryLength);
  WriteHeader(pBuffer, usId, 0x10);  // broadcast
  unsigned char abName[NetBiosNameLength];
  MakeNetBiosName(szName, abName);
  pBuffer[kHeaderLength] = 2 * NetBiosNameLength;
  unsigned char* p = pBuffer + kHeaderLength + 1;
  // Each byte becomes two letters, high half first, with 'A' standing for 0 and 'P' for 15: 'F'
  // (0x46) gives "EG" and a padding space (0x20) gives "CA".
  for (int i = 0; i < NetBiosNameLength; ++i) {
    *p++ = static_cast<unsigned char>('A' + (abName[i] >> 4));
    *p++ = static_cast<unsigned char>('A' + (abName[i] & 0x0F));
  }
  *p++ = 0;  // no scope
  IntToTwoBytesBE(kTypeNB, p);
  IntToTwoBytesBE(kClassIN, p + 2);
  return NetBiosQueryLength;
}

// Copies label after label into pWire, jumping wherever a pointer stands. iPosition changes only
// on success: for a name at 40 made of "www" and a pointer, it becomes 46, after the 4 label bytes
// and the 2 pointer bytes.
bool ParseDnsName(const unsigned char* pData, int iLength, int& iPosition, unsigned char* pWire,
                  int* piWireLength) {
  FUNC_STATE_ENTRY("HAR::ParseDNSN");
  if (!pData || iPosition < 0 || iPosition >= iLength) return false;
  int iRead = iPosition;
  int iLowest = iPosition;  // a pointer must go back before this
  int iEnd = -1;
  int iJumps = 0;
  int iWire = 0;
  for (;;) {
    if (!FollowPointers(pData, iLength, iRead, iLowest, iEnd, iJumps, false)) return false;
    if (iRead >= iLength) return false;
    unsigned int uLabel = pData[iRead];
    if (uLabel == 0) {
      ++iRead;
      break;
    }
    if (uLabel > DnsMaxLabelLength) return false;  // 64..191: no such label
    if (iRead + 1 + static_cast<int>(uLabel) > iLength) return false;
    // The extra 1 keeps room for the final zero byte, which is written after the loop without a
    // further check.
    if (iWire + 1 + static_cast<int>(uLabel) + 1 > DnsMaxNameWireLength) return false;
    memcpy(pWire + iWire, pData + iRead, 1 + uLabel);
    iWire += 1 + static_cast<int>(uLabel);
    iRead += 1 + static_cast<int>(uLabel);
  }
  pWire[iWire++] = 0;
  if (piWireLength) *piWireLength = iWire;
  iPosition = iEnd >= 0 ? iEnd : iRead;
  return true;
}

// Unlike ParseDnsName, this follows pointers only ahead of the first label; one inside the scope
// fails the label length test. The scope is checked and skipped but not handed back.
bool ParseNetBiosName(const unsigned char* pData, int iLength, int& iPosition,
                      unsigned char abName[NetBiosNameLength], int* piNameLength) {
  FUNC_STATE_ENTRY("HAR::PnmbN");
  if (!pData || iPosition < 0 || iPosition >= iLength) return false;
  int iRead = iPosition;
  int iLowest = iPosition;
  int iEnd = -1;
  int iJumps = 0;
  {
    FUNC_STATE_ENTRY("HAR::hnptrs");
    if (iRead + 2 > iLength) return false;
    if (!FollowPointers(pData, iLength, iRead, iLowest, iEnd, iJumps, true)) return false;
  }
  if (iRead >= iLength) return false;
  int iLabel = pData[iRead];
  if (iLabel == 0 || iLabel >= 64) return false;
  // Two letters make one byte, so an odd length cannot be decoded, and more than 32 letters would
  // overrun abName.
  if (iLabel % 2 != 0 || iLabel > 2 * NetBiosNameLength) return false;
  if (iRead + 1 + iLabel > iLength) return false;
  memset(abName, 0, NetBiosNameLength);
  const unsigned char* p = pData + iRead + 1;
  for (int i = 0; i < iLabel / 2; ++i) {
    unsigned char c1 = p[2 * i], c2 = p[2 * i + 1];
    if (c1 < 'A' || c1 > 'P' || c2 < 'A' || c2 > 'P') return false;
    // Reverses the encoding of BuildNetBiosNameQuery: 'E' and 'G' give 4 and 6, so 0x46.
    abName[i] = static_cast<unsigned char>(((c1 - 'A') << 4) | (c2 - 'A'));
  }
  if (piNameLength) *piNameLength = iLabel / 2;
  iRead += 1 + iLabel;
  int iScopeLabels = 0;
  int iScopeLength = 0;
  for (;;) {
    if (iRead >= iLength) return false;
    int iScope = pData[iRead];
    if (iScope == 0) {
      ++iRead;
      break;
    }
    if (iScope >= 64) return false;
    if (iRead + 1 + iScope > iLength) return false;
    if (++iScopeLabels > kMaxScopeLabels) return false;
    // Counts the dots between labels as well: scope labels of 2 and 3 bytes add up to 6.
    iScopeLength += iScope + (iScopeLabels > 1 ? 1 : 0);
    if (iScopeLength > kMaxScopeLength) return false;
    iRead += 1 + iScope;
  }
  iPosition = iEnd >= 0 ? iEnd : iRead;
  return true;
}

ENameAnswerResult ParseNameAnswer(const unsigned char* pData, int iLength,
                                  const SNameQuestion& rQuestion, struct in_addr* pAddress) {
  if (!pData || iLength <= 0) return NAR_Empty;
  // This minimum also covers the fixed header reads below, which happen before any name parser
  // checks bounds.
  if (iLength < NameAnswerMinimumLength) return NAR_TooShort;
  const bool bNetBios = rQuestion.m_bNetBios;
  const unsigned int uQuestions = TwoBytesToIntBE(pData + 4);
  const unsigned int uAnswers = TwoBytesToIntBE(pData + 6);
  if (!(pData[2] & 0x80)) return NAR_NotAnAnswer;        // not a response
  if ((pData[3] & 0x0F) != 0) return NAR_NotAnAnswer;    // the server reports an error
  // A NetBIOS answer may leave the question out, while a DNS answer must carry exactly one to
  // compare with.
  if (bNetBios ? uQuestions > 1 : uQuestions != 1) return NAR_NotAnAnswer;
  if (uAnswers == 0) return NAR_NoAnswers;

  int iPosition = kHeaderLength;
  unsigned char abWire[DnsMaxNameWireLength];
  int iWire = 0;
  if (uQuestions == 1) {
    // A NetBIOS question is read with the DNS parser too: its 32 letters form an ordinary label,
    // and here the name only has to be stepped over.
    if (!ParseDnsName(pData, iLength, iPosition, abWire, &iWire)) return NAR_Unparsable;
    if (iPosition + 4 > iLength) return NAR_Unparsable;
    if (!bNetBios) {
      // The answer must repeat the question that was asked.
      if (iWire != rQuestion.m_iNameLength || !rQuestion.m_pName ||
          !SameIgnoringCase(abWire, rQuestion.m_pName, iWire) ||
          TwoBytesToIntBE(pData + iPosition) != kTypeA ||
          TwoBytesToIntBE(pData + iPosition + 2) != kClassIN)
        return NAR_NotAnAnswer;
    }
    iPosition += 4;
  }

  // The first record that fits ends the search, so later records are not even checked for form.
  for (unsigned int uRecord = 0; uRecord < uAnswers; ++uRecord) {
    // Stays true for DNS, where the record's own name is not compared, so an A record listed under
    // the target of a CNAME is accepted.
    bool bOwnName = true;
    if (bNetBios) {
      unsigned char abName[NetBiosNameLength];
      int iName = 0;
      if (!ParseNetBiosName(pData, iLength, iPosition, abName, &iName)) return NAR_Unparsable;
      bOwnName = iName == NetBiosNameLength && rQuestion.m_pName &&
                 rQuestion.m_iNameLength == NetBiosNameLength &&
                 SameIgnoringCase(abName, rQuestion.m_pName, NetBiosNameLength);
    } else if (!ParseDnsName(pData, iLength, iPosition, abWire, &iWire)) {
      return NAR_Unparsable;
    }
    // After the name come type (2 bytes), class (2), time to live (4) and data length (2), 10
    // bytes in all.
    if (iPosition + 10 > iLength) return NAR_Unparsable;
    const unsigned int uType = TwoBytesToIntBE(pData + iPosition);
    const unsigned int uClass = TwoBytesToIntBE(pData + iPosition + 2);
    const int iDataLength = static_cast<int>(TwoBytesToIntBE(pData + iPosition + 8));
    iPosition += 10;
    if (iPosition + iDataLength > iLength) return NAR_Unparsable;
    if (bOwnName && uClass == kClassIN) {
      if (uType == kTypeA && iDataLength == 4) {
        if (pAddress) memcpy(&pAddress->s_addr, pData + iPosition, 4);
        return NAR_Address;
      }
      if (uType == kTypeNB && iDataLength == 6) {
        // The NB data starts with 2 bytes of flags, and the address follows. Requiring 6 bytes of
        // data means exactly one such entry.
        if (pAddress) memcpy(&pAddress->s_addr, pData + iPosition + 2, 4);
        return NAR_Address;
      }
    }
    // Another record (a CNAME, say). The last one may end exactly at the end
    // of the datagram; a record counted but missing fails on its name.
    iPosition += iDataLength;
  }
  return NAR_NotAnAnswer;
}

}  // namespace mu
