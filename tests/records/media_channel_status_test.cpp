// The common part of a status channel: children and their order, the
// controls list (left out when empty, emptied on every read), the codec
// text rule and reading that leaves missing members.
#include <gtest/gtest.h>

#include "records/MediaChannelStatus.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using SChannel = CCaptureDeviceStatus::SMediaChannelStatus;

// The second control is an empty text, which has to survive as an entry of its own, and the third
// holds an & that needs escaping. The flags are mixed, so reading all of them as the same value
// would fail.
SChannel SampleChannel() {
  SChannel channel;
  channel.m_bEnabled = false;
  channel.m_bStreaming = true;
  channel.m_bVariable = false;
  channel.m_wsName = L"Cam \"1\" <front>";
  channel.m_eCodec = MEDIA_CODEC_H264;
  channel.m_vControlValues = {L"50", L"", L"a&b"};
  return channel;
}

// The controls are compared as whole vectors, so their number and order have to match too.
void ExpectSame(SChannel const& a, SChannel const& b) {
  EXPECT_EQ(a.m_bEnabled, b.m_bEnabled);
  EXPECT_EQ(a.m_bStreaming, b.m_bStreaming);
  EXPECT_EQ(a.m_bVariable, b.m_bVariable);
  EXPECT_EQ(a.m_wsName, b.m_wsName);
  EXPECT_EQ(a.m_eCodec, b.m_eCodec);
  EXPECT_EQ(a.m_vControlValues, b.m_vControlValues);
}

// Writing and reading share this name, because the status code works on whatever element it is
// handed and the test has to supply the same one both times.
const wchar_t kChannel[] = L"vrx:VideoChannel";

// The flag true selects writing. The channel is not const because the same call operator also
// serves for reading, where it fills the record.
std::wstring WrittenChannel(SChannel& channel) {
  return WrittenElement(
      kChannel, [&](CEasyXMLNode& xnChannel) { EXPECT_TRUE(SSyncMediaChannelStatus()(xnChannel, true, channel)); });
}

// A failed ASSERT returns from this helper only and not from the calling test, which then goes on
// with the channel unread. The helper returns void because ASSERT requires it.
void ReadChannel(SChannel& channel, std::wstring const& wsDoc) {
  CEasyXML xml;
  CEasyXMLNode xnChannel = ParseElement(xml, wsDoc, kChannel);
  ASSERT_TRUE(xnChannel.IsValid());
  SSyncMediaChannelStatus()(xnChannel, false, channel);
}

}  // namespace

TEST(MediaChannelStatus, RoundTripsWithChildrenInOrderAndPassesXmllint) {
  SChannel channel = SampleChannel();
  std::wstring wsFirst = WrittenChannel(channel);
  CEasyXML xml;
  CEasyXMLNode xnChannel = Parse(xml, wsFirst).GetChildByName(L"vrx:VideoChannel");
  EXPECT_EQ(ChildNames(xnChannel),
            (std::vector<std::wstring>{L"vrx:Name", L"vrx:CompressionAlgorithm", L"vrx:Streaming",
                                       L"vrx:Enable", L"vrx:Variable", L"vrx:Controls"}));
  // All three sample controls get an element, including the empty one in the middle.
  EXPECT_EQ(ChildNames(xnChannel.GetChildByName(L"vrx:Controls")),
            (std::vector<std::wstring>(3, L"vrx:Control")));
  std::wstring wsText;
  xnChannel.GetChildByName(L"vrx:CompressionAlgorithm").GetTextValue(wsText);
  EXPECT_EQ(wsText, L"H264");
  xnChannel.GetChildByName(L"vrx:Enable").GetTextValue(wsText);
  EXPECT_EQ(wsText, L"False");
  EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);

  SChannel back;
  // The read has to replace the list: if it appended, the result would have four entries, starting
  // with "stale".
  back.m_vControlValues = {L"stale"};
  ReadChannel(back, wsFirst);
  ExpectSame(back, channel);
  EXPECT_EQ(WrittenChannel(back), wsFirst);
}

