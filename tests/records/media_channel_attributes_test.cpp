// Channel attributes: round trips of video and audio channels, the codec
// text rule, and reading that leaves what a document lacks.
#include <gtest/gtest.h>

#include "records/CaptureDeviceStatus.h"
#include "records/MediaChannelAttributes.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

// The name holds <, >, & and quotes, which XML text has to escape, so a round trip also checks the
// escaping. The codec, index, bitrate, width, frame rate and deinterlace flag all differ from the
// values a new object holds, so a member lost on the way shows up as a mismatch.
SVideoChannelAttributes SampleVideo() {
  SVideoChannelAttributes video;
  video.m_wsName = L"Front <cam> & \"co\"";
  video.m_eCodec = MEDIA_CODEC_H264;
  video.m_iIndex = 2;
  video.m_iBitrate = 750000;
  video.m_ImageSize.m_iWidth = 1280;
  video.m_ImageSize.m_iHeight = 720;
  video.m_iFrameRate = 25;
  video.m_iRotation = 180;
  video.m_bDeinterlace = true;
  return video;
}

// The name has a character outside ASCII, so the text conversion on writing and parsing is checked
// along with the numbers.
SAudioChannelAttributes SampleAudio() {
  SAudioChannelAttributes audio;
  audio.m_wsName = L"Mic \u00e9";
  audio.m_eCodec = MEDIA_CODEC_PCMU;
  audio.m_iIndex = 1;
  audio.m_iBitrate = 64000;
  audio.m_iSampleRate = 8000;
  audio.m_iNumberOfChannels = 2;
  audio.m_iChannelSampleSize = 16;
  return audio;
}

// Compares member by member with EXPECT, so one run reports every difference. A member added to
// the video record has to be added here too, or the round trip and the partial read would not
// notice its loss.
void ExpectSameVideo(SVideoChannelAttributes const& a, SVideoChannelAttributes const& b) {
  EXPECT_EQ(a.m_wsName, b.m_wsName);
  EXPECT_EQ(a.m_eCodec, b.m_eCodec);
  EXPECT_EQ(a.m_iIndex, b.m_iIndex);
  EXPECT_EQ(a.m_iBitrate, b.m_iBitrate);
  EXPECT_EQ(a.m_ImageSize.m_iWidth, b.m_ImageSize.m_iWidth);
  EXPECT_EQ(a.m_ImageSize.m_iHeight, b.m_ImageSize.m_iHeight);
  EXPECT_EQ(a.m_iFrameRate, b.m_iFrameRate);
  EXPECT_EQ(a.m_iRotation, b.m_iRotation);
  EXPECT_EQ(a.m_bDeinterlace, b.m_bDeinterlace);
}

}  // namespace

TEST(MediaChannelAttributes, ConstructionResets) {
  SVideoChannelAttributes video;
  EXPECT_TRUE(video.m_wsName.empty());
  EXPECT_EQ(video.m_eCodec, MEDIA_CODEC_UNDEFINED);
  EXPECT_EQ(video.m_iIndex, -1);
  EXPECT_EQ(video.m_iBitrate, 0);
  EXPECT_EQ(video.m_ImageSize.m_iWidth, 0);
  EXPECT_EQ(video.m_iFrameRate, 0);
  EXPECT_FALSE(video.m_bDeinterlace);
  // Reset is called on a filled record, since on a new one the checks would pass even if it did
  // nothing.
  SAudioChannelAttributes audio = SampleAudio();
  audio.Reset();
  EXPECT_EQ(audio.m_iIndex, -1);
  EXPECT_EQ(audio.m_eCodec, MEDIA_CODEC_UNDEFINED);
  // One sum covers three members: the sample gives 8000 + 2 + 16 = 8018, a reset record 0.
  EXPECT_EQ(audio.m_iSampleRate + audio.m_iNumberOfChannels + audio.m_iChannelSampleSize, 0);
}

TEST(MediaChannelAttributes, BothChannelsRoundTripToIdenticalTextAndPassXmllint) {
  SVideoChannelAttributes video = SampleVideo();
  SAudioChannelAttributes audio = SampleAudio();
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  // Both channels go under the same root, video first. The second write at the end has to keep
  // this order, because whole documents are compared.
  ASSERT_TRUE(video.ToXML(xnRoot));
  ASSERT_TRUE(audio.ToXML(xnRoot));
  std::wstring wsFirst = DocText(xml);
  EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);

  CEasyXMLNode xnVideo = xnRoot.GetChildByName(L"vrx:VideoChannel");
  // The names are compared as a vector, so the order of the children counts as well as their
  // presence.
  EXPECT_EQ(ChildNames(xnVideo),
            (std::vector<std::wstring>{L"vrx:Name", L"vrx:Bitrate", L"vrx:CompressionAlgorithm",
                                       L"vrx:ImageSize", L"vrx:FrameRate", L"vrx:Deinterlace"}));
  // Attributes are compared as a set, because their order has no meaning in XML. The index and
  // rotation belong here and not among the children.
  EXPECT_EQ(AttributeNames(xnVideo), (std::set<std::wstring>{L"vrx:Index", L"vrx:Rotation"}));
  std::wstring wsText;
  xnVideo.GetChildByName(L"vrx:CompressionAlgorithm").GetTextValue(wsText);
  EXPECT_EQ(wsText, L"H264");
  xnVideo.GetChildByName(L"vrx:Deinterlace").GetTextValue(wsText);
  EXPECT_EQ(wsText, L"True");
  CEasyXMLNode xnAudio = xnRoot.GetChildByName(L"vrx:AudioChannel");
  EXPECT_EQ(ChildNames(xnAudio),
            (std::vector<std::wstring>{L"vrx:Name", L"vrx:Bitrate", L"vrx:CompressionAlgorithm",
                                       L"vrx:SampleRate", L"vrx:NumberOfChannels", L"vrx:ChannelSampleSize"}));

  // Reading starts from the text and not from the tree just built, so parsing and unescaping take
  // part. The targets are new objects, so a matching value has to come from the document.
  CEasyXML back;
  CEasyXMLNode xnBack = Parse(back, wsFirst);
  SVideoChannelAttributes videoBack;
  SAudioChannelAttributes audioBack;
  ASSERT_TRUE(videoBack.TryFromXML(xnBack));
  ASSERT_TRUE(audioBack.TryFromXML(xnBack));
  ExpectSameVideo(videoBack, video);
  // The audio bitrate is not compared in this list. The text comparison at the end covers it, as
  // the element would then hold something other than 64000.
  EXPECT_EQ(audioBack.m_wsName, audio.m_wsName);
  EXPECT_EQ(audioBack.m_eCodec, MEDIA_CODEC_PCMU);
  EXPECT_EQ(audioBack.m_iIndex, 1);
  EXPECT_EQ(audioBack.m_iSampleRate, 8000);
  EXPECT_EQ(audioBack.m_iNumberOfChannels, 2);
  EXPECT_EQ(audioBack.m_iChannelSampleSize, 16);

  CEasyXML again;
  CEasyXMLNode xnAgain = NewRoot(again);
  // Writing what was read has to give the first text again, which also catches differences that
  // the member checks do not look at.
  videoBack.ToXML(xnAgain);
  audioBack.ToXML(xnAgain);
  EXPECT_EQ(DocText(again), wsFirst);
}

