// Reading the own protocol: XML messages and binary chunks cut at any point
// across read events, dispatch of each child to its hub operation, binary
// data behind a message, embedded binary packets and their way through the
// hub's pool, outside messages, resynchronisation after garbage and bad
// chunks, and the limits on lengths that come from the peer (the peer is
// disconnected, nothing is allocated ahead of the bytes that came).
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/Numbers.h"
#include "support/messaging/connection_test_support.h"

using vrxtest::Chunk;
using vrxtest::ChunkHeader;
using vrxtest::Message;
using vrxtest::SContextRig;

namespace {

// zlib's own compress, independent of the unit's buffer helpers.
std::string Deflate(const std::string& sText) {
  // compressBound gives the worst-case size for this input, so compress2 can't fail for want of
  // room. uLength goes in as that capacity and comes back as the number of bytes really written.
  uLongf uLength = compressBound(static_cast<uLong>(sText.size()));
  std::string sOut(uLength, '\0');
  // EXPECT is used because a fatal ASSERT needs a function that returns void, and this one returns
  // a string.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&sOut[0]), &uLength,
                      reinterpret_cast<const Bytef*>(sText.data()),
                      static_cast<uLong>(sText.size()), 6),
            Z_OK);
  // Cuts the unused capacity. Left in, the zero bytes would travel as part of each chunk body
  // behind the end of the zlib stream.
  sOut.resize(uLength);
  return sOut;
}

// A video packet (type 1) written by hand: header, fields, payload.
std::string VideoPacket(uint32_t dwDevice, const std::string& sPayload) {
  // The header is 33 bytes: three signature bytes, the type at offset 3, the version at offset 4,
  // then seven 32-bit fields. The damaged-packet test relies on these offsets when it cuts at 20
  // bytes and overwrites byte 4.
  std::string s = "VRX";
  s.push_back(1);
  s.push_back(2);
  auto u32 = [&](uint32_t v) {
    // Least significant byte first, whatever the host's byte order: 77 becomes 4D 00 00 00.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u32(dwDevice);
  u32(0);       // channel index
  u32(77);      // packet index
  u32(0);       // flags
  // The length comes from the real payload, so a packet built here is consistent until a test
  // damages it. "frame-bytes" gives 11.
  u32(static_cast<uint32_t>(sPayload.size()));
  u32(0x55667788);  // timestamp, low word
  u32(0);
  return s + sPayload;
}

// All twelve elements travel as siblings in one message. The expected list keeps the ten rows with
// a handler in table order, so the comparison checks the routing, the order and the silent
// skipping of the other two.
TEST(MessageReading, EveryRecordGoesToItsHubOperation) {
  struct SCase {
    const char* szElement;
    const char* szHandler;  // null: ignored
  } cases[] = {
      {"vrx:CaptureDeviceConfig", "HandleCaptureDeviceConfigMessage"},
      {"vrx:CaptureDeviceStatus", "HandleCaptureDeviceStatusMessage"},
      {"vrx:CaptureDeviceStatusUpdate", "HandleCaptureDeviceStatusMessage"},
      {"vrx:CaptureDeviceRules", "HandleCaptureDeviceRulesMessage"},
      {"vrx:CaptureDeviceEvent", "HandleCaptureDeviceEvent"},
      {"vrx:MonitorIdentification", "HandleMonitorIdentificationMessage"},
      {"vrx:CaptureDeviceCommand", "HandleCaptureDeviceCommandMessage"},
      {"vrx:MonitorCommand", "HandleMonitorMessage"},
      {"vrx:MaintenanceMessage", "HandleMaintenanceMessage"},
      {"vrx:CaptureDeviceStatusExtension", "HandleCaptureDeviceStatusExtensionMessage"},
      {"vrx:SomethingElse", nullptr},
      {"CaptureDeviceEvent", nullptr},  // the prefix is part of the name
  };
  SContextRig rig;
  std::string sChildren;
  for (const SCase& c : cases) sChildren += std::string("<") + c.szElement + " vrx:Type=\"T\"/>";
  EXPECT_TRUE(rig.Step(Message(sChildren)));
  std::vector<std::string> vExpected;
  for (const SCase& c : cases)
    if (c.szHandler) vExpected.push_back(c.szHandler);
  // Fatal on purpose: the loop and the check on index 2 below would read past the end of a shorter
  // vector.
  ASSERT_EQ(rig.hub.m_vRecords.size(), vExpected.size());
  for (size_t i = 0; i < vExpected.size(); ++i) {
    EXPECT_EQ(rig.hub.m_vRecords[i].sHandler, vExpected[i]);
    EXPECT_EQ(rig.hub.m_vRecords[i].iChannel, 0);
  }
  // Status and StatusUpdate share one handler, so the handler name can't tell them apart. The
  // third record has to carry its own element name.
  EXPECT_EQ(rig.hub.m_vRecords[2].sElement, "vrx:CaptureDeviceStatusUpdate");
  // Each child is logged as received, with its type.
  auto logged = rig.logger.Find("Received: vrx:MaintenanceMessage");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Param("Type"), "T");
  EXPECT_EQ(logged[0].iSeverity, IBaseLogger::Undefined);
}

