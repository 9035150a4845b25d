// The parts of a "multipart/form-data" body (a browser's upload form),
// found without copying: each SFormPart points into the parsed buffer and
// is valid only as long as that buffer. A body must begin with its first
// delimiter and end with the closing one; parts read before a failure stay.
#pragma once

#include <string>
#include <vector>

struct SFormPart {
  std::string m_sName;
  std::string m_sFileName;  // empty when the part names no file
  int m_iLength = 0;
  const char* m_pData = nullptr;

  void Reset();
};

class CMultipartFormParser {
 public:
  // Appends the parts of the body split by the boundary; true when the body
  // ended with its closing delimiter (a body of just "--" holds no parts).
  // An empty boundary splits nothing and fails.
  [[nodiscard]] bool FromBuffer(const char* pBody, int iLength, const std::string& sBoundary);
  // The first part with exactly that name, or null.
  const SFormPart* FindPartByName(const std::string& sName) const;
  const std::vector<SFormPart>& GetParts() const { return m_vParts; }

 private:
  std::vector<SFormPart> m_vParts;
};
