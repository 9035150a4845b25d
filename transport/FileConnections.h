// Connections over things that are not sockets, so that code written for
// IConnection (above all the buffered connection reader) reads files,
// devices, pipes and command output the same way:
//
//   CFileConnection      over a CFileAccess, opened and owned here or lent
//                        by its user (history files, the sensor dongle)
//   CFileNumConnection   over a raw descriptor (a child process's pipe)
//   CFileStarConnection  over a stdio stream (popen output)
//
// None of them queues data: Send and Receive go straight to the file,
// descriptor or stream, and readiness is tested with a zero-timeout poll.
// The descriptor and the stream belong to their users, who set them and
// close them; the connections only forget them.
//
// No locks: each connection is used by the one thread that reads through it.
// Live objects are AutoDeleteThreadObjectImpl<...> (or, for a
// CFileConnection used by one thread, AutoDeleteSimpleObjectImpl<...>).
#pragma once

#include <cstdio>
#include <string>

#include "core/FileAccess.h"
#include "transport/ConnectionInterfaces.h"

class CFileConnection : public IConnection {
 public:
  CFileConnection();
  CFileConnection(const CFileConnection&) = delete;
  CFileConnection& operator=(const CFileConnection&) = delete;

  // Creates a file object of its own when it does not own one yet (a lent
  // one is forgotten, not closed), remembers path, mode and flag for
  // Reconnect and opens the path. False when the file does not open (the
  // file layer logs why).
  [[nodiscard]] bool SetOwner(const wchar_t* wszPath, CFileAccess::FileMode eMode, bool bFlag);
  // Deletes an owned file object (closing it), then reads and writes the
  // given, already open one, which stays its caller's.
  void SetFileAccessPtr(CFileAccess* pFile);
  CFileAccess* GetFileAccessPtr() const { return m_pFile; }
  bool OwnsFile() const { return m_bOwned; }

  // Owned: closes the file (Reconnect opens it again). Lent: forgets it;
  // it stays open for its owner.
  void Disconnect() override;
  int GetCurrentWriteQueueLength() override { return 0; }
  // -1 without an open file, else the file's write. The handler, when
  // given, hears (data, length, 1 when fewer bytes were written else 0)
  // before this returns.
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  // -1 without an open file, else the file's read (0 at the end).
  int Receive(void* pBuffer, int iSize) override;
  // Connected while the file is open.
  EConnectionStatus GetConnectionStatus() override;
  // Lent: 2. Owned: reopens the stored path in the stored mode (mode 2
  // truncates again): 0 on success, 1 on failure.
  EReconnectResult Reconnect() override;
  // 2 without an open file; 4 while the position is below the size, else 3.
  EReadQueueStatus GetReadQueueStatus() override;
  // Size minus position, clamped to 0..INT_MAX (files beyond 2 GiB report
  // INT_MAX until less remains); 0 without an open file.
  int GetAvailableReadQueueLength() override;
  // -1 (no limit) while open, else 0.
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override;
  long long GetOutputQueueDelayTime() override { return 0; }

 protected:
  ~CFileConnection() override;

 private:
  bool IsOpen() const { return m_pFile != nullptr && m_pFile->IsValid(); }

  CFileAccess* m_pFile;
  bool m_bOwned;
  std::wstring m_wsPath;
  CFileAccess::FileMode m_eFileMode;
  bool m_bOpenFlag;
};

class CFileNumConnection : public IConnection {
 public:
  CFileNumConnection() : m_iFileNum(-1) {}
  CFileNumConnection(const CFileNumConnection&) = delete;
  CFileNumConnection& operator=(const CFileNumConnection&) = delete;

  // The descriptor to use; its user keeps it and closes it. Only -1 means
  // none (0 is a real descriptor, standard input); any negative value is
  // stored as -1.
  void SetFileNum(int iFileNum) { m_iFileNum = iFileNum < 0 ? -1 : iFileNum; }
  int GetFileNum() const { return m_iFileNum; }

  // Forgets the descriptor without closing it.
  void Disconnect() override { m_iFileNum = -1; }
  int GetCurrentWriteQueueLength() override { return 0; }
  // -1 without a descriptor, else write(2). The handler, when given, hears
  // (data, length, 1 when fewer bytes were written else 0) before this
  // returns, as for a file.
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  // -1 without a descriptor, else read(2) (0: the writer has closed).
  int Receive(void* pBuffer, int iSize) override;
  // 1 without a descriptor or when it has an exceptional condition or
  // error pending; else 3.
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  // 2 without a descriptor or on error; 4 readable, else 3.
  EReadQueueStatus GetReadQueueStatus() override;
  // The FIONREAD count when above 0; else -1 when the descriptor is
  // readable with nothing to read (end of stream); else 0.
  int GetAvailableReadQueueLength() override;
  // 0 without a descriptor; 1 writable, 0 not, -1 on error.
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return -1; }
  long long GetOutputQueueDelayTime() override { return 0; }

 protected:
  ~CFileNumConnection() override = default;

 private:
  int m_iFileNum;
};

class CFileStarConnection : public IConnection {
 public:
  CFileStarConnection() : m_pFile(nullptr) {}
  CFileStarConnection(const CFileStarConnection&) = delete;
  CFileStarConnection& operator=(const CFileStarConnection&) = delete;

  // The stream to use; its user keeps it and closes it.
  void SetFileStar(FILE* pFile) { m_pFile = pFile; }
  FILE* GetFileStar() const { return m_pFile; }

  // Forgets the stream without closing it.
  void Disconnect() override { m_pFile = nullptr; }
  int GetCurrentWriteQueueLength() override { return 0; }
  // -1 without a stream, else fwrite of iLength bytes. The handler, when
  // given, hears (data, length, 1 when fewer bytes were written else 0)
  // before this returns, as for a file.
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  // -1 without a stream, else fread of up to iSize bytes (it waits for
  // them or the end, as fread does).
  int Receive(void* pBuffer, int iSize) override;
  // 1 without a stream or at its end of file, else 3.
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  // As the descriptor connection, on the stream's descriptor: bytes the
  // stream has already buffered are not seen.
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return -1; }
  long long GetOutputQueueDelayTime() override { return 0; }

 protected:
  ~CFileStarConnection() override = default;

 private:
  // The stream's descriptor, -1 without a stream or when it has none.
  int StreamFileNum() const;

  FILE* m_pFile;
};