TEST(MessageReading, XMLMessageSplitOverReadEventsIsDispatchedOnce) {
  // A conversation the unit opened in XML format: garbage before "<" is skipped.
  SContextRig rig(false, CF_VRX_XML);
  // The junk holds a ">" but no "<", so a reader that looked for any bracket would start at the
  // wrong place.
  const std::string sMessage = "junk before>" + Message("<vrx:CaptureDeviceEvent vrx:Type=\"A\"/>");
  // Integer division, so the last piece takes the remainder: 100 bytes would be cut into 33, 33
  // and 34.
  const size_t uThird = sMessage.size() / 3;
  EXPECT_TRUE(rig.Step(sMessage.substr(0, uThird)));
  EXPECT_TRUE(rig.Step(sMessage.substr(uThird, uThird)));
  // Two thirds of the text are in, but the closing tag is not, so nothing may have been dispatched
  // yet.
  EXPECT_TRUE(rig.hub.m_vRecords.empty());
  EXPECT_TRUE(rig.Step(sMessage.substr(2 * uThird)));
  ASSERT_EQ(rig.hub.m_vRecords.size(), 1u);
  EXPECT_EQ(rig.hub.m_vRecords[0].sAttributes, " vrx:Type=\"A\"");
  // Byte by byte works the same.
  for (char c : Message("<vrx:CaptureDeviceRules/>")) rig.Step(std::string(1, c));
  ASSERT_EQ(rig.hub.m_vRecords.size(), 2u);
  EXPECT_EQ(rig.hub.m_vRecords[1].sHandler, "HandleCaptureDeviceRulesMessage");
}

TEST(MessageReading, GarbageBeforeMessagesAndChunksIsSkipped) {
  SContextRig xml;
  EXPECT_TRUE(xml.Step("<" + std::string("garbage without a close tag") +
                       Message("<vrx:CaptureDeviceEvent/>")));
  // The "<" of the garbage starts the text; the message inside it is not a
  // well-formed document, so it is dropped and reading goes on.
  EXPECT_TRUE(xml.Step("  \r\n" + Message("<vrx:CaptureDeviceRules/>")));
  // The event swallowed by the garbage leaves no record, so the rules message from the second step
  // is the first and sole one.
  ASSERT_EQ(xml.hub.m_vRecords.size(), 1u);
  EXPECT_EQ(xml.hub.m_vRecords[0].sHandler, "HandleCaptureDeviceRulesMessage");
  EXPECT_EQ(xml.logger.Count("Invalid message (1)"), 1);

  SContextRig bin;
  // The garbage has the byte 0x01 at its start and again near its end. The reader has to give up
  // on both and still find the real chunk that follows directly.
  EXPECT_TRUE(bin.Step(std::string("\x01", 1) + "garbage\x01\x2A" +
                       Chunk(Deflate(Message("<vrx:CaptureDeviceEvent/>")))));
  ASSERT_EQ(bin.hub.m_vRecords.size(), 1u);
}

