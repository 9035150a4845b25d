// Our codec kit: the engine registry, each codec's memory table, and buffers
// over the contiguous registry.
#include "platform/CodecKit.h"

#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "platform/ContiguousMemory.h"

namespace plat {

// ---- engines ---------------------------------------------------------------

struct SEngine {
  std::string sName;
  // Read and written through the handle without the registry's lock, so it is atomic; the handle
  // must still be open at that moment, since neither accessor checks the registry.
  std::atomic<int> iLastError{Engine_EOK};
};

namespace {

// Membership in setOpen is what makes a handle valid. Close and lookup compare the address with
// the set first, so they need not dereference a handle that is not in it.
struct SEngineRegistry {
  CMutualExclusion mutex;
  std::set<SEngine*> setOpen GUARDED_BY(mutex);
};

SEngineRegistry& Engines() {
  // Allocated once on first use and kept, so code that still closes engines while static objects
  // are destroyed at exit finds a live lock and set.
  static SEngineRegistry* s_pRegistry = new SEngineRegistry;  // process lifetime
  return *s_pRegistry;
}

// The engines the unit's configuration defines.
const char* const kEngineNames[] = {"encode"};

// One memory record of a codec: fixed bytes plus a share of the largest
// picture (maximum width x height x numerator / denominator).
struct SMemEntry {
  uint32_t uFixed;
  uint32_t uPixelNum;
  // Must not be 0, even in a record of fixed size: AlgAlloc divides by it whatever uPixelNum is,
  // which is why those rows carry 0 / 1.
  uint32_t uPixelDen;
  int32_t iAlignment;
  int32_t iSpace;
};

struct SCodecTable {
  const char* szName;
  const char* szType;
  const SMemEntry* pEntries;
  int iCount;
  bool bHasNumAlloc;  // without it the codec needs at most kIalgDefaultMemRecs
  // 0 marks a codec without pictures: AlgAlloc then ignores the creation parameters and the pixel
  // share comes to nothing.
  int32_t iDefaultWidth;
  int32_t iDefaultHeight;
};

const SMemEntry kH264Enc[] = {{4096, 0, 1, 128, 1},  {0, 3, 1, 128, 2},    {0, 3, 2, 128, 2},
                              {0, 1, 4, 128, 2},    {65536, 0, 1, 128, 3}, {1024, 0, 1, 4, 1}};
const SMemEntry kJpegEnc[] = {{2048, 0, 1, 128, 1}, {0, 3, 2, 128, 2}, {16384, 0, 1, 128, 3}};
const SMemEntry kH264Dec[] = {{4096, 0, 1, 128, 1}, {0, 6, 1, 128, 2}, {0, 1, 4, 128, 2},
                              {65536, 0, 1, 128, 3}, {2048, 0, 1, 4, 1}};
const SMemEntry kAacEnc[] = {{8192, 0, 1, 8, 1}, {32768, 0, 1, 8, 3}, {4096, 0, 1, 8, 2}};
const SMemEntry kAacDec[] = {{8192, 0, 1, 8, 1}, {24576, 0, 1, 8, 3}, {4096, 0, 1, 8, 2}, {2048, 0, 1, 4, 1}};

template <size_t N>
constexpr int Count(const SMemEntry (&)[N]) {
  return static_cast<int>(N);
}

// A codec's position here is its identity: it is the template argument of AlgNumAlloc and AlgAlloc
// and the index into kFxns. A new row needs a further MakeFxns entry there at the same index.
const SCodecTable kCodecs[] = {
    {"h264enc", "IVIDENC1", kH264Enc, Count(kH264Enc), true, 1920, 1088},
    {"jpegenc", "IIMGENC1", kJpegEnc, Count(kJpegEnc), true, 1920, 1088},
    {"h264dec", "IVIDDEC2", kH264Dec, Count(kH264Dec), true, 1920, 1088},
    {"aacenc", "IAUDENC1", kAacEnc, Count(kAacEnc), true, 0, 0},
    {"aacdec", "IAUDDEC1", kAacDec, Count(kAacDec), false, 0, 0},
};
constexpr int kCodecCount = static_cast<int>(sizeof(kCodecs) / sizeof(kCodecs[0]));
static_assert(sizeof(kAacDec) / sizeof(kAacDec[0]) <= kIalgDefaultMemRecs,
              "a codec without algNumAlloc fits the default record count");

template <int I>
int AlgNumAlloc() {
  return kCodecs[I].iCount;
}

// The largest image of the creation parameters: the interfaces' own
// records (recognised by their sizes) keep height and width at their own
// words; any other record is read as the common header.
bool ReadMaxImage(const char* szType, const IALG_Params* pParams, int32_t& iWidth, int32_t& iHeight) {
  const auto* pWords = reinterpret_cast<const unsigned char*>(pParams);
  auto word = [&](int i) {
    int32_t iValue = 0;
    std::memcpy(&iValue, pWords + 4 * i, 4);
    return iValue;
  };
  // Stays -1 when type and size match no known record. Where it is set, height comes first and
  // width in the next word, the reverse of IALG_Params: a 48-byte IVIDENC1 record has height at
  // byte 12 and width at byte 16. Reading such a record as the common header would take the wrong
  // words.
  int iHeightWord = -1;
  if (std::strcmp(szType, "IVIDENC1") == 0 && pParams->size == 48) iHeightWord = 3;
  if (std::strcmp(szType, "IIMGENC1") == 0 && pParams->size == 24) iHeightWord = 1;
  if (std::strcmp(szType, "IVIDDEC2") == 0 && pParams->size == 56) iHeightWord = 1;
  if (iHeightWord < 0) {
    iWidth = pParams->maxWidth;
    iHeight = pParams->maxHeight;
    return true;
  }
  iHeight = word(iHeightWord);
  iWidth = word(iHeightWord + 1);
  return true;
}

// The interface name alone or qualified by its package ("ti.sdo.ce.video1.IVIDENC1").
bool IsType(const char* szType, const char* szAsked) {
  if (std::strcmp(szType, szAsked) == 0) return true;
  const size_t uType = std::strlen(szType);
  const size_t uAsked = std::strlen(szAsked);
  // The lengths are compared first so the index cannot wrap below 0, and something must precede
  // the dot. For the name above, 25 characters against 8, the dot is looked for at index 16 and
  // the rest is compared with szType.
  return uAsked > uType + 1 && szAsked[uAsked - uType - 1] == '.' && std::strcmp(szAsked + uAsked - uType, szType) == 0;
}

template <int I>
int AlgAlloc(const IALG_Params* pParams, const IALG_Fxns** ppParentFxns, IALG_MemRec* pMemTab) {
  if (ppParentFxns) *ppParentFxns = nullptr;
  if (!pMemTab) return -1;
  const SCodecTable& codec = kCodecs[I];
  uint64_t uWidth = static_cast<uint64_t>(codec.iDefaultWidth);
  uint64_t uHeight = static_cast<uint64_t>(codec.iDefaultHeight);
  int32_t iWidth = 0;
  int32_t iHeight = 0;
  // Width and height replace the defaults only as a pair: 1280 x 0 keeps 1920 x 1088 rather than
  // giving picture records of no bytes.
  if (pParams && codec.iDefaultWidth > 0 && ReadMaxImage(codec.szType, pParams, iWidth, iHeight) && iWidth > 0 &&
      iHeight > 0) {
    uWidth = static_cast<uint64_t>(iWidth);
    uHeight = static_cast<uint64_t>(iHeight);
  }
  for (int i = 0; i < codec.iCount; ++i) {
    const SMemEntry& entry = codec.pEntries[i];
    // Multiplying before dividing keeps the fraction, as 3 / 2 on its own would be 1: 1920 x 1088
    // x 3 / 2 is 3133440 bytes. The sum is 64-bit so that a size past 32 bits can reach the check
    // below.
    uint64_t uSize = entry.uFixed + uWidth * uHeight * entry.uPixelNum / entry.uPixelDen;
    // A record above 2147483647 bytes fails the whole call. Records before it have been written by
    // then, so the return value decides whether pMemTab may be used.
    if (uSize > 0x7FFFFFFF) return -1;
    pMemTab[i].size = static_cast<uint32_t>(uSize);
    pMemTab[i].alignment = entry.iAlignment;
    pMemTab[i].space = entry.iSpace;
    pMemTab[i].attrs = 0;
    pMemTab[i].base = nullptr;
  }
  return codec.iCount;
}

template <int I>
IALG_Fxns MakeFxns() {
  return IALG_Fxns{kCodecs[I].szName, kCodecs[I].bHasNumAlloc ? &AlgNumAlloc<I> : nullptr, &AlgAlloc<I>};
}

// The static_assert below compares only the counts; that entry i belongs to kCodecs[i] rests on
// the order written here, and Engine_getFxns relies on it.
const IALG_Fxns kFxns[] = {MakeFxns<0>(), MakeFxns<1>(), MakeFxns<2>(), MakeFxns<3>(), MakeFxns<4>()};
static_assert(sizeof(kFxns) / sizeof(kFxns[0]) == kCodecCount, "one function table per codec");

}  // namespace

Engine_Handle Engine_open(const char* szName, const void* /*pAttributes*/, int* pError) {
  bool bKnown = false;
  for (const char* szKnown : kEngineNames)
    if (szName && std::strcmp(szName, szKnown) == 0) bKnown = true;
  if (!bKnown) {
    if (pError) *pError = Engine_ENOTFOUND;
    return nullptr;
  }
  SEngine* pEngine = new SEngine;
  pEngine->sName = szName;
  SEngineRegistry& reg = Engines();
  CMutexProtection lock(reg.mutex);
  reg.setOpen.insert(pEngine);
  if (pError) *pError = Engine_EOK;
  return pEngine;
}

void Engine_close(Engine_Handle hEngine) {
  if (!hEngine) return;
  SEngineRegistry& reg = Engines();
  {
    CMutexProtection lock(reg.mutex);
    // The erase decides who deletes: of two threads closing the same handle, one gets 1 and goes
    // on, the other gets 0 and leaves.
    if (reg.setOpen.erase(hEngine) == 0) return;  // not ours, or closed already
  }
  delete hEngine;
}

const IALG_Fxns* Engine_getFxns(Engine_Handle hEngine, const char* szAlgName, const char* szTypeName,
                                uint16_t* pIsLocal, uint32_t* pIdmaFxns, uint32_t* pIresFxns,
                                int32_t* pGroupId, int32_t* pMemType) {
  if (!hEngine || !szAlgName || !szTypeName) return nullptr;
  {
    SEngineRegistry& reg = Engines();
    CMutexProtection lock(reg.mutex);
    // The lock covers the membership test alone. The search below reads constant tables and not
    // the engine, so the table returned stays valid after the engine is closed.
    if (reg.setOpen.count(hEngine) == 0) return nullptr;
  }
  for (int i = 0; i < kCodecCount; ++i) {
    if (std::strcmp(kCodecs[i].szName, szAlgName) != 0 || !IsType(kCodecs[i].szType, szTypeName))
      continue;
    if (pIsLocal) *pIsLocal = 1;
    if (pIdmaFxns) *pIdmaFxns = 0;
    if (pIresFxns) *pIresFxns = 0;
    if (pGroupId) *pGroupId = 0;
    if (pMemType) *pMemType = 0;
    return &kFxns[i];
  }
  return nullptr;
}

int Engine_getLastError(Engine_Handle hEngine) { return hEngine ? hEngine->iLastError.load() : Engine_EINVAL; }

void Engine_setLastError(Engine_Handle hEngine, int iError) {
  if (hEngine) hEngine->iLastError.store(iError);
}

bool Engine_hasCodec(Engine_Handle hEngine, const char* szName, const char* szTypeName, const void* pParams) {
  if (!hEngine || !szName || !pParams) {
    Engine_setLastError(hEngine, Engine_EINVAL);
    return false;
  }
  // A null szTypeName is not caught above; the lookup refuses it and it is reported as
  // Engine_ENOTFOUND. Success leaves an earlier error recorded.
  if (!Engine_getFxns(hEngine, szName, szTypeName, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    Engine_setLastError(hEngine, Engine_ENOTFOUND);
    return false;
  }
  return true;
}

int CountOpenEngines() {
  SEngineRegistry& reg = Engines();
  CMutexProtection lock(reg.mutex);
  return static_cast<int>(reg.setOpen.size());
}

// ---- buffers ---------------------------------------------------------------

const Buffer_Attrs Buffer_Attrs_DEFAULT = {Buffer_Memory_CONTIGUOUS, -1, false, 0, 1, Buffer_Type_BASIC, false};
const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT = {
    {Buffer_Memory_CONTIGUOUS, -1, false, 0, 1, Buffer_Type_GRAPHICS, false}, ColorSpace_NOTSET, {0, 0, 0, 0, 0}};

struct SBuffer {
  Buffer_Type eType = Buffer_Type_BASIC;
  bool bReference = false;
  // Null for a reference buffer. Buffer_delete frees by this pointer, not by pUser, so memory lent
  // to a reference buffer stays with its lender.
  int8_t* pOwned = nullptr;  // contiguous block of its own
  // The ceiling for Buffer_setSize, kept apart from iSize so a shrunk buffer can grow back: one
  // made with 4096 bytes may be set to 1000 and then to 4096 again, but not to 4097.
  int32_t iOwnedSize = 0;
  int8_t* pUser = nullptr;
  int32_t iSize = 0;
  int32_t iBytesUsed = 0;
  void* pId = nullptr;
  ColorSpace_Type eColorSpace = ColorSpace_NOTSET;
  BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
};

namespace {

// Graphics attributes begin with the basic ones (standard layout), so the
// basic record of a graphics type is the first member of its graphics record.
const BufferGfx_Attrs* AsGraphics(const Buffer_Attrs* pAttrs) {
  // The type field alone decides the cast, so a caller that sets Buffer_Type_GRAPHICS must pass
  // the first member of a real BufferGfx_Attrs; otherwise colour space and dimensions are read
  // past the end of the record.
  if (!pAttrs || pAttrs->type != Buffer_Type_GRAPHICS) return nullptr;
  return reinterpret_cast<const BufferGfx_Attrs*>(pAttrs);
}

}  // namespace

Buffer_Handle Buffer_create(int32_t iSize, const Buffer_Attrs* pAttrs) {
  if (iSize < 1) return nullptr;
  if (!pAttrs) pAttrs = &Buffer_Attrs_DEFAULT;
  SBuffer* pBuf = new (std::nothrow) SBuffer;
  if (!pBuf) return nullptr;
  pBuf->eType = pAttrs->type;
  pBuf->bReference = pAttrs->reference;
  pBuf->iSize = iSize;
  // A reference buffer skips this and keeps a null user pointer until Buffer_setUserPtr.
  if (!pAttrs->reference) {
    SContiguousBlock block;
    if (!AllocateContiguous(static_cast<uint32_t>(iSize), &block)) {
      delete pBuf;
      return nullptr;
    }
    pBuf->pOwned = reinterpret_cast<int8_t*>(block.pVirtual);
    pBuf->iOwnedSize = iSize;
    pBuf->pUser = pBuf->pOwned;
  }
  if (const BufferGfx_Attrs* pGfx = AsGraphics(pAttrs)) {
    pBuf->eColorSpace = pGfx->colorSpace;
    pBuf->dim = pGfx->dim;
  }
  return pBuf;
}

void Buffer_delete(Buffer_Handle hBuf) {
  if (!hBuf) return;
  if (hBuf->pOwned) FreeContiguous(hBuf->pOwned);
  delete hBuf;
}

int8_t* Buffer_getUserPtr(Buffer_Handle hBuf) { return hBuf ? hBuf->pUser : nullptr; }

int Buffer_setUserPtr(Buffer_Handle hBuf, int8_t* pPtr) {
  if (!hBuf || !hBuf->bReference) return -1;
  hBuf->pUser = pPtr;
  return 0;
}

int32_t Buffer_getSize(Buffer_Handle hBuf) { return hBuf ? hBuf->iSize : 0; }

int Buffer_setSize(Buffer_Handle hBuf, int32_t iSize) {
  if (!hBuf || iSize < 0) return -1;
  // For a reference buffer the extent of the memory behind it is not known here, so whatever size
  // the caller gives is taken, down to 0.
  if (!hBuf->bReference && iSize > hBuf->iOwnedSize) return -1;
  hBuf->iSize = iSize;
  return 0;
}

int32_t Buffer_getNumBytesUsed(Buffer_Handle hBuf) { return hBuf ? hBuf->iBytesUsed : 0; }

void Buffer_setNumBytesUsed(Buffer_Handle hBuf, int32_t iBytes) {
  if (hBuf) hBuf->iBytesUsed = iBytes;
}

uint32_t Buffer_getPhysicalPtr(Buffer_Handle hBuf) {
  if (!hBuf || !hBuf->pUser) return 0;
  return VirtualToPhysical(hBuf->pUser);
}

Buffer_Type Buffer_getType(Buffer_Handle hBuf) { return hBuf ? hBuf->eType : Buffer_Type_BASIC; }

void _Buffer_setId(Buffer_Handle hBuf, void* pId) {
  if (hBuf) hBuf->pId = pId;
}

void* Buffer_getId(Buffer_Handle hBuf) { return hBuf ? hBuf->pId : nullptr; }

Buffer_Attrs* BufferGfx_getBufferAttrs(BufferGfx_Attrs* pGfxAttrs) {
  if (!pGfxAttrs || pGfxAttrs->bAttrs.type != Buffer_Type_GRAPHICS) return nullptr;
  return &pGfxAttrs->bAttrs;
}

int32_t BufferGfx_calcLineLength(int32_t iWidth, ColorSpace_Type eColorSpace) {
  if (iWidth < 0) return -1;
  switch (eColorSpace) {
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_YUV422PSEMI:
    case ColorSpace_YUV420P:
      return iWidth;
    case ColorSpace_UYVY:
    case ColorSpace_YUYV:
      return iWidth * 2;
    default:
      return -1;
  }
}

int BufferGfx_getDimensions(Buffer_Handle hBuf, BufferGfx_Dimensions* pDim) {
  if (!hBuf || !pDim) return -1;
  *pDim = hBuf->dim;
  return 0;
}

int BufferGfx_setDimensions(Buffer_Handle hBuf, const BufferGfx_Dimensions* pDim) {
  if (!hBuf || !pDim) return -1;
  hBuf->dim = *pDim;
  return 0;
}

ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle hBuf) {
  return hBuf ? hBuf->eColorSpace : ColorSpace_NOTSET;
}

void BufferGfx_setColorSpace(Buffer_Handle hBuf, ColorSpace_Type eColorSpace) {
  if (hBuf) hBuf->eColorSpace = eColorSpace;
}

int BufferGfx_setAttrs(Buffer_Handle hBuf, const Buffer_Attrs* pAttrs) {
  const BufferGfx_Attrs* pGfx = AsGraphics(pAttrs);
  if (!hBuf || !pGfx) return -1;
  // Also turns a basic buffer into a graphics one. Memory, size and reference state stay as they
  // are, and refused attributes have changed nothing.
  hBuf->eType = Buffer_Type_GRAPHICS;
  hBuf->eColorSpace = pGfx->colorSpace;
  hBuf->dim = pGfx->dim;
  return 0;
}

// ---- buffer tables ---------------------------------------------------------

struct SBufTab {
  // The table owns these buffers; a handle from BufTab_getBuf must not be passed to Buffer_delete,
  // or BufTab_delete would free it a second time.
  std::vector<Buffer_Handle> vecBuffers;
};

BufTab_Handle BufTab_create(int iCount, int32_t iSize, const Buffer_Attrs* pAttrs) {
  if (iCount < 1) return nullptr;
  SBufTab* pTab = new (std::nothrow) SBufTab;
  if (!pTab) return nullptr;
  for (int i = 0; i < iCount; ++i) {
    Buffer_Handle hBuf = Buffer_create(iSize, pAttrs);
    if (!hBuf) {
      // BufTab_delete copes with a part-filled table: if the third of four buffers fails, the two
      // already made are freed along with the table.
      BufTab_delete(pTab);
      return nullptr;
    }
    pTab->vecBuffers.push_back(hBuf);
  }
  return pTab;
}

void BufTab_delete(BufTab_Handle hBufTab) {
  if (!hBufTab) return;
  for (Buffer_Handle hBuf : hBufTab->vecBuffers) Buffer_delete(hBuf);
  delete hBufTab;
}

Buffer_Handle BufTab_getBuf(BufTab_Handle hBufTab, int iIndex) {
  if (!hBufTab || iIndex < 0 || iIndex >= static_cast<int>(hBufTab->vecBuffers.size())) return nullptr;
  return hBufTab->vecBuffers[static_cast<size_t>(iIndex)];
}

int BufTab_getNumBufs(BufTab_Handle hBufTab) {
  return hBufTab ? static_cast<int>(hBufTab->vecBuffers.size()) : 0;
}

}  // namespace plat
