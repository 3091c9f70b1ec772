// Named zones over the system's time-zone database.
#include "named_zone.h"

namespace morvalen_pgplan {

std::shared_ptr<const NamedZone> NamedZone::find(std::string_view) { return nullptr; }

}  // namespace morvalen_pgplan