TEST(MessageReading, CompressedChunkWithTwoMessagesDispatchesBothInOrder) {
  SContextRig rig;
  // Both messages are joined before compression, so a single inflated body has to be split at the
  // closing tag of the first.
  const std::string sBody = Deflate(Message("<vrx:CaptureDeviceEvent/>") +
                                    Message("<vrx:MonitorCommand vrx:Type=\"9\"/>"));
  EXPECT_TRUE(rig.Step(Chunk(sBody)));
  // The same default rig reads plain XML in other tests, so the format was settled here by the
  // bytes that came.
  EXPECT_EQ(rig.pContext->GetFormat(), CF_VRX_BIN);
  ASSERT_EQ(rig.hub.Elements(), (std::vector<std::string>{"vrx:CaptureDeviceEvent", "vrx:MonitorCommand"}));
  // The body was used up completely, so the reader waits for a new header instead of more body
  // bytes.
  EXPECT_EQ(rig.pContext->GetReadState(), CMessagingConnnectionContext::RS_LOOK_FOR_HEADER);
  // Header and body bytes are counted, 40 bytes more per read.
  EXPECT_GT(rig.pContext->GetReceivedSummary().GetTotalBytes(), static_cast<int64_t>(sBody.size() + 8));
}

TEST(MessageReading, ChunkCutAtEveryPointIsReadTheSame) {
  // One compressed and one plain chunk back to back, so the cuts fall inside headers, inside both
  // kinds of body and exactly between the chunks.
  const std::string sStream = Chunk(Deflate(Message("<vrx:CaptureDeviceEvent/>"))) +
                              Chunk(Message("<vrx:CaptureDeviceRules/>"));
  // Starts at 1 and stops before the size, so neither piece is empty: a stream of N bytes gives N
  // - 1 runs. Each run has a fresh rig, so no state left by one cut can hide a fault in the next.
  for (size_t uCut = 1; uCut < sStream.size(); ++uCut) {
    SContextRig rig;
    rig.Step(sStream.substr(0, uCut));
    rig.Step(sStream.substr(uCut));
    ASSERT_EQ(rig.hub.Elements(),
              (std::vector<std::string>{"vrx:CaptureDeviceEvent", "vrx:CaptureDeviceRules"}))
        << "cut at " << uCut;
  }
}

TEST(MessageReading, PlainTextChunkIsHandledWithoutInflating) {
  SContextRig rig;
  EXPECT_TRUE(rig.Step(Chunk(Message("<vrx:CaptureDeviceCommand/>"))));
  ASSERT_EQ(rig.hub.m_vRecords.size(), 1u);
  // XML text is not a zlib stream, so an attempt to inflate it would have left this warning.
  EXPECT_EQ(rig.logger.Count("Message decompression failure"), 0);
}

TEST(MessageReading, ShortOrBrokenChunksAreDroppedAndReadingGoesOn) {
  // The bodies are empty, a single byte, the bare start of a tag, a packet signature with a type
  // and nothing more, plain text, and a zlib stream cut after 10 bytes. Each stands before a good
  // chunk, which shows that the announced length is still used to find the next header.
  for (const std::string& sBody :
       {std::string(), std::string("V"), std::string("<vrx"), std::string("VRX\x01"),
        std::string("not zlib at all"), Deflate(Message("<vrx:CaptureDeviceEvent/>")).substr(0, 10)}) {
    SContextRig rig;
    EXPECT_TRUE(rig.Step(Chunk(sBody) + Chunk(Deflate(Message("<vrx:CaptureDeviceRules/>")))));
    auto failures = rig.logger.Find("Message decompression failure");
    // The size printed on failure tells which body it was: 0, 1, 4, 4, 15 or 10, where 4 stands
    // for two of them.
    ASSERT_EQ(failures.size(), 1u) << sBody.size();
    EXPECT_EQ(failures[0].iSeverity, IBaseLogger::Warning);
    // Every case reports the same code, including the cut stream, whose beginning is valid zlib
    // data.
    EXPECT_EQ(failures[0].Param("Result"), std::to_string(Z_DATA_ERROR));
    ASSERT_EQ(rig.hub.Elements(), std::vector<std::string>{"vrx:CaptureDeviceRules"});
    EXPECT_TRUE(rig.pConnection->IsOpen());
  }
}

