// The interface of a thread-safe fifo of values (frame entries, buffer
// handles, encoded-data items). Put never waits; Get waits for an item and
// returns false once the fifo is closed.
#pragma once

#include "core/Sticky.h"

template <typename T>
class IFifo : public virtual ISticky {
 public:
  // 0 when stored, -1 when the fifo is full (nothing stored).
  virtual int Put(const T& item) = 0;
  // The next item; false when the fifo closed (or the source stopped).
  virtual bool Get(T* pItem) = 0;
};
