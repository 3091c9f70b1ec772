// The geometry functions of the scalar evaluator: readers of a stored
// geometry (hex EWKB or WKT) and constructors that answer hex EWKB.
#include <cmath>
#include <limits>

#include "morvalen_pgplan/geometry.h"
#include "morvalen_pgplan/scalar.h"
#include "scalar_internal.h"

namespace morvalen_pgplan::scalar::detail {

using morvalen_core::BsonValue;

namespace {

// The SRID argument of the constructors: integers as given, doubles
// truncated, anything else or a value outside 32 bits gives 0.
int32_t srid_of(const BsonValue& v) {
  std::optional<int64_t> n;
  if (v.is_int32() || v.is_int64() || v.is_double()) n = as_i64(v);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(*n);
}

}  // namespace

Result<BsonValue> geometry_function(std::string_view name, Args args) {
  const bool constructor = name == "st_geomfromtext" || name == "st_geomfromewkt";
  if (constructor ? args.empty() : args.size() != 1) return std::unexpected(arity(name));
  if (constructor || name == "st_geomfromgeojson") {
    auto g =
        constructor ? geometry::from_wkt(text(args[0])) : geometry::from_geojson(text(args[0]));
    if (!g) return std::unexpected(g.error());
    if (constructor && args.size() > 1) g->srid = srid_of(args[1]);
    return BsonValue(geometry::to_hex(*g));
  }
  auto g = geometry::from_text(text(args[0]));
  if (!g) return std::unexpected(g.error());
  if (name == "st_srid") return BsonValue(g->srid);
  return BsonValue(geometry::to_wkt(*g, name == "st_asewkt"));
}

}  // namespace morvalen_pgplan::scalar::detail