TEST(MessageReading, UnknownOrInvalidMessagesHaveOnlyTheirLogLine) {
  SContextRig rig;
  // The password of the unhandled message must not reach the log.
  EXPECT_TRUE(rig.Step(Chunk(Deflate(Message("<vrx:Unknown vrx:Password=\"hunter2\"/>") +
                                     "<broken></vrx:Message>"))));
  EXPECT_TRUE(rig.hub.m_vRecords.empty());
  auto unhandled = rig.logger.Find("Message not handled.");
  // One line is for the unknown element. The other is for the broken text, which is cut off at its
  // closing tag, fails to parse and so is logged as invalid and as not handled.
  ASSERT_EQ(unhandled.size(), 2u) << rig.logger.Dump();
  EXPECT_EQ(unhandled[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(unhandled[0].Param("Message").find("hunter2"), std::string::npos);
  // The masking takes out the secret but has to leave the element name, or the log line would be
  // of no use for finding the sender's mistake.
  EXPECT_NE(unhandled[0].Param("Message").find("vrx:Unknown"), std::string::npos);
  EXPECT_EQ(rig.logger.Count("Invalid message (1)"), 1);  // not well-formed
  // A document whose root is not the message envelope.
  const std::string sOther = "<vrx:Other xmlns:vrx=\"urn:x\"><vrx:CaptureDeviceEvent/></vrx:Other>";
  // This text is well-formed and even has a known child. The wrong root alone must make the call
  // fail, without dispatching the child.
  EXPECT_FALSE(rig.pContext->HandleExternalXML(sOther.data(), static_cast<int>(sOther.size())));
  EXPECT_EQ(rig.logger.Count("Invalid message (2)"), 1);
  EXPECT_TRUE(rig.hub.m_vRecords.empty());
  // Text before the first "<" and after the last message.
  EXPECT_TRUE(rig.Step(Chunk(Deflate("   " + Message("<vrx:CaptureDeviceEvent/>") + " tail"))));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
  // The leading blanks and the tail give one such line between them, and the message in the middle
  // is still dispatched.
  EXPECT_EQ(rig.logger.Count("Missing start of message"), 1);
  EXPECT_TRUE(rig.Step(Chunk(Deflate("<vrx:Message>no end"))));
  EXPECT_EQ(rig.logger.Count("Missing end of message"), 1);
}

TEST(MessageReading, KeptMessagesHaveTheirSecretsMasked) {
  SContextRig rig;
  rig.Step(Message("<vrx:MonitorIdentification><vrx:UserName>op</vrx:UserName>"
                   "<vrx:Password>s3cret</vrx:Password></vrx:MonitorIdentification>"));
  rig.Step(Message("<vrx:CaptureDeviceCommand vrx:AdminPassword=\"top\"/>"));
  SConnectionChannelContext* pChannel = rig.pContext->GetChannel(0);
  EXPECT_EQ(pChannel->m_iReceivedCount, 2);
  // These are references into the ring, not copies. They have to be checked before the loop below
  // wraps around and overwrites slots 0 and 1.
  const std::string& sFirst = pChannel->m_aReceived[0].m_sText;
  const std::string& sSecond = pChannel->m_aReceived[1].m_sText;
  EXPECT_EQ(sFirst.find("s3cret"), std::string::npos) << sFirst;
  // Masking must touch the password alone; the user name beside it stays readable. The second
  // message covers the other form, a secret in an attribute whose name merely ends in "Password".
  EXPECT_NE(sFirst.find("<vrx:UserName>op</vrx:UserName>"), std::string::npos) << sFirst;
  EXPECT_EQ(sSecond.find("top"), std::string::npos) << sSecond;
  // The hub still gets the real record.
  ASSERT_EQ(rig.hub.m_vRecords.size(), 2u);

  rig.pContext->InternalLogSendMessage(
      Message("<vrx:MonitorIdentification><vrx:Password>out</vrx:Password></vrx:MonitorIdentification>"));
  uint32_t dwNumber = 0;
  std::string sSent;
  ASSERT_TRUE(rig.pContext->GetSentMessage(0, dwNumber, sSent));
  EXPECT_EQ(dwNumber, 1u);
  // The search includes the brackets, so it looks for the element's text and not for the same
  // letters elsewhere in the message.
  EXPECT_EQ(sSent.find(">out<"), std::string::npos) << sSent;
  // The received ring wraps after ten messages.
  for (int i = 0; i < 10; ++i) rig.Step(Message("<vrx:CaptureDeviceEvent vrx:Index=\"" + std::to_string(i) + "\"/>"));
  // The count goes on past the ring's size while the index wraps: 2 + 10 = 12 messages, 12 mod 10
  // = 2. Message i lands in slot (2 + i) mod 10, so the last one, i = 9, is in slot 1.
  EXPECT_EQ(pChannel->m_iReceivedCount, 12);
  EXPECT_EQ(pChannel->m_iReceivedIndex, 2);
  EXPECT_NE(pChannel->m_aReceived[1].m_sText.find("vrx:Index=\"9\""), std::string::npos);
}

TEST(MessageReading, BinaryDataBehindAMessage) {
  // In a chunk: text, zero byte, data; the next message is still read.
  SContextRig chunk;
  chunk.hub.m_iAdditionalToRead = 5;
  // The explicit length 6 is needed because a string built from the bare literal would end at its
  // first zero. That first zero separates text and data; the second belongs to the five data
  // bytes, so the data must be delimited by length.
  std::string sBody = Message("<vrx:CaptureDeviceCommand/>") + std::string("\0AB\0CD", 6) +
                      Message("<vrx:CaptureDeviceEvent/>");
  EXPECT_TRUE(chunk.Step(Chunk(Deflate(sBody))));
  ASSERT_EQ(chunk.hub.m_vRecords.size(), 2u);
  EXPECT_EQ(chunk.hub.m_vRecords[0].sAdditional, std::string("AB\0CD", 5));
  // The second message has nothing behind it.
  EXPECT_EQ(chunk.hub.m_vRecords[1].sAdditional, "");

  // On an XML stream: the data follows the zero byte after the closing tag.
  SContextRig xml;
  xml.hub.m_iAdditionalToRead = 4;
  // The hub takes exactly the four data bytes, so reading must resume at the "<" of the next
  // message.
  EXPECT_TRUE(xml.Step(Message("<vrx:CaptureDeviceCommand/>") + std::string("\0WXYZ", 5) +
                       Message("<vrx:CaptureDeviceEvent/>")));
  ASSERT_EQ(xml.hub.m_vRecords.size(), 2u);
  EXPECT_EQ(xml.hub.m_vRecords[0].sAdditional, "WXYZ");
}

TEST(MessageReading, MessagesFromOutsideChannels) {
  vrxtest::CTestHub hub;
  vrxtest::CRecordingXMLLogger logger;
  struct SWriter : IBinaryMessageWriter {
    int WriteMessage(const void*, int iLength) override { return iLength; }
  } writer;
  CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  CStickyScope keep(static_cast<ILink*>(p));
  p->SetExternalMessagingContextParameters(&hub, &logger, &writer);
  // Far more than the five bytes that follow the message: a read has to stop at the end of the
  // buffer and return what is there.
  hub.m_iAdditionalToRead = 100;
  // The literal is split because "\012345" would be read as the octal escape \012, a line feed,
  // followed by "345". The length is one separator plus five data bytes.
  const std::string sWithData = Message("<vrx:CaptureDeviceCommand/>") + std::string("\0" "12345", 6);
  EXPECT_TRUE(p->HandleExternalXML(sWithData.data(), static_cast<int>(sWithData.size())));
  ASSERT_EQ(hub.m_vRecords.size(), 1u);
  EXPECT_EQ(hub.m_vRecords[0].sAdditional, "12345");
  // Without a zero byte there is no data.
  const std::string sPlain = Message("<vrx:CaptureDeviceEvent/>");
  EXPECT_TRUE(p->HandleExternalXML(sPlain.data(), static_cast<int>(sPlain.size())));
  EXPECT_EQ(hub.m_vRecords[1].sAdditional, "");
  // The 13 characters stop just before the closing ">", so this is no complete document.
  EXPECT_FALSE(p->HandleExternalXML("<vrx:Message/", 13));

  const std::string sCompressed = Deflate(Message("<vrx:CaptureDeviceRules/>") + Message("<vrx:MonitorCommand/>"));
  EXPECT_TRUE(p->HandleExternalCompressedMessage(sCompressed.data(), static_cast<int>(sCompressed.size())));
  // Two records from the plain calls and two from the one compressed buffer.
  EXPECT_EQ(hub.m_vRecords.size(), 4u);
  EXPECT_FALSE(p->HandleExternalCompressedMessage("xyz", 3));
  EXPECT_EQ(logger.Count("External message decompression failure"), 1);
}

TEST(MessageReading, EmbeddedPacketsGoThroughTheHubsPool) {
  SContextRig rig;
  const std::string sPayload = "frame-bytes";
  // The packet is put into the chunk uncompressed; its signature at the start of the body sets it
  // apart from XML text and zlib data.
  EXPECT_TRUE(rig.Step(Chunk(VideoPacket(42, sPayload))));
  ASSERT_EQ(rig.hub.m_vPackets.size(), 1u);
  EXPECT_EQ(rig.hub.m_vPackets[0].iType, 1);
  EXPECT_EQ(rig.hub.m_vPackets[0].dwDeviceID, 42u);
  EXPECT_EQ(rig.hub.m_vPackets[0].sPayload, sPayload);
  ASSERT_EQ(rig.hub.m_vTags.size(), 1u);
  EXPECT_EQ(rig.hub.m_vTags[0], SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  EXPECT_TRUE(rig.hub.ReturnKeptAndCheckPool());

  // A packet the hub keeps is its own, independent of the next chunk.
  rig.hub.m_bKeepPackets = true;
  // Both payloads are five bytes long. If the packets shared a buffer, the second would overwrite
  // the first exactly and the check below would find "other".
  EXPECT_TRUE(rig.Step(Chunk(VideoPacket(43, "first")) + Chunk(VideoPacket(44, "other"))));
  ASSERT_EQ(rig.hub.m_vKept.size(), 2u);
  // The payload has no terminating zero, so the length is given.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.hub.m_vKept[0]->m_pPayloadPtr), 5), "first");
  EXPECT_EQ(rig.hub.m_vKept[0]->m_dwDeviceID, 43u);
  EXPECT_TRUE(rig.hub.ReturnKeptAndCheckPool());
}

TEST(MessageReading, DamagedEmbeddedPacketsAreLoggedAndReturned) {
  SContextRig rig;
  std::string sTruncated = VideoPacket(42, "payload");
  // 20 bytes is less than the 33-byte header but still includes the type at offset 3, which is why
  // the log can report type 1.
  sTruncated.resize(20);
  std::string sBadVersion = VideoPacket(42, "x");
  sBadVersion[4] = 9;
  EXPECT_TRUE(rig.Step(Chunk(sTruncated) + Chunk(sBadVersion)));
  auto invalid = rig.logger.Find("Invalid embedded packet");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].iSeverity, IBaseLogger::Error);
  EXPECT_EQ(invalid[0].ParamNames(), "Size,Type,Error,Remote Address");
  EXPECT_EQ(invalid[0].Param("Size"), "20");
  EXPECT_EQ(invalid[0].Param("Type"), "1");
  EXPECT_EQ(invalid[0].Param("Error"), std::to_string(SBinaryPacketFields::BPR_SHORTER_THAN_HEADER));
  EXPECT_EQ(invalid[1].Param("Error"), std::to_string(SBinaryPacketFields::BPR_BAD_VERSION));
  EXPECT_TRUE(rig.hub.m_vPackets.empty());
  // A packet taken for a body that turns out to be invalid has to go back to the pool as well,
  // although the hub was not given it.
  EXPECT_TRUE(rig.hub.ReturnKeptAndCheckPool());

  rig.hub.m_bPoolExhausted = true;
  // With no packet to be had, the body must still be consumed, or its bytes would be taken for the
  // start of the next chunk.
  EXPECT_TRUE(rig.Step(Chunk(VideoPacket(1, "p")) + Chunk(Message("<vrx:CaptureDeviceEvent/>"))));
  EXPECT_EQ(rig.logger.Count("Failed to allocate embedded packet"), 1);
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);  // the stream goes on
}

