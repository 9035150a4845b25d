// The media code's buffers over the codec kit.
#include "media/Buffers.h"

#include "core/FunctionState.h"
#include "core/TextLogger.h"

// Wraps the codec kit's buffer and buffer-table handles in two owning classes and turns the kit's
// zero status into true. The single buffer is replaced on each initialisation, and its handle is
// null while nothing is held. The table allocates once, then lends its buffers by index or through
// a fifo while keeping ownership, so handles taken from it must not be used after the table is
// deleted. Picture dimensions can be set after allocation, for one buffer or for the whole table.
bool CBuffer::Initialize(int32_t iSize, const plat::Buffer_Attrs& attrs) {
  FUNC_STATE_ENTRY("Buf::Init");
  FUNC_STATE_PARAM(iSize);
  // The old buffer goes first, so a failed creation leaves the object empty instead of still
  // holding the previous buffer.
  Destroy();
  m_hBuffer = plat::Buffer_create(iSize, &attrs);
  if (!m_hBuffer) return false;
  // The identifier leads from a bare handle back to its owner. It is this object's address, so the
  // object must stay in place while the buffer lives.
  plat::_Buffer_setId(m_hBuffer, this);
  return true;
}

void CBuffer::Destroy() {
  FUNC_STATE_ENTRY("Buf::Dest");
  if (m_hBuffer) plat::Buffer_delete(m_hBuffer);
  // Clearing the handle lets the destructor run after an explicit call without deleting the buffer
  // twice.
  m_hBuffer = nullptr;
}

bool CBuffer::SetDimensions(const plat::BufferGfx_Dimensions& dim) {
  return plat::BufferGfx_setDimensions(m_hBuffer, &dim) == 0;
}

bool CBuffer::GetDimensions(plat::BufferGfx_Dimensions* pDim) const {
  return plat::BufferGfx_getDimensions(m_hBuffer, pDim) == 0;
}

int32_t CBuffer::GetSize() const { return plat::Buffer_getSize(m_hBuffer); }

bool CBuffer::SetSize(int32_t iSize) { return plat::Buffer_setSize(m_hBuffer, iSize) == 0; }

bool CBuffer::SetUserPtr(int8_t* pPtr) { return plat::Buffer_setUserPtr(m_hBuffer, pPtr) == 0; }

int8_t* CBuffer::GetUserPtr() const { return plat::Buffer_getUserPtr(m_hBuffer); }

int32_t CBuffer::GetBytesUsed() const { return plat::Buffer_getNumBytesUsed(m_hBuffer); }

CBufferTable::~CBufferTable() { plat::BufTab_delete(m_hBufTab); }

bool CBufferTable::Initialize(const char* szName, int iCount, int32_t iSize, EBufferType eType,
                              bool bReference) {
  FUNC_STATE_ENTRY("BT::Init");
  FUNC_STATE_PARAM(szName);
  // Taken before the check for an existing table, so a repeated call changes what the getters
  // return while the allocated buffers keep their number and size.
  m_szName = szName;
  m_iCount = iCount;
  m_iSize = iSize;
  if (m_hBufTab) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Buffers Table Allocation (%s): %dx%d",
                  szName ? szName : "", iCount, static_cast<int>(iSize));
  // Both attribute sets live until the end of the function because pAttrs points into one of them
  // when the table is created.
  plat::Buffer_Attrs attrs = plat::Buffer_Attrs_DEFAULT;
  plat::BufferGfx_Attrs gfxAttrs = plat::BufferGfx_Attrs_DEFAULT;
  const plat::Buffer_Attrs* pAttrs = &attrs;
  if (eType == BufferGraphics) {
    gfxAttrs.bAttrs.reference = bReference;
    pAttrs = &gfxAttrs.bAttrs;
  } else {
    attrs.reference = bReference;
  }
  m_hBufTab = plat::BufTab_create(iCount, iSize, pAttrs);
  m_bInitialized = m_hBufTab != nullptr;
  return m_bInitialized;
}

void CBufferTable::Uninitialize() {
  plat::BufTab_delete(m_hBufTab);
  m_szName = nullptr;
  m_hBufTab = nullptr;
  m_iCount = 0;
  m_iSize = 0;
  m_bInitialized = false;
}

plat::Buffer_Handle CBufferTable::GetBufferHandle(int iIndex) const {
  return plat::BufTab_getBuf(m_hBufTab, iIndex);
}

void CBufferTable::FillFifo(IFifo<plat::Buffer_Handle>* pFifo) const {
  if (!m_bInitialized || !pFifo) return;
  // The number comes from the table itself, since m_iCount may have been changed by a later
  // Initialize that allocated nothing.
  int iBuffers = plat::BufTab_getNumBufs(m_hBufTab);
  for (int i = 0; i < iBuffers; ++i) pFifo->Put(plat::BufTab_getBuf(m_hBufTab, i));
}

bool CBufferTable::SetDimensions(int iIndex, int32_t iWidth, int32_t iHeight) {
  if (!m_bInitialized) return false;
  plat::Buffer_Handle hBuf = plat::BufTab_getBuf(m_hBufTab, iIndex);
  if (!hBuf) return false;
  // Built from the defaults, not from the buffer's current attributes: whatever is not set below
  // is passed with its default value.
  plat::BufferGfx_Attrs gfxAttrs = plat::BufferGfx_Attrs_DEFAULT;
  gfxAttrs.colorSpace = plat::ColorSpace_YUV420PSEMI;
  gfxAttrs.dim.width = iWidth;
  gfxAttrs.dim.height = iHeight;
  gfxAttrs.dim.lineLength = plat::BufferGfx_calcLineLength(iWidth, plat::ColorSpace_YUV420PSEMI);
  plat::Buffer_Attrs* pAttrs = plat::BufferGfx_getBufferAttrs(&gfxAttrs);
  if (!pAttrs || plat::BufferGfx_setAttrs(hBuf, pAttrs) != 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s - BufferGfx_getBufferAttrs failed",
                    __PRETTY_FUNCTION__);
    return false;
  }
  return true;
}

bool CBufferTable::SetDimensions(int32_t iWidth, int32_t iHeight) {
  if (!m_bInitialized) return false;
  // One failure does not stop the loop: the remaining buffers are still set, and those already
  // changed are not restored.
  bool bAll = true;
  int iBuffers = plat::BufTab_getNumBufs(m_hBufTab);
  for (int i = 0; i < iBuffers; ++i)
    if (!SetDimensions(i, iWidth, iHeight)) bAll = false;
  return bAll;
}
