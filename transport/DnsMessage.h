// Name queries on the wire: the DNS query of one A record (RFC 1035), the
// NetBIOS name query broadcast (RFC 1001/1002), and the reading of their
// answers. Everything that reads a datagram checks each length against the
// bytes present before using it; names are followed through compression
// pointers only backwards and at most ten times, so no answer can loop.
#pragma once

#include <netinet/in.h>

namespace mu {

enum {
  DnsQueryBufferSize = 272,    // room for the longest query datagram
  DnsMaxNameWireLength = 255,  // encoded name, length bytes and the final 0 included
  DnsMaxLabelLength = 63,
  NetBiosNameLength = 16,        // 15 characters and the name type
  NetBiosQueryLength = 272,      // every NetBIOS query is this long
  NameAnswerMinimumLength = 26,  // shorter datagrams are not looked at
};

// What reading one answer datagram found; the values are the resolver's
// states after the datagram.
enum ENameAnswerResult : int {
  NAR_Address = 0,        // an IPv4 address was found
  NAR_Empty = 8,          // the datagram was empty
  NAR_TooShort = 9,       // shorter than NameAnswerMinimumLength
  NAR_NotAnAnswer = 10,   // not a good answer to the question, or no address in it
  NAR_NoAnswers = 11,     // no answer records
  NAR_Unparsable = 14,    // a name or record ran past the end or broke the rules
};

// Writes the name as DNS labels ending with a zero byte. A name is taken
// when every dot-separated label has 1 to 63 bytes and the encoded form
// fits in 255 bytes; a single trailing dot (a fully qualified name) is
// allowed. Returns the encoded length, -1 for a name that breaks the rules
// or does not fit in iRoom.
[[nodiscard]] int EncodeDnsName(const char* szName, unsigned char* pOut, int iRoom);

// Builds the standard recursive query of the A record of the name with the
// identifier usId. Returns the datagram length, -1 when the name is refused
// or iSize is too small.
[[nodiscard]] int BuildDnsQuery(unsigned short usId, const char* szName, unsigned char* pBuffer,
                                int iSize);

// The 16-byte NetBIOS name: the host name in upper case, cut to 15 bytes
// and padded with spaces ("*" with zero bytes), then the name type 0x00.
void MakeNetBiosName(const char* szName, unsigned char abName[NetBiosNameLength]);

// Builds the broadcast NetBIOS name query (NB, class IN) for the name with
// the identifier usId, zero-padded to NetBiosQueryLength bytes. Returns that
// length, -1 for an empty name or a buffer that is too small.
[[nodiscard]] int BuildNetBiosNameQuery(unsigned short usId, const char* szName,
                                        unsigned char* pBuffer, int iSize);

// Reads a DNS name at iPosition and moves iPosition past it (past the two
// bytes of a first pointer). The name is given uncompressed in pWire (room
// for DnsMaxNameWireLength bytes) with its length in *piWireLength. False
// for a name that runs past the end, a label length of 64 to 191, a pointer
// that does not go back before everything read of the name so far, more than
// 10 pointers, or a name longer than 255 bytes.
[[nodiscard]] bool ParseDnsName(const unsigned char* pData, int iLength, int& iPosition,
                                unsigned char* pWire, int* piWireLength);

// Reads an RFC 1002 name at iPosition and moves iPosition past it: leading
// pointers as for DNS names, a first-level encoded label of at most 32
// letters 'A' to 'P' (decoded into abName, zero-padded; *piNameLength bytes
// decoded), then at most 10 scope labels of at most 63 characters in all.
[[nodiscard]] bool ParseNetBiosName(const unsigned char* pData, int iLength, int& iPosition,
                                    unsigned char abName[NetBiosNameLength], int* piNameLength);

// The question an answer must belong to.
struct SNameQuestion {
  bool m_bNetBios;
  // DNS: the encoded name that was asked (EncodeDnsName); NetBIOS: the
  // 16-byte name (MakeNetBiosName). Compared without regard to ASCII case.
  const unsigned char* m_pName;
  int m_iNameLength;
};

// Reads one answer datagram (the identifier is the caller's business). A
// DNS answer must have the response bit, RCODE 0, exactly one question that
// repeats the asked name with type A and class IN, and an answer record of
// type A (or NB with one address); a NetBIOS answer must have the response
// bit, RCODE 0, at most one question, and an NB record (or A) whose name is
// the asked one. On NAR_Address the address (network order) is in *pAddress.
[[nodiscard]] ENameAnswerResult ParseNameAnswer(const unsigned char* pData, int iLength,
                                                const SNameQuestion& rQuestion,
                                                struct in_addr* pAddress);

}  // namespace mu
