// The carrier header's wire form against python3's struct "<III".
#include <gtest/gtest.h>

#include <string>

#include "control/carrier/CarrierHeader.h"
#include "core/TextConversion.h"
#include "support/test_tools.h"

namespace {

// Encodes three sample headers, compares the hex with what python3 packs from the same fields in
// the order command, parameter, length, and decodes the bytes back to equal fields.
TEST(CarrierHeader, MatchesLittleEndianWordsBothWays) {
  // 0x01020304 has four different bytes, so a wrong byte order shows up as 01020304 instead of
  // 04030201. The values with the top bit set catch a signed conversion.
  const control::SUSBCB aHeaders[] = {{68, 4, 10}, {0, 0, 0}, {0xFFFFFFFFu, 0x01020304u, 0x80000001u}};
  for (const control::SUSBCB& h : aHeaders) {
    unsigned char ac[control::kCarrierHeaderSize];
    control::EncodeCarrierHeader(h, ac);
    std::string sHex;
    mu::BufferToHex(ac, sizeof(ac), mu::eLetterCaseLower, sHex);
    const std::string sPython = vrxtest::RunPython("import struct\nprint(struct.pack('<III', " +
                                                   std::to_string(h.m_uiCommand) + ", " +
                                                   std::to_string(h.m_uiParameter) + ", " +
                                                   std::to_string(h.m_uiLength) + ").hex())\n");
    // Python's print ends its line with a line feed, so the hex gets one too.
    EXPECT_EQ(sHex + "\n", sPython);
    const control::SUSBCB back = control::DecodeCarrierHeader(ac);
    EXPECT_EQ(back.m_uiCommand, h.m_uiCommand);
    EXPECT_EQ(back.m_uiParameter, h.m_uiParameter);
    EXPECT_EQ(back.m_uiLength, h.m_uiLength);
  }
}

}  // namespace
