// CDeviceRW: the volformat tool's positioned block reader/writer on an open
// file descriptor, with a base offset added to every position (the volume's
// start on a whole device). It completes short transfers and logs every
// system error itself.
#pragma once

#include "core/TextLogger.h"
#include "tools/volformat/Volformat.h"

class CDeviceRW : public IRandomPositionRW {
 public:
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) override;
  bool ReadBlock(unsigned long long ullPosition, unsigned int uiSize, void* pData) override;

  // Filled directly by the owner; the descriptor and the logger are not owned.
  int m_iFileDescriptor = -1;
  unsigned long long m_ullBaseOffset = 0;
  ITextLogger* m_pLogger = nullptr;

 private:
  [[nodiscard]] bool Seek(unsigned long long ullOffset);
};
