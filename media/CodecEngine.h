// The opened codec engine and the lookup of a codec's algorithm in it, used
// only to learn how much contiguous memory the codec will ask for, so the
// board can size its codec memory before any codec is created.
#pragma once

#include <cstdint>
#include <vector>

#include "core/FunctionState.h"
#include "platform/CodecKit.h"

// The engine "encode", opened for the object's life; the handle is null when
// opening failed (every codec user then fails its own creation). The board's
// capture device makes one and shares it; it serialises codec creation.
class CCodecEngine {
 public:
  CCodecEngine();
  ~CCodecEngine();
  CCodecEngine(const CCodecEngine&) = delete;
  CCodecEngine& operator=(const CCodecEngine&) = delete;

  plat::Engine_Handle GetHandle() const { return m_hEngine; }

 private:
  plat::Engine_Handle m_hEngine = nullptr;
};

// One codec's algorithm as found in an engine: nothing is created or freed.
class CCodecAlgorithm {
 public:
  // Looks the algorithm up by name and interface type; true when a function
  // table came back (the object is initialised from then on).
  bool Init(const CCodecEngine& engine, const char* szAlgName, const char* szTypeName);
  bool IsInitialized() const { return m_bInitialized; }

  // Adds the size of every memory record the algorithm asks for with these
  // creation parameters to the map, iCount times (TMap::AddBlock(size,
  // count), as the board's memory requirements map has it). False when not
  // initialised or the algorithm gives no records.
  template <typename TMap>
  bool AddToMap(const plat::IALG_Params* pParams, TMap& map, int32_t iCount) const {
    FUNC_STATE_ENTRY("CA::ATM");
    std::vector<plat::IALG_MemRec> vecRecords;
    if (!GetMemoryRecords(pParams, &vecRecords, nullptr)) return false;
    for (const plat::IALG_MemRec& rec : vecRecords) map.AddBlock(static_cast<int32_t>(rec.size), iCount);
    return true;
  }

  // The same queries written as text: one "N. size=S align=A" line per
  // record, or the reason there are none; stops at the first line that does
  // not fit (with its terminating zero). Returns the characters written.
  int ReportAllocationRequirements(const plat::IALG_Params* pParams, char* szBuffer, int iSize) const;

  // The records the algorithm asks for. False when not initialised or a
  // count is below 1; *piStage (when given) then tells which: 0 not
  // initialised, 1 record count, 2 records filled, with *piBadCount the
  // offending count.
  bool GetMemoryRecords(const plat::IALG_Params* pParams, std::vector<plat::IALG_MemRec>* pRecords,
                        int* piStage, int* piBadCount = nullptr) const;

 private:
  const plat::IALG_Fxns* m_pFxns = nullptr;
  // Further results of the lookup, kept but not read.
  uint16_t m_wIsLocal = 1;
  uint32_t m_dwIdmaFxns = 0;
  uint32_t m_dwIresFxns = 0;
  int32_t m_iGroupId = 0;
  int32_t m_iMemType = -1;
  bool m_bInitialized = false;
};
