// What the calling thread's installed type lists came from, for a caller
// that installed them and wants to know, later on the same thread, whether
// they are still its own.
#pragma once

#include <cstdint>

namespace morvalen_pgserver {

// How many installations (or forgettings) of type lists the calling thread
// has made, while the last one left its lists marked for reuse; 0 when it
// did not (it was bound to a user transaction, or the lists were
// forgotten). An unchanged nonzero count means the lists, zone and names in
// place are still those of that installation.
uint64_t marked_type_installs();

}  // namespace morvalen_pgserver