TEST(MessageReading, OversizedChunkHeaderEndsTheConversationWithoutAllocating) {
  SContextRig rig;
  // One byte over the limit, with a little body behind it, so there would be something to store if
  // the length were accepted.
  EXPECT_FALSE(rig.Step(ChunkHeader(CMessagingConnnectionContext::MAX_CHUNK_BODY_LENGTH + 1) + "abc"));
  auto logged = rig.logger.Find("Binary message too big!");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].iSeverity, IBaseLogger::Error);
  EXPECT_EQ(logged[0].Param("Size"), std::to_string(CMessagingConnnectionContext::MAX_CHUNK_BODY_LENGTH + 1));
  EXPECT_EQ(logged[0].Param("Remote Address"), "peer.example");
  EXPECT_FALSE(rig.pConnection->IsOpen());
  EXPECT_EQ(rig.hub.m_iTerminations, 1);
  EXPECT_EQ(rig.pContext->GetChannel(0)->m_mbRawBody.m_uiLength, 0u);
  // 0xFFFFFFFF as well.
  SContextRig huge;
  // As a signed 32-bit number this is -1, which would pass a signed comparison with the limit.
  EXPECT_FALSE(huge.Step(ChunkHeader(0xFFFFFFFFu)));
  EXPECT_FALSE(huge.pConnection->IsOpen());
}

