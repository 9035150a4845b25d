// Feeds arbitrary bytes as the urlencoded body of "/set_acc_params": any
// body gives the form's three fields, and only an axis and threshold the
// page offers would be armed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sensors/motion/AccelerometerControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 16) return 0;
  const SAccelerometerForm form = SAccelerometerForm::Parse(pData, static_cast<int>(nSize));
  const SAccelerometerUserParameters params(form.m_iAxis, form.m_iThreshold);
  if (params.IsArmable() && (form.m_iAxis > 2 || form.m_iThreshold > 128)) abort();
  return 0;
}