TEST(MediaChannelAttributes, CodecTextMustMatchExactlyAndOnlyTheFirstChildCounts) {
  struct {
    wchar_t const* wszBody;
    EMediaCodec eExpected;
  } const aCases[] = {
      {L"<vrx:CompressionAlgorithm>AAC</vrx:CompressionAlgorithm>", MEDIA_CODEC_AAC},
      {L"<vrx:CompressionAlgorithm>h264</vrx:CompressionAlgorithm>", MEDIA_CODEC_PCMA},
      {L"<vrx:CompressionAlgorithm>H.264</vrx:CompressionAlgorithm>", MEDIA_CODEC_PCMA},
      {L"<vrx:CompressionAlgorithm>x</vrx:CompressionAlgorithm>"
       L"<vrx:CompressionAlgorithm>PCM</vrx:CompressionAlgorithm>",
       MEDIA_CODEC_PCMA},
      {L"<vrx:CompressionAlgorithm>Undefined</vrx:CompressionAlgorithm>", MEDIA_CODEC_UNDEFINED},
  };
  // Each row gets its own document and a new record, so no row can see what an earlier one left
  // behind.
  for (auto const& c : aCases) {
    CEasyXML xml;
    CEasyXMLNode xnRoot = Parse(xml, Doc(L"<vrx:AudioChannel>" + std::wstring(c.wszBody) + L"</vrx:AudioChannel>"));
    SAudioChannelAttributes audio;
    // PCMA is set beforehand to tell two results apart: "h264" and "H.264" match nothing and leave
    // PCMA, while "Undefined" is a known text and replaces it. With "x" followed by "PCM" the
    // result is still PCMA, so reading does not go on to the second child when the first fails.
    audio.m_eCodec = MEDIA_CODEC_PCMA;
    // An unknown codec text does not make the read fail, so the result is true for every row here.
    EXPECT_TRUE(audio.TryFromXML(xnRoot));
    EXPECT_EQ(audio.m_eCodec, c.eExpected) << N(c.wszBody);
  }

  // A codec outside the table writes no element.
  SVideoChannelAttributes video = SampleVideo();
  // The cast is needed because a plain integer does not convert to an enumeration by itself.
  video.m_eCodec = static_cast<EMediaCodec>(9);
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  video.ToXML(xnRoot);
  EXPECT_FALSE(xnRoot.GetChildByName(L"vrx:VideoChannel").GetChildByName(L"vrx:CompressionAlgorithm").IsValid());
}

TEST(MediaChannelAttributes, ReadingLeavesWhatTheDocumentLacks) {
  // No channel element at all: false and nothing changes.
  CEasyXML xml;
  // The document does hold a channel, but an audio one, so the video record must look for its own
  // element name.
  CEasyXMLNode xnRoot = Parse(xml, Doc(L"<vrx:AudioChannel><vrx:Name>a</vrx:Name></vrx:AudioChannel>"));
  // The record is filled first, so that a reset or a partial change during the failed read would
  // be seen.
  SVideoChannelAttributes video = SampleVideo();
  EXPECT_FALSE(video.TryFromXML(xnRoot));
  ExpectSameVideo(video, SampleVideo());

  // A channel with only a name and a width: the rest stays.
  CEasyXMLNode xnPartial = Parse(
      xml, Doc(L"<vrx:VideoChannel><vrx:Name>Rear</vrx:Name><vrx:ImageSize vrx:Width=\"640\"/></vrx:VideoChannel>"));
  // The same record is used again and still holds the sample values. Only the width attribute is
  // given, so 1280 x 720 becomes 640 x 720: the two sizes are read independently, and a missing
  // height does not turn into 0.
  ASSERT_TRUE(video.TryFromXML(xnPartial));
  SVideoChannelAttributes expected = SampleVideo();
  expected.m_wsName = L"Rear";
  expected.m_ImageSize.m_iWidth = 640;
  ExpectSameVideo(video, expected);
}
