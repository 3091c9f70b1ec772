// Binary input of the types whose wire form is a structure rather than a
// scalar: ranges, multiranges, hstore and the geometric types. Bound
// parameters and binary COPY fields both come here, so a value reads the
// same whichever way it arrived. Each reader takes the bytes apart, checks
// them as PostgreSQL's receive functions do, and builds the value's text,
// which the planner's cast for the type then reads: a binary value becomes
// exactly what its text form gives.
//
// Thread safety: pure functions; the casts read the calling thread's
// planner registries (session ranges and extension types), which the
// caller installs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgserver/encoding.h"

namespace morvalen_pgserver {

enum class BinaryInKind : uint8_t {
  Range,
  Multirange,
  Hstore,
  Point,
  Line,
  Lseg,
  Box,
  Path,
  Polygon,
  Circle,
};

// Which reader serves a planner type name ("int4range", a session range,
// "hstore", "point", ...); nothing for every other type.
std::optional<BinaryInKind> binary_in_kind(std::string_view type_name);

// The planner name of a built-in geometric type OID, or nothing.
std::optional<std::string_view> geometric_type_name(uint32_t oid);

// One value of `type_name`, whose reader is `kind`, from its wire bytes.
// Errors are PostgreSQL's: bytes missing 08P01 "insufficient data left in
// message"; bytes left over 22P03 "incorrect binary data format" (inside a
// range 08P01 "invalid message format"); the types' own checks otherwise.
halvern::Result<morvalen_core::BsonValue> binary_in_value(
    BinaryInKind kind, std::string_view bytes, std::string_view type_name,
    const morvalen_pgplan::TimeZoneSetting& zone, encoding::Kind client_encoding);

// A binary range of `range_type` (built-in or the session's own); a
// binary multirange of `multirange_type`, its members of the member range.
halvern::Result<morvalen_core::BsonValue> binary_range(std::string_view bytes,
                                                       std::string_view range_type,
                                                       const morvalen_pgplan::TimeZoneSetting& zone,
                                                       encoding::Kind client_encoding);
halvern::Result<morvalen_core::BsonValue> binary_multirange(
    std::string_view bytes, std::string_view multirange_type,
    const morvalen_pgplan::TimeZoneSetting& zone, encoding::Kind client_encoding);

namespace binary_in {

// A cursor over big-endian wire bytes; every read checks that the bytes
// are there first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  halvern::Result<uint8_t> byte();
  halvern::Result<int32_t> int32();
  halvern::Result<double> float8();
  halvern::Result<std::string_view> take(size_t n);
  size_t remaining() const { return bytes_.size() - at_; }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// 08P01 "insufficient data left in message".
halvern::HalvernError insufficient_data();
// 22P03 "incorrect binary data format": a value with bytes left over.
halvern::HalvernError incorrect_format();
// 08P01 "invalid message format": a range with bytes left over.
halvern::HalvernError invalid_message_format();

// The text of a value the planner cast to text, or the cast's error.
halvern::Result<std::string> value_text(morvalen_core::BsonValue value,
                                        const morvalen_pgplan::TimeZoneSetting& zone);
// A text cast to a planner type, errors as the session reports them.
halvern::Result<morvalen_core::BsonValue> cast_to(std::string_view text, std::string_view type,
                                                  const morvalen_pgplan::TimeZoneSetting& zone);

halvern::Result<morvalen_core::BsonValue> hstore_value(std::string_view bytes,
                                                       encoding::Kind client_encoding);
halvern::Result<morvalen_core::BsonValue> geometric_value(
    BinaryInKind kind, std::string_view bytes, const morvalen_pgplan::TimeZoneSetting& zone);

}  // namespace binary_in
}  // namespace morvalen_pgserver
