// One MTD flash partition as the partition programmer sees it: its
// geometry (what MEMGETINFO reports), positioned reads and writes, and the
// erase of whole erase blocks. On the board it is the MTD character device;
// where the path under the unit root is a plain file, that file is the
// partition's image and "<image>.mtdinfo" beside it gives its geometry
// ("size <bytes>", "erasesize <bytes>" and, optionally, "writesize <bytes>"
// (1 when absent), one a line). The stand-in erases
// by writing 0xFF and never writes past the partition's end.
//
// No lock: one user (the installer's thread) at a time.
#pragma once

#include <mtd/mtd-user.h>

#include <cstdint>
#include <memory>
#include <string>

class IFlashDevice {
 public:
  virtual ~IFlashDevice() = default;

  // The path named in messages (the device or image path as opened).
  virtual std::string GetPath() const = 0;
  // The geometry; 0, or an errno value (ENOTTY: not a flash partition).
  [[nodiscard]] virtual int GetInfo(mtd_info_user& info) = 0;
  // Moves to an absolute position; 0, or an errno value.
  [[nodiscard]] virtual int Seek(int64_t llPosition) = 0;
  // One read (write) at the position, which moves on by the count: the
  // count (short at the end), or -1 with iError set.
  [[nodiscard]] virtual int Read(void* pBuffer, int iSize, int& iError) = 0;
  [[nodiscard]] virtual int Write(const void* pBytes, int iLength, int& iError) = 0;
  // Erases [uStart, uStart + uLength), which must cover whole erase blocks
  // inside the partition; 0, or an errno value.
  [[nodiscard]] virtual int Erase(uint32_t uStart, uint32_t uLength) = 0;
};

namespace plat {

// The geometry file beside an image: sImagePath + ".mtdinfo".
std::string FlashImageInfoPath(const std::string& sImagePath);

// Opens sPath (already mapped onto the unit root) for reading and writing
// with synchronous writes: the MTD device when it is a character device,
// else the image file. Null with iError set when it does not open.
std::unique_ptr<IFlashDevice> OpenFlashDevice(const std::string& sPath, int& iError);

// Makes an erased image of uSize bytes (0xFF) at sPath and its geometry
// file, with the folders above; uSize must be a whole number of erase
// blocks. False when either file could not be written.
bool MakeFlashImage(const std::string& sPath, uint32_t uSize, uint32_t uEraseSize);

}  // namespace plat