TEST(MessageReading, ChunkBodyBlockGrowsOnlyWithTheBytesThatCame) {
  SContextRig rig;
  EXPECT_TRUE(rig.Step(ChunkHeader(CMessagingConnnectionContext::MAX_CHUNK_BODY_LENGTH) +
                       std::string(100, 'x')));
  // The header announces the largest body allowed, but 100 bytes came, so the block may have grown
  // to one small step at most.
  EXPECT_LE(rig.pContext->GetChannel(0)->m_mbRawBody.m_uiLength, 4096u);
  EXPECT_TRUE(rig.pConnection->IsOpen());
  EXPECT_EQ(rig.pContext->GetReadState(), CMessagingConnnectionContext::RS_READ_BODY);
  // A body of exactly the largest length is accepted and read to its end.
  std::string sBody(CMessagingConnnectionContext::MAX_CHUNK_BODY_LENGTH - 100, 'y');
  // With the 100 bytes already read this completes the body exactly. The filler is neither text,
  // packet nor zlib data, so it costs one warning, and the chunk behind it shows that the reader
  // stopped at the right byte.
  EXPECT_TRUE(rig.Step(sBody + Chunk(Message("<vrx:CaptureDeviceEvent/>"))));
  EXPECT_EQ(rig.logger.Count("Message decompression failure"), 1);
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
}

