// CBufferedConnectionReader: a read-ahead buffer over one IConnection (a TCP
// connection, a secure layer, a file connection, a process pipe). Parsers
// peek, read exact counts and read up to a character, a token, a terminator
// or a line end through it. It never blocks: it only takes what the
// connection reports as readable.
//
// One thread at a time uses a reader (its owner's lock serialises access);
// it takes no lock of its own. The buffer is allocated once and is always
// followed by a zero byte behind the valid data.
#pragma once

#include <cstdint>
#include <string>

#include "transport/ConnectionInterfaces.h"

class CBufferedConnectionReader {
 public:
  // ReadStringEndingWith results.
  enum EStringResult : int {
    RSE_BAD_TERMINATOR = 1,
    RSE_TOO_LONG = 2,
    RSE_NO_MORE_INPUT = 3,
    RSE_FOUND = 4,
  };
  // ReadUntilToken results.
  enum ETokenResult : int {
    RUT_BAD_TOKEN = 1,
    RUT_NO_MORE_INPUT = 3,
    RUT_FOUND = 4,
  };
  // ReadLine results.
  enum ELineResult : int {
    RL_NO_MORE_INPUT = 2,
    RL_TOO_LONG = 3,
    RL_ENDED_BY_CR = 4,
    RL_ENDED_BY_LF = 5,
    RL_ENDED_BY_CRLF = 6,
  };

  // Holds a reference to the connection (when not null) and allocates a
  // buffer of uiSize bytes (messaging contexts use 131072).
  CBufferedConnectionReader(IConnection* pConnection, unsigned int uiSize);
  // Disconnects the connection when it owns it, releases it, frees the buffer.
  ~CBufferedConnectionReader();
  CBufferedConnectionReader(const CBufferedConnectionReader&) = delete;
  CBufferedConnectionReader& operator=(const CBufferedConnectionReader&) = delete;

  // Replaces the connection (the new reference is taken first).
  void SetConnection(IConnection* pConnection);
  IConnection* GetConnection() const { return m_pConnection; }
  // With true, destruction disconnects the connection.
  void SetOwnsConnection(bool bOwns) { m_bOwnsConnection = bOwns; }
  bool OwnsConnection() const { return m_bOwnsConnection; }

  // Resizes the buffer keeping its unread bytes; the size changes when the
  // resize succeeded or the size is 0 (which drops the buffer and its
  // bytes). A size too small for the unread bytes changes nothing.
  void SetBufferSize(unsigned int uiSize);
  unsigned int GetBufferSize() const { return m_dwBufferSize; }
  // Drops the buffered bytes; positions 0, refilling on.
  void Reset();

  // The connection's status, 1 (disconnected) without a connection.
  IConnection::EConnectionStatus GetConnectionStatus();
  // Position of the next byte handed out: bytes received since the last
  // Reset or SetFilePosition, less those still buffered.
  uint64_t GetFilePosition() const;
  // Reset, then the received count starts at ullPosition (the caller moves
  // the underlying file).
  void SetFilePosition(uint64_t ullPosition);

  // Points *ppData at the unread bytes and returns their count; consumes
  // nothing.
  int GetInternalCachedBlock(const unsigned char** ppData) const;
  // Copies up to iCount unread bytes without consuming them (refilling once
  // when nothing is buffered); returns the count.
  int ReadWithoutAdvance(void* pBuffer, int iCount);
  // Copies up to iCount bytes; with bReadAll keeps refilling or receiving
  // until iCount bytes came or nothing more is readable. Returns the count.
  int Read(void* pBuffer, int iCount, bool bReadAll);
  // Consumes up to iCount bytes (refilling once first when nothing is
  // buffered); with bKeepReading refills until iCount were skipped or nothing
  // more is readable. Returns the count.
  int Skip(int iCount, bool bKeepReading);
  // Skips to the character (past it with bConsume); llCount grows by the
  // bytes skipped before it. False when it was not found in what is
  // readable; the bytes searched are consumed (and counted) either way.
  bool ReadUntilChar(char cChar, bool bConsume, int64_t& llCount);
  // Appends to sText up to the terminator (included with bKeepTerminator;
  // otherwise it stays unread). The search does not look past a zero byte
  // in the buffered bytes; a terminator split over two refills is found.
  // A maximum above 0 bounds sText: over it, RSE_TOO_LONG (and, when no
  // terminator was found, sText is emptied and the buffered bytes dropped).
  // With RSE_NO_MORE_INPUT the text keeps what was appended so far.
  EStringResult ReadStringEndingWith(std::string& sText, const char* szTerminator, bool bKeepTerminator,
                           int iMaxLength);
  // Skips to the token (which stays unread; zero bytes allowed); llCount is
  // the bytes skipped.
  ETokenResult ReadUntilToken(const void* pToken, int iLength, int64_t& llCount);
  // Appends the next line to sText without its ending; with
  // RL_NO_MORE_INPUT the text keeps what was appended so far. A CR that
  // is the last buffered byte is followed by a refill to see whether an LF
  // comes next: CR LF ends one line however the fills cut it, and a CR is a
  // line end of its own only when no LF is readable behind it.
  ELineResult ReadLine(std::string& sText, int iMaxLength);

  // Moves the unread bytes to the start of the buffer and fills the rest.
  void UpdateInternalBuffer();
  // Unread bytes plus what the connection reports as readable.
  int GetAvailableReadQueueLength();
  // Input with unread bytes; otherwise the connection's status (ended when
  // it reports input that a refill does not bring); ended without a
  // connection.
  IConnection::EReadQueueStatus GetReadQueueStatus();

 private:
  int Unread() const { return m_iFillEnd - m_iReadPosition; }
  // Receives what is readable into the buffer at iOffset (the bytes before
  // it must be the unread ones); returns the count received. Nothing
  // happens without a connection, without room or without readable bytes.
  int RefillAt(int iOffset);
  // Moves the unread bytes to the start; returns their count.
  int CompactUnread();
  // CompactUnread, then RefillAt behind the unread bytes.
  int RefillBehindUnread();
  // Drops the buffered bytes, then RefillAt(0).
  int RefillEmptied();
  void DropBuffered();
  // Copies up to iCount unread bytes out, consuming them with bConsume.
  int CopyOut(unsigned char* pOut, int iCount, bool bConsume);
  // One receive into the caller's memory, counted in the stream position.
  int ReceiveDirect(void* pBuffer, int iCount);

  IConnection* m_pConnection;
  unsigned char* m_pBuffer;
  bool m_bRefill;
  bool m_bOwnsConnection;
  uint32_t m_dwBufferSize;
  int32_t m_iFillEnd;
  int32_t m_iReadPosition;
  uint64_t m_ullStreamPosition;
};
