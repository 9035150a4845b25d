// The codec engine and the algorithm lookup over the codec kit.
#include "media/CodecEngine.h"

#include <cstdarg>
#include <cstdio>

// Opens the engine named "encode" for the lifetime of one object, looks up an algorithm's function
// table in it and asks that algorithm which memory blocks it needs. Init has to succeed before the
// records can be read. The report is built on the same query and turns either the records or the
// stage at which the query failed into text.
CCodecEngine::CCodecEngine() { m_hEngine = plat::Engine_open("encode", nullptr, nullptr); }

CCodecEngine::~CCodecEngine() { plat::Engine_close(m_hEngine); }

bool CCodecAlgorithm::Init(const CCodecEngine& engine, const char* szAlgName, const char* szTypeName) {
  FUNC_STATE_ENTRY("CA::Init");
  m_pFxns = plat::Engine_getFxns(engine.GetHandle(), szAlgName, szTypeName, &m_wIsLocal, &m_dwIdmaFxns,
                                 &m_dwIresFxns, &m_iGroupId, &m_iMemType);
  // The function table alone decides success; the other values the lookup fills in are not
  // checked.
  m_bInitialized = m_pFxns != nullptr;
  return m_bInitialized;
}

// Asks the algorithm for its record count, then lets it fill that many records. The caller's
// vector is cleared first and filled only on success. The stage is written only on failure: 0
// without a function table, 1 for a bad count, 2 for a failed fill; the bad count accompanies
// stages 1 and 2 only. Each output pointer may be null.
bool CCodecAlgorithm::GetMemoryRecords(const plat::IALG_Params* pParams, std::vector<plat::IALG_MemRec>* pRecords,
                                       int* piStage, int* piBadCount) const {
  if (pRecords) pRecords->clear();
  if (!m_bInitialized || !m_pFxns) {
    if (piStage) *piStage = 0;
    return false;
  }
  int iCount = m_pFxns->algNumAlloc ? m_pFxns->algNumAlloc() : plat::kIalgDefaultMemRecs;
  if (iCount < 1) {
    if (piStage) *piStage = 1;
    if (piBadCount) *piBadCount = iCount;
    return false;
  }
  std::vector<plat::IALG_MemRec> vecRecords(static_cast<size_t>(iCount), plat::IALG_MemRec{0, 0, 0, 0, nullptr});
  // Without algAlloc the result is -1, which ends at stage 2 and is reported as "(2): -1".
  int iFilled = m_pFxns->algAlloc ? m_pFxns->algAlloc(pParams, nullptr, vecRecords.data()) : -1;
  if (iFilled < 1) {
    if (piStage) *piStage = 2;
    if (piBadCount) *piBadCount = iFilled;
    return false;
  }
  // An algorithm never reports more records than it was given room for.
  if (iFilled < iCount) vecRecords.resize(static_cast<size_t>(iFilled));
  if (pRecords) pRecords->swap(vecRecords);
  return true;
}

namespace {

// Appends one formatted piece when it fits with its terminating zero.
bool AppendLine(char* szBuffer, int iSize, int* piUsed, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));
bool AppendLine(char* szBuffer, int iSize, int* piUsed, const char* szFormat, ...) {
  int iRoom = iSize - *piUsed;
  if (iRoom <= 0) return false;
  va_list args;
  va_start(args, szFormat);
  int iLength = vsnprintf(szBuffer + *piUsed, static_cast<size_t>(iRoom), szFormat, args);
  va_end(args);
  // vsnprintf returns the full length without the terminating zero, so with room for 10 a piece of
  // 9 characters fits and one of 10 is rejected.
  if (iLength < 0 || iLength >= iRoom) {
    szBuffer[*piUsed] = '\0';  // a piece that does not fit is not kept in part
    return false;
  }
  *piUsed += iLength;
  return true;
}

}  // namespace

// Returns the characters written without the terminating zero; a failed query also yields text, so
// a positive result does not mean success.
int CCodecAlgorithm::ReportAllocationRequirements(const plat::IALG_Params* pParams, char* szBuffer,
                                                  int iSize) const {
  FUNC_STATE_ENTRY("CA::RAR");
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  int iUsed = 0;
  std::vector<plat::IALG_MemRec> vecRecords;
  int iStage = 0;
  int iBadCount = 0;
  if (!GetMemoryRecords(pParams, &vecRecords, &iStage, &iBadCount)) {
    if (iStage == 0)
      AppendLine(szBuffer, iSize, &iUsed, "Codec algorithm not initialized or not found!\r\n");
    else
      AppendLine(szBuffer, iSize, &iUsed, "Invalid number of allocations required (%d): %d\r\n", iStage, iBadCount);
    return iUsed;
  }
  for (size_t i = 0; i < vecRecords.size(); ++i) {
    // Stops at the first line that does not fit, so the list ends with a whole line and no later,
    // shorter record can follow a gap.
    if (!AppendLine(szBuffer, iSize, &iUsed, "%d. size=%d align=%d\r\n", static_cast<int>(i + 1),
                    static_cast<int>(vecRecords[i].size), static_cast<int>(vecRecords[i].alignment)))
      break;
  }
  return iUsed;
}