TEST(MessageReading, InflationBeyondTheBoundEndsTheConversation) {
  SContextRig rig;
  // 17 MB of zeros compress to a few kilobytes.
  const std::string sBomb = Deflate(std::string(CMessagingConnnectionContext::MAX_DECOMPRESSED_LENGTH + 1, '\0'));
  // Guards the test itself: the chunk has to be small, so that the bound on the inflated size ends
  // the conversation and not the one on the chunk length.
  ASSERT_LT(sBomb.size(), 100000u);
  EXPECT_FALSE(rig.Step(Chunk(sBomb)));
  auto logged = rig.logger.Find("Decompressed message too big!");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Param("Limit"), std::to_string(CMessagingConnnectionContext::MAX_DECOMPRESSED_LENGTH));
  EXPECT_FALSE(rig.pConnection->IsOpen());
  // The limit applies while inflating, so the buffer must not have passed it before the message
  // was refused.
  EXPECT_LE(rig.pContext->GetChannel(0)->m_mbDecompressed.m_uiLength,
            CMessagingConnnectionContext::MAX_DECOMPRESSED_LENGTH);
}

TEST(MessageReading, OverlongXMLTextEndsTheConversation) {
  SContextRig rig;
  std::string sStart = "<vrx:Message xmlns:vrx=\"urn:x\"><vrx:CaptureDeviceEvent>";
  EXPECT_TRUE(rig.Step(sStart + std::string(500000, 'a')));
  EXPECT_TRUE(rig.pConnection->IsOpen());
  // Neither piece reaches the limit alone: 500,000 is below 1,048,576, but both together pass
  // 1,100,000. The length has to be summed over read events.
  EXPECT_FALSE(rig.Step(std::string(600000, 'b')));
  auto logged = rig.logger.Find("XML message too long: connection closed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Param("Limit"), "1048576");
  EXPECT_FALSE(rig.pConnection->IsOpen());
  // The text collected so far is dropped with the conversation instead of staying in the channel.
  EXPECT_TRUE(rig.pContext->GetChannel(0)->m_sXMLMessage.empty());
  EXPECT_TRUE(rig.hub.m_vRecords.empty());
}

TEST(MessageReading, HandlerThatEndsTheConversationStopsReading) {
  SContextRig rig;
  // Disconnects from inside the dispatch, while the reader still holds unread input. It must
  // notice this on return and not go on to the second message.
  rig.hub.m_fnInHandler = [](CMessagingConnnectionContext* p) { p->Disconnect(); };
  EXPECT_FALSE(rig.Step(Message("<vrx:CaptureDeviceEvent/>") + Message("<vrx:CaptureDeviceRules/>")));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
  SContextRig chunk;
  chunk.hub.m_fnInHandler = [](CMessagingConnnectionContext* p) { p->Disconnect(); };
  // Two things are left when the handler disconnects: the rest of the inflated body and a further
  // chunk. Neither may be dispatched.
  EXPECT_FALSE(chunk.Step(Chunk(Deflate(Message("<vrx:CaptureDeviceEvent/>") +
                                        Message("<vrx:CaptureDeviceRules/>"))) +
                          Chunk(Message("<vrx:MonitorCommand/>"))));
  EXPECT_EQ(chunk.hub.m_vRecords.size(), 1u);
  // The message was handled, so ending the conversation in its handler must not be reported as a
  // failure to handle it.
  EXPECT_EQ(chunk.logger.Count("Message not handled."), 0);
}

TEST(MessageReading, ContinuityWhenTheHubShutsDownOrTheStreamEnds) {
  SContextRig rig;
  rig.Step(std::string("\x01", 1));
  // Set while the stream is already being read. The chunk that comes next is still dispatched, and
  // the step then returns false.
  rig.hub.m_bShuttingDown = true;
  EXPECT_FALSE(rig.Step(Chunk(Message("<vrx:CaptureDeviceEvent/>"))));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);

  // With wait for continuation, an ended stream ends the conversation at once.
  vrxtest::CTestHub hub;
  vrxtest::CFakeConnection* pConnection = vrxtest::NewScriptedConnection();
  CStickyScope keepConnection(pConnection);
  CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  CStickyScope keep(static_cast<ILink*>(p));
  p->SetTCPContextParameters(&hub, pConnection, true, "a", "1.2.3.4", 1, true, nullptr, nullptr,
                             CF_UNKNOWN, false);
  pConnection->Feed(Chunk(Message("<vrx:CaptureDeviceEvent/>")));
  // Data and end are both queued before the conversation runs, so one call has to deliver the
  // record and also see the end.
  pConnection->End();
  // Conversation() is called with this mutex held. Locals are destroyed in reverse order, so the
  // lock goes before the two scopes, and the hub, whose address the context was given, goes last.
  CMutexProtection lock(p->GetConversationMutex());
  EXPECT_FALSE(p->Conversation());
  EXPECT_EQ(hub.m_vRecords.size(), 1u);
}

}  // namespace
