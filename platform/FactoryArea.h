// The flash's factory one-time-programmable area, where the board keeps its
// hardware identifier. On the board it is the MTD character device
// "/dev/mtd0" switched to its factory OTP part; where that node is missing
// under the unit root, a file under the root stands in for it, filled once
// with a random identifier valid in every layout the readers accept and then
// kept, so the unit keeps one identity across restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// One read session of the factory area: Open, any number of ReadAt, Close.
class IFactoryArea {
 public:
  enum EOpenResult : int {
    FAO_OK = 0,
    FAO_OPEN_FAILED = 1,    // the device (or its stand-in file) could not be opened
    FAO_SELECT_FAILED = 2,  // it opened but refused to switch to the factory area
  };

  virtual ~IFactoryArea() = default;

  // The path named in messages (the mapped device path or the stand-in file).
  virtual std::string GetPath() const = 0;
  // Opens read-only and selects the factory area; on failure iError is the
  // errno of the failing step and nothing stays open.
  [[nodiscard]] virtual EOpenResult Open(int& iError) = 0;
  // Reads up to iSize bytes at llOffset of the area: the count read (less
  // than iSize at the area's end), or -1 with iError set.
  [[nodiscard]] virtual int ReadAt(int64_t llOffset, void* pBuffer, int iSize, int& iError) = 0;
  // Closes; harmless when not open.
  virtual void Close() = 0;
};

namespace plat {

// The board's device node, before mapping onto the unit root.
extern const char* const FACTORY_AREA_DEVICE;     // "/dev/mtd0"
// The stand-in file, before mapping onto the unit root.
extern const char* const FACTORY_AREA_STAND_IN;  // "/etc/velmarix/platform/FactoryArea.otp"
// Size of the stand-in: the identifier blocks end at byte 749.
constexpr int FACTORY_AREA_STAND_IN_SIZE = 1024;

// The MTD device at sPath, read through its factory OTP part.
std::unique_ptr<IFactoryArea> CreateMtdFactoryArea(const std::string& sPath);
// A plain file read as the factory area (the stand-in).
std::unique_ptr<IFactoryArea> CreateFileFactoryArea(const std::string& sPath);

// Makes the stand-in at sPath (and its folders) unless a file is there:
// 16 bytes from the kernel's generator laid out as an identifier valid for
// every hardware version. An existing file is never touched, whatever it
// holds. Two processes racing here end with the same file. False when no
// file exists at sPath afterwards.
bool MakeFactoryAreaStandIn(const std::string& sPath);

// The factory area of this unit: the MTD device when the mapped
// FACTORY_AREA_DEVICE is a character device, else the stand-in under the
// root, made on first use.
std::unique_ptr<IFactoryArea> OpenUnitFactoryArea();

}  // namespace plat
