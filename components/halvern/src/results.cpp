// Command tags.
#include "halvern/api/results.h"

#include <fmt/format.h>

namespace halvern::api::results {

std::string Tag::text() const {
  if (!rows) return command;
  if (oid) return fmt::format("{} {} {}", command, *oid, *rows);
  return fmt::format("{} {}", command, *rows);
}

}  // namespace halvern::api::results
