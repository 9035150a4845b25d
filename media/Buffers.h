// The media code's contiguous-memory buffers: CBuffer owns one codec-kit
// buffer, CBufferTable a table of equal (graphics) buffers that capture and
// the encoders pass around through fifos of buffer handles. Neither locks:
// each object is used by one thread at a time. Failures return false and
// leave the object empty and reusable.
#pragma once

#include <cstdint>

#include "media/Fifo.h"
#include "platform/CodecKit.h"

class CBuffer {
 public:
  CBuffer() = default;
  ~CBuffer() { Destroy(); }
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  // Frees any old buffer and creates one of iSize bytes with the attributes;
  // the buffer's identifier becomes this object. False (empty) on failure.
  [[nodiscard]] bool Initialize(int32_t iSize, const plat::Buffer_Attrs& attrs);
  // Deletes the buffer when there is one; the object is empty afterwards.
  void Destroy();

  plat::Buffer_Handle GetHandle() const { return m_hBuffer; }
  bool IsEmpty() const { return m_hBuffer == nullptr; }

  // One kit call each; on an empty object they return 0, null or false.
  bool SetDimensions(const plat::BufferGfx_Dimensions& dim);
  bool GetDimensions(plat::BufferGfx_Dimensions* pDim) const;
  int32_t GetSize() const;
  bool SetSize(int32_t iSize);
  bool SetUserPtr(int8_t* pPtr);
  int8_t* GetUserPtr() const;
  int32_t GetBytesUsed() const;

 private:
  plat::Buffer_Handle m_hBuffer = nullptr;
};

class CBufferTable {
 public:
  enum EBufferType { BufferBasic, BufferGraphics };

  CBufferTable() = default;
  // Deletes the table (the fields are left as they are).
  ~CBufferTable();
  CBufferTable(const CBufferTable&) = delete;
  CBufferTable& operator=(const CBufferTable&) = delete;

  // Creates iCount buffers of iSize bytes each (reference buffers get no
  // memory of their own). On an existing table only the name, count and
  // size are taken and nothing is allocated. szName is kept, not copied.
  [[nodiscard]] bool Initialize(const char* szName, int iCount, int32_t iSize, EBufferType eType,
                                bool bReference);
  // Deletes the table and clears every field.
  void Uninitialize();

  bool IsInitialized() const { return m_bInitialized; }
  const char* GetName() const { return m_szName; }
  int GetCount() const { return m_iCount; }
  int32_t GetBufferSize() const { return m_iSize; }

  // The buffer at the index; null outside the table or without one.
  plat::Buffer_Handle GetBufferHandle(int iIndex) const;
  // Puts every buffer into the fifo in index order (nothing when the table
  // is not initialised).
  void FillFifo(IFifo<plat::Buffer_Handle>* pFifo) const;
  // Makes the buffer at the index an NV12 graphics buffer of that size with
  // the kit's line length for the width; false outside the table.
  bool SetDimensions(int iIndex, int32_t iWidth, int32_t iHeight);
  // The same for every buffer.
  bool SetDimensions(int32_t iWidth, int32_t iHeight);

 private:
  const char* m_szName = nullptr;
  plat::BufTab_Handle m_hBufTab = nullptr;
  int m_iCount = 0;
  int32_t m_iSize = 0;
  bool m_bInitialized = false;
};
