// CProcessLineSplitter: cuts a tracked program's output into lines as it
// arrives in pieces. A line ends at CR, LF or CR LF; empty lines are
// skipped; a line longer than the limit is handed on in pieces of the limit,
// so nothing the program wrote is lost.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

class CProcessLineSplitter {
 public:
  // Receives one line (no terminator, 1 to the limit bytes, not
  // zero-terminated).
  using FLine = std::function<void(const char* pText, int iLength)>;

  explicit CProcessLineSplitter(int iMaxLine) : m_iMaxLine(iMaxLine > 0 ? iMaxLine : 1) {}

  // Hands on every line that the bytes complete; the rest is kept.
  void Feed(const char* pData, size_t uSize, const FLine& fnLine);
  // Hands on what is left without a terminator (at the end of the output).
  void Flush(const FLine& fnLine);

 private:
  const int m_iMaxLine;
  std::string m_sLine;
};
