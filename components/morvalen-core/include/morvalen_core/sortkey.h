// Order-preserving sort keys: one BSON value becomes a byte string such that
// comparing keys as unsigned bytes (a proper prefix first) orders and equates
// the values. Keys are never decoded.
//
// The key bytes are a stored format (index entries and document-identity
// keys hold them): any change to the bytes produced for a value is a change
// of the on-disk format.
//
// Layout: one type byte in canonical type order, then a body.
//   01 MinKey, 02 null, 03 number, 04 string, 05 document, 06 array,
//   07 binary, 08 ObjectId, 09 boolean, 0A date, 0B timestamp, 0C regex,
//   0D JavaScript (with or without scope), 0E MaxKey.
// Symbol, undefined and DBPointer values cannot be keyed.
//
// Numbers of all four kinds key by decimal value (1, 1.0, 1L and
// Decimal128 "1.00" are equal keys). With the value 0.d1d2...dn x 10^E, the
// number body is:
//   00                          NaN
//   20                          -Infinity
//   30 ~(E as biased u64) pairs FF    negative, E > 128
//   40 (128 - E) pairs FF             negative, -127 <= E <= 128
//   60 ~(E as biased u64) pairs FF    negative, E < -127
//   80                          zero of any kind and sign
//   A0 (E as biased u64) pairs 00     positive, E < -127
//   C0 (E + 127) pairs 00             positive, -127 <= E <= 128
//   E0 (E as biased u64) pairs 00     positive, E > 128
//   FF                          +Infinity
// where the digits are taken in pairs (a, b) (a 0 added when n is odd),
// each written as 10a+b+1 for positives and 99-(10a+b) for negatives, and a
// biased u64 is the signed 64-bit E with its sign bit flipped, big-endian.
// Magnitudes beyond the one-byte exponent keep full order and distinctness.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"

namespace morvalen_core::sortkey {

// An encoder's result: the key, or the text of why the value cannot be keyed.
using KeyResult = std::expected<std::string, std::string>;

// The key of a value. A collation (null for none) applies only to a
// top-level string, which is keyed by its index-normalised form; strings
// inside documents and arrays stay as their BSON bytes.
KeyResult encode_value(const BsonValue& v, const collation::Collation* coll = nullptr);

// The key of encode_value, with every byte complemented when direction is
// -1 (descending index components); any other direction leaves it as is.
KeyResult encode_value_directed(const BsonValue& v, int32_t direction,
                                const collation::Collation* coll = nullptr);

// Appends the key encode_value gives an int32 or int64 of value `v`,
// without building the value: the index entries of integer fields take it.
void append_integer_key(std::string& out, int64_t v);
// Likewise for a string's bytes (no collation).
void append_string_key(std::string& out, std::string_view s);

// The key for sorting: like encode_value, except that a string under a
// collation is keyed by its multi-level sort bytes.
KeyResult encode_sort_value(const BsonValue& v, const collation::Collation* coll = nullptr);

// Every 00 byte written as 00 FF; nothing appended. This keeps 00 00 free
// as a separator for whoever joins escaped pieces.
std::string escape(std::string_view bytes);

// The escaped BSON bytes of a document.
KeyResult doc_to_escaped_bytes(const BsonDocument& doc);

// A non-zero number as sign x digits x 10^exponent, with no leading or
// trailing zero digits.
struct DecimalForm {
  int sign = 1;  // +1 or -1
  std::string digits;
  int64_t exponent = 0;

  friend bool operator==(const DecimalForm&, const DecimalForm&) = default;
};

// Reads a decimal text (optional sign, digits with an optional ".", an
// optional e/E exponent; white space trimmed). Gives none for malformed
// text, for zero, and for exponents that do not fit in 64 bits.
std::optional<DecimalForm> parse_decimal_str(std::string_view text);

}  // namespace morvalen_core::sortkey
