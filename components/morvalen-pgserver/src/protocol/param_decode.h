// Values that arrive from the wire (bound parameters, COPY fields) turned
// into the stored values the planner and the executor work with, from the
// text or the binary format of the protocol.
//
// Thread safety: pure functions; the casts they call read the calling
// thread's planner registries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {

// Arrays may have at most this many dimensions.
inline constexpr int32_t kMaxArrayDimensions = 6;

// One value: absent is SQL NULL. Without a type a text value is inferred
// (Int32, Int64, Double when it writes back identically, else String) and a
// binary value is taken as text.
halvern::Result<morvalen_core::BsonValue> decode_parameter(
    std::optional<std::string_view> value, const std::optional<WireType>& type, bool binary,
    const morvalen_pgplan::TimeZoneSetting& zone, encoding::Kind client_encoding);

// ERROR 22P02 invalid input syntax for type <type>: "<text>".
halvern::HalvernError invalid_text(std::string_view text, std::string_view type_name);
// ERROR 0A000 binary parameters of type oid <oid> are not supported yet.
halvern::HalvernError unsupported_binary_oid(std::optional<uint32_t> oid);

// A binary array (any element type the data names; `element` serves
// elements whose OID is not built in).
halvern::Result<morvalen_core::BsonValue> binary_array(std::string_view bytes,
                                                       const morvalen_pgplan::TimeZoneSetting& zone,
                                                       encoding::Kind client_encoding,
                                                       const std::optional<WireType>& element);

}  // namespace morvalen_pgserver
