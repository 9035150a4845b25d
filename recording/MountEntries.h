// The kernel's mount table ("/proc/mounts" under the unit root) as the
// storage pages read it: one SMountEntry per line, in file order.
#pragma once

#include <string>
#include <vector>

// One line of the mount table. Device and mount point have the kernel's
// octal escapes ("\040" for a blank) undone.
struct SMountEntry {
  std::string m_sDevice;
  std::string m_sMountPoint;
  std::string m_sFileSystemType;
  bool m_bReadOnly = false;
};

class CMountEntriesVector {
 public:
  // The largest mount table read; the rest of a longer one is ignored.
  static constexpr int MAX_TABLE_SIZE = 1024 * 1024;

  // Reads the unit's mount table to its end; an unreadable table leaves the
  // list empty ("Failed to open /proc/mounts: %d %s" is logged).
  void FromFile();
  // Replaces the entries by those of the text: a line holds at least four
  // blanks (device, mount point, type, options, ...); shorter lines are
  // skipped. Read-only when the options' second character is 'o' ("ro").
  void FromText(const char* pText, int iLength);
  // The first entry whose device is the named device: a leading "/dev/" (or
  // the unit's device folder) is taken off both the name and each entry's
  // device before they are compared. Null when none is.
  const SMountEntry* FindByDevice(const std::string& sDevice) const;

  const std::vector<SMountEntry>& Entries() const { return m_vEntries; }

 private:
  std::vector<SMountEntry> m_vEntries;
};
