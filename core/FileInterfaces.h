// The byte-stream interfaces that files, memory blocks and gzip streams
// implement, so copy, archive and compression code works on any of them.
// They hold no data, have no virtual destructor and no reference count: the
// owner of the implementing object decides its lifetime.
#pragma once

// Writes whole blocks at absolute positions (index and header fix-ups).
class IRandomPositionWriter {
 public:
  // Writes all uiSize bytes of pData at ullPosition; true when every byte was
  // written.
  virtual bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) = 0;
};

class IFileReader {
 public:
  // Reads up to iLength bytes at the current position and moves past them.
  // Returns the count read: fewer than asked means the data ended (0 when
  // nothing remains); negative means failure.
  virtual int Read(void* pBuffer, int iLength) = 0;
  // Moves to an absolute byte position; true on success.
  virtual bool SetPosition(unsigned long long ullPosition) = 0;
  virtual unsigned long long GetPosition() = 0;
};

class IFileWriter {
 public:
  // Writes iLength bytes at the current position and moves past them.
  // Returns the count written, -1 on failure.
  virtual int Write(void const* pData, int iLength) = 0;
  // Pushes buffered data to the underlying storage; true on success.
  virtual bool Flush() = 0;
};

class IFileRW : public IFileReader, public IFileWriter {};
