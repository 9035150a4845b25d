// The layers this unit does not have yet, in one place. Where start-up
// would wire an object of a layer that is not in the tree, it leaves the
// named null object of this table in its place (an interface the device
// reaches with nothing behind it, or a step that does nothing), and says so
// once at start. Each layer that lands takes its row out and wires the real
// object; the README's list of what the unit does not do names the same
// rows.
#pragma once

#include <cstddef>

struct SAbsentLayer {
  const char* szNullObject;  // the stand-in's name
  const char* szLayer;       // the layer that will bring the real one
  const char* szEffect;      // what the unit does without it
};

// The rows, in start-up order; the count in iCount.
const SAbsentLayer* GetAbsentLayers(size_t& nCount);

// Logs every row once per process ("Not in this unit: ..."), however often
// the application starts; the number of rows logged by this call.
size_t LogAbsentLayersOnce();
