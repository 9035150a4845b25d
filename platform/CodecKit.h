// The codec kit the media code is written against: the codec engine (opened
// by name, asked for an algorithm's function table), the algorithm's memory
// interface, and buffers and buffer tables of contiguous memory. On this
// machine it is our own: engines are registry entries, each codec's memory
// needs come from its own table, and buffer memory comes from the contiguous
// registry (ContiguousMemory.h), so the copy device can reach it by physical
// address. The engine and memory registries are thread-safe; a single buffer
// or table is used by one thread at a time, as on the board.
#pragma once

#include <cstdint>

namespace plat {

// ---- codec engine ----------------------------------------------------------

struct SEngine;
typedef SEngine* Engine_Handle;

enum { Engine_EOK = 0, Engine_ENOTFOUND = 1, Engine_EINVAL = 2, Engine_ENOMEM = 3, Engine_ECODECCREATE = 4 };

// Opens the engine of that name ("encode" is the one the unit configures);
// null with *pError (when given) set when there is no such engine. Attributes
// are not used and may be null.
Engine_Handle Engine_open(const char* szName, const void* pAttributes, int* pError);
// Closes an engine from Engine_open; null is ignored.
void Engine_close(Engine_Handle hEngine);
// The error of the engine's last failed codec creation (Engine_EOK when
// none failed); codecs record it with Engine_setLastError.
int Engine_getLastError(Engine_Handle hEngine);
void Engine_setLastError(Engine_Handle hEngine, int iError);
// The first check of every codec's creation: true when the engine, the
// name and the creation parameters are given and the open engine has a
// codec of that name and interface type; otherwise the engine's last error
// becomes Engine_EINVAL or Engine_ENOTFOUND and the answer is false.
bool Engine_hasCodec(Engine_Handle hEngine, const char* szName, const char* szTypeName, const void* pParams);

// ---- algorithm memory interface -------------------------------------------

// One memory record an algorithm asks for: size, alignment, memory space,
// attributes and the base it would be given.
struct IALG_MemRec {
  uint32_t size;
  int32_t alignment;
  int32_t space;
  int32_t attrs;
  void* base;
};

// The creation parameters every codec's parameters start with. Sizes of zero
// mean the codec's own defaults.
struct IALG_Params {
  int32_t size;
  int32_t maxWidth;
  int32_t maxHeight;
};

// How many records an algorithm without algNumAlloc needs at most.
constexpr int kIalgDefaultMemRecs = 4;

// An algorithm's function table (only the memory queries are offered here).
struct IALG_Fxns {
  const char* implementationId;
  // The number of memory records; null when the algorithm needs at most
  // kIalgDefaultMemRecs.
  int (*algNumAlloc)();
  // Fills the records (as many as algNumAlloc said, or up to
  // kIalgDefaultMemRecs) and returns how many it filled, or a negative error.
  int (*algAlloc)(const IALG_Params* pParams, const IALG_Fxns** ppParentFxns, IALG_MemRec* pMemTab);
};

// The function table of the algorithm of that name and interface type
// ("h264enc" "IVIDENC1", "jpegenc" "IIMGENC1", "h264dec" "IVIDDEC2",
// "aacenc" "IAUDENC1", "aacdec" "IAUDDEC1") in an open engine; null when the
// engine is not open or has no such algorithm. The further values are the
// lookup's own (local flag, DMA and resource tables, group, memory type) and
// are filled whenever a table is found; any of them may be null.
const IALG_Fxns* Engine_getFxns(Engine_Handle hEngine, const char* szAlgName, const char* szTypeName,
                                uint16_t* pIsLocal, uint32_t* pIdmaFxns, uint32_t* pIresFxns,
                                int32_t* pGroupId, int32_t* pMemType);

// ---- buffers ---------------------------------------------------------------

enum Buffer_Type { Buffer_Type_BASIC = 0, Buffer_Type_GRAPHICS = 1 };
enum Buffer_MemType { Buffer_Memory_CONTIGUOUS = 0 };

enum ColorSpace_Type {
  ColorSpace_NOTSET = -1,
  ColorSpace_YUV420PSEMI = 0,  // NV12: luma, then interleaved U and V
  ColorSpace_YUV422PSEMI,      // NV16
  ColorSpace_UYVY,
  ColorSpace_YUYV,
  ColorSpace_YUV420P,  // planar: luma, Cb, Cr
};

struct Buffer_Attrs {
  Buffer_MemType memType;
  int32_t align;  // -1: default alignment
  bool cached;
  int32_t segment;
  uint32_t useMask;
  Buffer_Type type;
  bool reference;  // no memory of its own: the user pointer is set later
};

struct BufferGfx_Dimensions {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t lineLength;
};

// Graphics attributes start with the basic ones, so that a graphics
// buffer's attributes can be passed where basic ones are expected.
struct BufferGfx_Attrs {
  Buffer_Attrs bAttrs;
  ColorSpace_Type colorSpace;
  BufferGfx_Dimensions dim;
};

extern const Buffer_Attrs Buffer_Attrs_DEFAULT;
extern const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT;

struct SBuffer;
typedef SBuffer* Buffer_Handle;

// A buffer of iSize bytes (contiguous memory unless the attributes say it is a
// reference); graphics attributes (type graphics) also give the colour space
// and dimensions. Null for a size below 1 or when memory is spent.
Buffer_Handle Buffer_create(int32_t iSize, const Buffer_Attrs* pAttrs);
// Frees the buffer and its own memory; null is ignored.
void Buffer_delete(Buffer_Handle hBuf);

int8_t* Buffer_getUserPtr(Buffer_Handle hBuf);
// Only for reference buffers: -1 for a buffer with memory of its own.
int Buffer_setUserPtr(Buffer_Handle hBuf, int8_t* pPtr);
int32_t Buffer_getSize(Buffer_Handle hBuf);
// Only for reference buffers, or below the memory the buffer owns; else -1.
int Buffer_setSize(Buffer_Handle hBuf, int32_t iSize);
int32_t Buffer_getNumBytesUsed(Buffer_Handle hBuf);
void Buffer_setNumBytesUsed(Buffer_Handle hBuf, int32_t iBytes);
// The physical address of the user pointer; 0 when it is not contiguous
// memory (a reference buffer pointing elsewhere).
uint32_t Buffer_getPhysicalPtr(Buffer_Handle hBuf);
Buffer_Type Buffer_getType(Buffer_Handle hBuf);
// The owner's identifier (the object that wraps the buffer).
void _Buffer_setId(Buffer_Handle hBuf, void* pId);
void* Buffer_getId(Buffer_Handle hBuf);

// Attributes of a graphics buffer as the basic attributes Buffer_create
// takes; null when the attributes are not of the graphics type.
Buffer_Attrs* BufferGfx_getBufferAttrs(BufferGfx_Attrs* pGfxAttrs);
// Bytes per line of the first plane for a width in that colour space; -1
// for an unknown colour space or a width below 0.
int32_t BufferGfx_calcLineLength(int32_t iWidth, ColorSpace_Type eColorSpace);
// 0 on success; -1 for a null handle or record.
int BufferGfx_getDimensions(Buffer_Handle hBuf, BufferGfx_Dimensions* pDim);
int BufferGfx_setDimensions(Buffer_Handle hBuf, const BufferGfx_Dimensions* pDim);
ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle hBuf);
void BufferGfx_setColorSpace(Buffer_Handle hBuf, ColorSpace_Type eColorSpace);
// Makes the buffer a graphics buffer with the colour space and dimensions of
// attributes made by BufferGfx_getBufferAttrs; -1 when they are not graphics
// attributes.
int BufferGfx_setAttrs(Buffer_Handle hBuf, const Buffer_Attrs* pAttrs);

// ---- buffer tables ---------------------------------------------------------

struct SBufTab;
typedef SBufTab* BufTab_Handle;

// iCount equal buffers of iSize bytes each; null (nothing kept) when any
// buffer cannot be made or the count is below 1.
BufTab_Handle BufTab_create(int iCount, int32_t iSize, const Buffer_Attrs* pAttrs);
// Deletes the table and every buffer in it; null is ignored.
void BufTab_delete(BufTab_Handle hBufTab);
// The buffer at that index; null outside the table.
Buffer_Handle BufTab_getBuf(BufTab_Handle hBufTab, int iIndex);
int BufTab_getNumBufs(BufTab_Handle hBufTab);

// How many engines are open (tests check that nothing is left open).
int CountOpenEngines();

}  // namespace plat
