// The null objects start-up puts where a layer is not in the tree.
#include "app/AbsentLayers.h"

#include <atomic>

#include "core/TextLogger.h"

namespace {

const SAbsentLayer kAbsentLayers[] = {
    {"CNoFileDownloadsConfiguration", "media distribution", "the administration's file-downloads value reaches no download agent"},
};

std::atomic<bool> g_bLogged{false};

}  // namespace

const SAbsentLayer* GetAbsentLayers(size_t& nCount) {
  // The count follows from the array itself, so adding or removing a row needs no other edit. The
  // rows are static; callers must not free them.
  nCount = sizeof(kAbsentLayers) / sizeof(kAbsentLayers[0]);
  return kAbsentLayers;
}

size_t LogAbsentLayersOnce() {
  // The exchange reads and sets the flag in one atomic step, so of several threads calling
  // together only one logs.
  if (g_bLogged.exchange(true)) return 0;
  size_t nCount = 0;
  const SAbsentLayer* pRows = GetAbsentLayers(nCount);
  for (size_t i = 0; i < nCount; ++i)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Not in this unit: %s (%s layer): %s",
                    pRows[i].szNullObject, pRows[i].szLayer, pRows[i].szEffect);
  return nCount;
}
