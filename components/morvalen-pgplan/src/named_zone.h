// A zone of the system's time-zone database as the TimeZone setting uses
// it: offsets and abbreviations at an instant, and the offset of a local
// wall-clock time.
//
// Loaded zones are immutable and shared between settings; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvalen_pgplan {

class NamedZone {
 public:
  virtual ~NamedZone() = default;

  // The zone of that exact name, or null when the database has none.
  static std::shared_ptr<const NamedZone> find(std::string_view name);

  virtual const std::string& name() const = 0;
  // Total offset (standard plus daylight saving) in force at the UTC second.
  virtual int32_t offset_at(int64_t utc_seconds) const = 0;
  virtual std::string abbreviation_at(int64_t utc_seconds) const = 0;
  // The offset of a local wall-clock second: the earlier instant's for a
  // repeated time, the one in force before the jump for a skipped time.
  virtual int32_t offset_for_local(int64_t local_seconds) const = 0;
};

}  // namespace morvalen_pgplan
