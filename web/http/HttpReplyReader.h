// The parser of one HTTP or RTSP reply as the unit's own client reads it:
// status line, headers, then the body by Content-Length, chunked, or until
// the connection closes, streamed to an IFileWriter. Bytes are fed as they
// arrive; the reader never holds more than one line (at most kMaxLine).
//
// Outside input is bounded: a line over kMaxLine bytes, a Content-Length
// or chunk size that is not plain digits or overflows ends the reply as a
// close of the connection would (EndedByPeer). One thread feeds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/FileInterfaces.h"

// Header names compared without regard to ASCII letter case.
struct SStringLessIgnoreCase {
  bool operator()(const std::string& a, const std::string& b) const;
};

class CHttpReplyReader {
 public:
  static constexpr size_t kMaxLine = 4096;
  enum EState : int {
    RS_STATUS_LINE = 0,
    RS_HEADERS = 1,
    RS_CHUNK_SIZE = 2,
    RS_TRAILER = 3,
    RS_BODY = 4,
    RS_CHUNK_END = 5,
  };
  enum EFeedResult : int {
    FR_MORE = 0,        // the reply goes on
    FR_COMPLETE = 1,    // the reply is complete (bytes after it were not taken)
    FR_MALFORMED = 2,   // the reply cannot be read on: end it as a close
  };

  // A new reply; llInitialLength: the content length assumed without a
  // Content-Length header (-1: until the close; 0: no body, as RTSP).
  void Start(IFileWriter* pWriter, long long llInitialLength);
  // Feeds bytes; *piUsed: how many were taken.
  EFeedResult Feed(const char* pData, int iLength, int* piUsed);
  // In line mode a line ends at CR, LF or CR LF, else at CR LF only.
  void SetLineMode(bool bAnyEnd) { m_bAnyLineEnd = bAnyEnd; }
  // The connection closed: a body read until the close is complete.
  void HandleClose();

  int GetStatus() const { return m_iStatus; }
  void SetStatus(int iStatus) { m_iStatus = iStatus; }
  long long GetContentLength() const { return m_llContentLength; }
  long long GetSizeRead() const { return m_llSizeRead; }
  bool IsChunked() const { return m_bChunked; }
  EState GetState() const { return m_eState; }
  const std::string& GetContentType() const { return m_sContentType; }
  const std::string& GetETag() const { return m_sETag; }
  bool GetHeaderValue(const std::string& sName, std::string& sValue) const;

 private:
  // One line out of the input; false while it is incomplete.
  bool TakeLine(const char* pData, int iLength, int& iPos, bool& bTooLong);
  EFeedResult HandleLine();

  IFileWriter* m_pWriter = nullptr;
  EState m_eState = RS_STATUS_LINE;
  bool m_bChunked = false;
  bool m_bAnyLineEnd = false;
  bool m_bSkipLF = false;  // a CR ended the last line in line mode
  int m_iStatus = -1;
  long long m_llContentLength = -1;
  long long m_llRemaining = -1;
  long long m_llSizeRead = 0;
  std::string m_sLine;
  std::string m_sStatusLine;
  std::string m_sContentType;
  std::string m_sETag;
  std::map<std::string, std::string, SStringLessIgnoreCase> m_mapHeaders;
};
