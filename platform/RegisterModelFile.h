// The state file behind a register model (GPIO, converter): four
// little-endian header words (an 8-byte magic, the format version, a count
// the model is built for) and the model's words after them. Opening it
// makes the folder and the file, and writes a fresh model over anything that
// is not one of this format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

constexpr int kRegisterModelHeaderWords = 4;

struct SRegisterModelFormat {
  const char* pMagic;  // 8 bytes
  uint32_t dwVersion;
  uint32_t dwCount;
  size_t uWords;  // the whole file, header included
};

// Makes the folder the file at sPath lies in (an existing one is fine).
void MakeParentFolder(const std::string& sPath);

// Opens the model at sPath read-write, creating it; when it is not a model
// of this format (wrong header or shorter than uWords), writes the header
// and vecFreshBody (the words after the header, in host order, uWords - 4 of
// them). The descriptor, or -1 after logging "Failed to open the <szWhat>
// model <path>: <errno> <text>".
int OpenRegisterModelFile(const std::string& sPath, const SRegisterModelFormat& format, const char* szWhat,
                          const std::vector<uint32_t>& vecFreshBody);

}  // namespace plat
