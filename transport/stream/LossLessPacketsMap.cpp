// The packets of a loss-less stream by serial; see the header.
#include "transport/stream/LossLessPacketsMap.h"

CLossLessPacketsMap::CLossLessPacketsMap(int iCapacity) : m_iCapacity(iCapacity < 1 ? 1 : iCapacity) {}
CLossLessPacketsMap::~CLossLessPacketsMap() = default;
bool CLossLessPacketsMap::Insert(const SLossLessPacketEntry&) { return false; }
int CLossLessPacketsMap::Find(uint32_t) const { return -1; }
void CLossLessPacketsMap::Remove(int) {}
void CLossLessPacketsMap::Clear() {}
void CLossLessPacketsMap::Log(IXMLLogger*, IBaseLogger::Severity, const wchar_t*) const {}
