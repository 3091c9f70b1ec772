// What the calling thread's installed type lists came from, for a caller
// that installed them and wants to know, later on the same thread, whether
// they are still its own.
#pragma once

#include <cstdint>

namespace morvalen_pgserver {

// How many installations (or forgettings) of type lists the calling thread
// has made: the count is unchanged only while the lists, zone and names in
// place are those of the last installation.
uint64_t thread_type_installs();

// Whether the last installation on the calling thread left its lists
// marked for reuse (not so when it was bound to a user transaction, or
// after they were forgotten).
bool thread_types_marked();

}  // namespace morvalen_pgserver
