// A unit root of its own for one test: a fresh temporary folder becomes the
// process's unit root for the life of the object, as if the unit started on
// a new machine; the root found before is put back after.
#pragma once

#include <string>

#include "core/UnitPaths.h"
#include "support/temp_root.h"

namespace vrxtest {

class CFreshUnitRoot {
 public:
  CFreshUnitRoot() : m_sPrevious(mu::GetUnitRoot()) { mu::SetUnitRoot(m_Dir.Path()); }
  ~CFreshUnitRoot() { mu::SetUnitRoot(m_sPrevious.empty() ? "/" : m_sPrevious); }
  CFreshUnitRoot(const CFreshUnitRoot&) = delete;
  CFreshUnitRoot& operator=(const CFreshUnitRoot&) = delete;

  const std::string& Path() const { return m_Dir.Path(); }

 private:
  const std::string m_sPrevious;
  TempDir m_Dir;
};

}  // namespace vrxtest
