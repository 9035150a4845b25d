// CLossLessPacketsMap: the packets of a loss-less stream by serial number,
// in ascending order: the data packets written and not yet acknowledged
// (output), or those received from the next expected serial on (input).
//
// The entries live in one array sized for n + 1 entries when the map is
// made, kept sorted by serial, so inserting and removing never allocate.
// Besides the packet each entry keeps what the stream tracks of it: the
// times it was handed to the sender, when it last was, and when it was
// written. The map has no lock of its own: the stream's output or input
// mutex guards it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"

struct SLossLessPacketEntry {
  uint32_t m_uSerial = 0;
  SBinaryPacketFields* m_pPacket = nullptr;
  int m_iSendCount = 0;            // times handed to the sender
  long long m_llLastSendTime = 0;  // raw nanoseconds
  long long m_llCreationTime = 0;  // raw nanoseconds
};

class CLossLessPacketsMap {
 public:
  // Room for iCapacity entries (at least 1).
  explicit CLossLessPacketsMap(int iCapacity);
  // Clears the map (its packets disposed of as Remove says).
  ~CLossLessPacketsMap();
  CLossLessPacketsMap(const CLossLessPacketsMap&) = delete;
  CLossLessPacketsMap& operator=(const CLossLessPacketsMap&) = delete;

  // False when memory for the entries could not be had.
  bool IsValid() const { return m_vEntries.capacity() >= static_cast<size_t>(m_iCapacity); }
  int GetCapacity() const { return m_iCapacity; }
  int GetSize() const { return static_cast<int>(m_vEntries.size()); }
  bool IsEmpty() const { return m_vEntries.empty(); }

  // Adds the entry under its serial; false when the serial is present (the
  // entry there stays) or the map is full.
  bool Insert(const SLossLessPacketEntry& entry);
  // The index of the serial, or -1.
  int Find(uint32_t uSerial) const;
  // Entries in ascending serial order; the reference is valid until the map
  // changes.
  SLossLessPacketEntry& At(int iIndex) { return m_vEntries[static_cast<size_t>(iIndex)]; }
  const SLossLessPacketEntry& At(int iIndex) const { return m_vEntries[static_cast<size_t>(iIndex)]; }
  // Removes the entry at the index and disposes of its packet: one still in
  // the sender's hands ("Send Res.") becomes "Send Once" so that its
  // completion gives it back, one held here ("Reserved") goes back to the
  // pool at once; one a writer still hands out ("Lock") becomes "Send Once"
  // for the writer to send and let go.
  void Remove(int iIndex);
  // Removes every entry the same way.
  void Clear();
  // One log message per entry, when the logger takes the severity.
  void Log(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity, const wchar_t* wszTitle) const;

 private:
  int m_iCapacity;
  std::vector<SLossLessPacketEntry> m_vEntries;
};
