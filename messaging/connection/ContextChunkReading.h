// The reading state of a conversation: the two channels (channel 0 serves
// the byte stream and outside messages, channel 1 the messages carried in
// packets) with their blocks and kept received messages, and the state of
// the binary chunk being read off the byte stream. The context
// (MessageReading.cpp) works on it.
//
// Lock: the context's conversation mutex, which the hub takes around every
// read event; the context declares the reading state guarded by it, so the
// clang build refuses an access without it. The blocks messages are built
// in on their way out belong to the send state (ContextSendState.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"

// The reading (and message-building) state of one channel of a context.
struct SConnectionChannelContext {
  static constexpr int RECEIVED_RING = 10;

  // One kept received message.
  struct SReceivedMessage {
    uint32_t m_dwAckNumber = 0;  // the context's acknowledgement number at arrival
    std::string m_sText;         // secrets masked
  };

  SConnectionChannelContext() = default;
  SConnectionChannelContext(const SConnectionChannelContext&) = delete;
  SConnectionChannelContext& operator=(const SConnectionChannelContext&) = delete;

  // Positions, sizes, the message text, the current child, the ring and
  // its counters back to empty; the blocks keep their memory.
  void Reset();

  uint32_t m_uiReadPosition = 0;  // in the decompressed block
  uint32_t m_uiDataSize = 0;      // valid bytes of the decompressed block
  std::string m_sXMLMessage;      // the message being collected or handled
  CEasyXMLNode m_xnCurrentChild;  // valid while the hub handles that child
  CMemBlockPtr m_mbDecompressed;
  CMemBlockPtr m_mbRawBody;
  // Pieces of a message carried in packets, gathered until the last one
  // (channel 1 only).
  CMemBlockPtr m_mbAssembly;
  uint32_t m_uiAssembledLength = 0;
  SReceivedMessage m_aReceived[RECEIVED_RING];
  int m_iReceivedIndex = 0;  // next ring entry to write
  int m_iReceivedCount = 0;  // messages received since the reset
};

class CContextChunkReading {
 public:
  static constexpr int CHUNK_HEADER_SIZE = 8;

  // Where the byte-stream reader stands.
  enum EVRXReadState : int {
    RS_UNDEFINED = 0,
    RS_LOOK_FOR_HEADER = 1,      // the next message or chunk header
    RS_READ_HEADER = 2,          // the 8-byte chunk header
    RS_READ_BODY = 3,            // the chunk body
    RS_HANDLE_DECOMPRESSED = 4,  // the messages of a chunk
    RS_COLLECT_XML = 5,          // an XML message text
  };
  // Whether reading may go on (TestReliableParsingConinuity).
  enum EContinuity : int {
    RPC_GO_ON = 1,
    RPC_WAIT_FOR_INPUT = 2,
    RPC_ENDED = 3,
  };

  CContextChunkReading() = default;
  CContextChunkReading(const CContextChunkReading&) = delete;
  CContextChunkReading& operator=(const CContextChunkReading&) = delete;

  // Both channels, the chunk and the read state back to a new conversation's.
  void Reset();

  SConnectionChannelContext m_aChannels[2];
  unsigned char m_abyChunkHeader[CHUNK_HEADER_SIZE] = {};
  int32_t m_iChunkFillCount = 0;  // header or body bytes read so far
  uint32_t m_uiMessageSize = 0;   // body length of the chunk being read
  EVRXReadState m_eReadState = RS_UNDEFINED;
};
