// The codec engine's trace module: the configuration's classes per mask
// name, and the print function the program bound.
#include "platform/CodecTrace.h"

#include <cstdint>
#include <map>

#include "core/Locks.h"

namespace codectrace {
namespace {

struct SState {
  CMutualExclusion mtx;
  PrintFunction pfnPrint GUARDED_BY(mtx) = nullptr;
  AllocateFunction pfnAllocate GUARDED_BY(mtx) = nullptr;
  FreeFunction pfnFree GUARDED_BY(mtx) = nullptr;
  bool bInitialized GUARDED_BY(mtx) = false;
  std::map<std::string, uint8_t> mapConfiguration GUARDED_BY(mtx);  // "*": every mask
};

SState& State() {
  static SState s_state;
  return s_state;
}

// The classes of a digits text, bit n for each digit n of 0..7.
uint8_t ClassesOf(const std::string& sDigits) {
  // For example "013" sets bits 0, 1 and 3, the value 0x0B; a repeated digit changes nothing.
  uint8_t u = 0;
  for (const char c : sDigits)
    if (c >= '0' && c <= '7') u = static_cast<uint8_t>(u | (1u << (c - '0')));
  return u;
}

uint8_t ClassesFor_Unprotected(SState& state, const std::string& sName) REQUIRES(state.mtx) {
  // A named item replaces "*" rather than adding to it: under "*=01;codec=2" the mask codec has
  // class 2 alone, and "codec=" switches it off altogether.
  const auto itNamed = state.mapConfiguration.find(sName);
  if (itNamed != state.mapConfiguration.end()) return itNamed->second;
  const auto itAll = state.mapConfiguration.find("*");
  return itAll != state.mapConfiguration.end() ? itAll->second : 0;
}

}  // namespace

void SetPrintFunction(PrintFunction pfnPrint) {
  SState& state = State();
  CMutexProtection lock(state.mtx);
  state.pfnPrint = pfnPrint;
}

void SetAllocationHooks(AllocateFunction pfnAllocate, FreeFunction pfnFree) {
  SState& state = State();
  CMutexProtection lock(state.mtx);
  state.pfnAllocate = pfnAllocate;
  state.pfnFree = pfnFree;
}

AllocateFunction GetAllocateFunction() {
  SState& state = State();
  CMutexProtection lock(state.mtx);
  return state.pfnAllocate;
}

FreeFunction GetFreeFunction() {
  SState& state = State();
  CMutexProtection lock(state.mtx);
  return state.pfnFree;
}

void CreateMask(SMask& mask, const char* szName) { mask.sName = szName ? szName : ""; }

void SetConfiguration(const char* szConfiguration) {
  // Parsed into a local map with the lock free, then swapped in, so readers meet either the old
  // configuration or the whole new one. The old items are destroyed after the lock is released,
  // since mapItems is declared before it.
  std::map<std::string, uint8_t> mapItems;
  const std::string sText = szConfiguration ? szConfiguration : "";
  size_t nStart = 0;
  while (nStart < sText.size()) {
    size_t nEnd = sText.find(';', nStart);
    if (nEnd == std::string::npos) nEnd = sText.size();
    const std::string sItem = sText.substr(nStart, nEnd - nStart);
    const size_t nEqual = sItem.find('=');
    // Items without '=' or with nothing before it are dropped. The name is taken as it stands,
    // spaces included, and must equal the mask's name exactly.
    if (nEqual != std::string::npos && nEqual > 0) mapItems[sItem.substr(0, nEqual)] = ClassesOf(sItem.substr(nEqual + 1));
    nStart = nEnd + 1;
  }
  SState& state = State();
  CMutexProtection lock(state.mtx);
  state.mapConfiguration.swap(mapItems);
}

bool IsClassOn(const SMask& mask, int iClass) {
  // Checked before the shift below, which a negative count would make undefined.
  if (iClass < 0 || iClass > 7) return false;
  SState& state = State();
  CMutexProtection lock(state.mtx);
  return state.bInitialized && (ClassesFor_Unprotected(state, mask.sName) & (1u << iClass)) != 0;
}

void Print(const SMask& mask, int iClass, const char* szText) {
  // IsClassOn takes and releases the lock itself, so it runs before the lock is taken below.
  if (!szText || !IsClassOn(mask, iClass)) return;
  PrintFunction pfnPrint = nullptr;
  {
    SState& state = State();
    CMutexProtection lock(state.mtx);
    // Copied so the call can be made with the lock released. After a rebind in between, the old
    // function is still called, so it must remain callable.
    pfnPrint = state.pfnPrint;
  }
  // The text goes in as an argument, not as the format, so a percent sign in it prints as it is.
  if (pfnPrint) (void)pfnPrint("%s", szText);
}

void Reset() {
  SState& state = State();
  CMutexProtection lock(state.mtx);
  state.pfnPrint = nullptr;
  state.pfnAllocate = nullptr;
  state.pfnFree = nullptr;
  state.bInitialized = false;
  state.mapConfiguration.clear();
}

void Start() {
  SState& state = State();
  CMutexProtection lock(state.mtx);
  // Independent of the bindings: when this runs before a print function is set, Print stays silent
  // until one is bound.
  state.bInitialized = true;
}

}  // namespace codectrace

void GT_init() { codectrace::Start(); }
