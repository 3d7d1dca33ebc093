#include "sim/replay.h"

namespace kelvra_sim {

// Out of line, in a file of its own: the class's vtable and type info are
// made once, here, whatever a unit that throws or catches it is built with
// (orvane-host's option code has no RTTI on the gateway), and the readers'
// fuzz targets, which parse --map without the replay itself, link this file
// alone.
ReplayUsageError::~ReplayUsageError() = default;

}  // namespace kelvra_sim
