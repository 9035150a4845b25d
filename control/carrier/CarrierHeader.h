// The 12-byte carrier header of the binary control protocol: command code,
// parameter and data length, each an unsigned 32-bit little-endian word,
// followed by the data. The same header serves both directions on the
// device application's named pipes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace control {

constexpr std::size_t kCarrierHeaderSize = 12;

// The header as numbers; the wire form is written and read only through
// EncodeCarrierHeader and DecodeCarrierHeader.
struct SUSBCB {
  uint32_t m_uiCommand = 0;
  uint32_t m_uiParameter = 0;
  uint32_t m_uiLength = 0;
};

// The command codes the diagnostic console sends and reads.
enum ECarrierCommand : uint32_t {
  CarrierRequestLogs = 67,        // 'C', to the unit
  CarrierLogText = 68,            // 'D', from the unit; parameter: wrap offset
  CarrierRequestParameters = 71,  // 'G', to the unit
  CarrierParameters = 72,         // 'H', from the unit; configuration XML
  CarrierRequestDiagnostic = 100, // 'd', to the unit; zero-based index
  CarrierDiagnosticText = 101,    // 'e', from the unit
};

// Writes the header's 12 bytes to pBytes.
void EncodeCarrierHeader(const SUSBCB& header, unsigned char* pBytes);
// Reads a header from 12 bytes at pBytes.
SUSBCB DecodeCarrierHeader(const unsigned char* pBytes);

}  // namespace control