TEST(MediaChannelStatus, ControlsAreLeftOutWhenEmptyAndEmptiedOnEveryRead) {
  SChannel channel = SampleChannel();
  channel.m_vControlValues.clear();
  std::wstring wsDoc = WrittenChannel(channel);
  EXPECT_EQ(wsDoc.find(L"vrx:Controls"), std::wstring::npos) << N(wsDoc);

  // The record starts with three controls and the document has no controls element, so an empty
  // list shows that reading clears it even then.
  SChannel back = SampleChannel();
  ReadChannel(back, wsDoc);
  EXPECT_TRUE(back.m_vControlValues.empty());

  // Rewriting a channel whose controls went away drops the old element.
  CEasyXML xml;
  // The node is made by hand and kept, because WrittenChannel returns only text and the case needs
  // two writes into the same element.
  CEasyXMLNode xnChannel = NewRoot(xml).AppendChild(L"vrx:VideoChannel", mu::g_wszSystemNamespaceURI);
  SChannel full = SampleChannel();
  SSyncMediaChannelStatus()(xnChannel, true, full);
  // The second write uses the channel with the cleared list, so leaving the element out is not
  // enough: the one from the first write has to be removed.
  SSyncMediaChannelStatus()(xnChannel, true, channel);
  EXPECT_FALSE(xnChannel.GetChildByName(L"vrx:Controls").IsValid());

  // Only "vrx:Control" children count; one without a value gives an empty text.
  SChannel read;
  // The three children give two entries: "7" from the first, nothing from "vrx:Other", and an
  // empty text from the last. A control without a value keeps its place in the list.
  ReadChannel(read, Doc(L"<vrx:VideoChannel><vrx:Controls><vrx:Control vrx:Value=\"7\"/><vrx:Other vrx:Value=\"x\"/>"
                        L"<vrx:Control/></vrx:Controls></vrx:VideoChannel>"));
  EXPECT_EQ(read.m_vControlValues, (std::vector<std::wstring>{L"7", L""}));
}

TEST(MediaChannelStatus, MissingChildrenAndUnknownCodecTextsLeaveMembers) {
  SChannel channel = SampleChannel();
  // The flags have no elements here, so they keep the sample values: enabled false, streaming true
  // and variable false.
  ReadChannel(channel, Doc(L"<vrx:VideoChannel><vrx:Name>Rear</vrx:Name>"
                           L"<vrx:CompressionAlgorithm>h264</vrx:CompressionAlgorithm></vrx:VideoChannel>"));
  SChannel expected = SampleChannel();
  expected.m_wsName = L"Rear";
  expected.m_vControlValues.clear();  // no "vrx:Controls": none
  ExpectSame(channel, expected);

  // Every value checked next starts out different: the codec is undefined, streaming is true and
  // enabled is false. The flags are given as "no" and "yes", so reading takes other spellings than
  // the "False" that writing produces.
  channel.m_eCodec = MEDIA_CODEC_UNDEFINED;
  ReadChannel(channel, Doc(L"<vrx:VideoChannel><vrx:CompressionAlgorithm>PCMA</vrx:CompressionAlgorithm>"
                           L"<vrx:Streaming>no</vrx:Streaming><vrx:Enable>yes</vrx:Enable></vrx:VideoChannel>"));
  EXPECT_EQ(channel.m_eCodec, MEDIA_CODEC_PCMA);
  EXPECT_FALSE(channel.m_bStreaming);
  EXPECT_TRUE(channel.m_bEnabled);

  // A codec without a row writes no element.
  channel.m_eCodec = static_cast<EMediaCodec>(-1);
  EXPECT_EQ(WrittenChannel(channel).find(L"CompressionAlgorithm"), std::wstring::npos);
}
