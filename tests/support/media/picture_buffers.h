// Test pictures in contiguous graphics buffers: a CBuffer with dimensions,
// filled and read back through its user pointer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "media/Buffers.h"
#include "platform/DmaCopy.h"

namespace vrxtest {

// A graphics buffer of iSize bytes holding a picture of that width, height
// and line length (the line length defaults to the width times the bytes per
// pixel of the colour space).
class CTestPicture {
 public:
  CTestPicture(int32_t iWidth, int32_t iHeight, plat::ColorSpace_Type eColorSpace, int32_t iSize,
               int32_t iLineLength = -1) {
    plat::BufferGfx_Attrs attrs = plat::BufferGfx_Attrs_DEFAULT;
    attrs.colorSpace = eColorSpace;
    attrs.dim.width = iWidth;
    attrs.dim.height = iHeight;
    attrs.dim.lineLength = iLineLength >= 0 ? iLineLength : plat::BufferGfx_calcLineLength(iWidth, eColorSpace);
    m_bOk = m_buffer.Initialize(iSize, *plat::BufferGfx_getBufferAttrs(&attrs));
  }
  bool IsOk() const { return m_bOk; }
  plat::Buffer_Handle Handle() const { return m_buffer.GetHandle(); }
  uint8_t* Bytes() const { return reinterpret_cast<uint8_t*>(m_buffer.GetUserPtr()); }
  int32_t Size() const { return m_buffer.GetSize(); }
  std::vector<uint8_t> Copy() const { return std::vector<uint8_t>(Bytes(), Bytes() + Size()); }
  void Fill(uint8_t byValue) const {
    for (int32_t i = 0; i < Size(); ++i) Bytes()[i] = byValue;
  }
  // Bytes that differ between pictures (a pseudo-random sequence).
  void FillPattern(uint32_t uSeed) const {
    uint32_t u = uSeed * 2654435761u + 1;
    for (int32_t i = 0; i < Size(); ++i) {
      u = u * 1664525u + 1013904223u;
      Bytes()[i] = static_cast<uint8_t>(u >> 24);
    }
  }

 private:
  CBuffer m_buffer;
  bool m_bOk = false;
};

// Passes every call to the stand-in and counts the copy requests; stands
// as the copy access while it lives.
class CCountingDmaCopyAccess : public IDmaCopyAccess {
 public:
  CCountingDmaCopyAccess() { plat::SetDmaCopyAccessForTesting(this); }
  ~CCountingDmaCopyAccess() override { plat::SetDmaCopyAccessForTesting(nullptr); }
  int Open(const char* szDevicePath, int iFlags) override {
    if (m_bFailOpen) {
      errno = ENOENT;
      return -1;
    }
    return plat::GetDmaCopyStandIn()->Open(szDevicePath, iFlags);
  }
  int Close(int iFd) override { return plat::GetDmaCopyStandIn()->Close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    ++m_iIoctls;
    if (pArgument) m_vRequests.push_back(*static_cast<const dm365mmap_params*>(pArgument));
    return plat::GetDmaCopyStandIn()->Ioctl(iFd, ulRequest, pArgument);
  }
  ssize_t Write(int iFd, const void* pRecords, size_t uCount) override {
    return plat::GetDmaCopyStandIn()->Write(iFd, pRecords, uCount);
  }

  int m_iIoctls = 0;
  bool m_bFailOpen = false;
  std::vector<dm365mmap_params> m_vRequests;
};

}  // namespace vrxtest
