// Test helper: expressions and documents written as Extended JSON text.
//
// Integers become int32 when they fit, else int64; other numbers doubles.
// Wrappers: {"$numberDecimal": "1.0"}, {"$numberLong": "5"},
// {"$numberDouble": "NaN" | "-0.0" | "Infinity"}, {"$undefined": true},
// {"$minKey": 1}, {"$maxKey": 1}, {"$symbol": "s"}, {"$code": "c"},
// {"$date": 123}, {"$oid": "24 hex"}, {"$timestamp": {"t": 1, "i": 2}},
// {"$dbPointer": "ns"}. Field order is kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_core::testjson {

inline BsonValue to_bson(const nlohmann::ordered_json& j);

// Reads one key and value as an Extended JSON wrapper and reports through ok whether the key was
// one. The null returned with ok false is only a filler: an operator such as {"$add": [1, 2]} ends
// there and the caller builds an ordinary document. A known key with a value of the wrong JSON
// type makes get() throw.
inline BsonValue wrapper(const std::string& key, const nlohmann::ordered_json& v, bool& ok) {
  ok = true;
  if (key == "$numberDecimal") return Decimal128::from_string(v.get<std::string>()).value();
  // The number is given as text and stays int64 whatever its size, so {"$numberLong": "5"} differs
  // in kind from a plain 5, which becomes int32.
  if (key == "$numberLong") return int64_t{std::stoll(v.get<std::string>())};
  // strtod understands "NaN", "Infinity" and "-0.0", and JSON has no number syntax for the first
  // two.
  if (key == "$numberDouble") return std::strtod(v.get<std::string>().c_str(), nullptr);
  if (key == "$undefined") return BsonUndefined{};
  if (key == "$minKey") return BsonMinKey{};
  if (key == "$maxKey") return BsonMaxKey{};
  if (key == "$symbol") return BsonSymbol{v.get<std::string>()};
  if (key == "$code") return BsonJavaScript{v.get<std::string>()};
  if (key == "$date") return BsonDateTime{v.get<int64_t>()};
  if (key == "$oid") return ObjectId::from_hex(v.get<std::string>()).value();
  if (key == "$timestamp") {
    return BsonTimestamp{v.at("t").get<uint32_t>(), v.at("i").get<uint32_t>()};
  }
  // The text supplies only the first part, so the id is a default-constructed ObjectId.
  if (key == "$dbPointer") return BsonDbPointer{v.get<std::string>(), ObjectId{}};
  ok = false;
  return BsonNull{};
}

inline BsonValue to_bson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
      return BsonNull{};
    case nlohmann::ordered_json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const int64_t i = j.get<int64_t>();
      // Both limits are inclusive: 2147483647 becomes int32 and 2147483648 stays int64.
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(i);
      }
      return i;
    }
    case nlohmann::ordered_json::value_t::number_float:
      return j.get<double>();
    case nlohmann::ordered_json::value_t::string:
      return j.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
      BsonArray a;
      for (const auto& e : j) a.push_back(to_bson(e));
      return a;
    }
    case nlohmann::ordered_json::value_t::object: {
      // Only an object with exactly one key can be a wrapper, so {"$date": 1, "b": 2} stays a
      // document with two fields.
      if (j.size() == 1) {
        bool ok = false;
        BsonValue w = wrapper(j.begin().key(), j.begin().value(), ok);
        if (ok) return w;
      }
      BsonDocument d;
      // Iterating an ordered_json follows the order of the text, which matters because BSON
      // documents are ordered.
      for (auto it = j.begin(); it != j.end(); ++it) d.append(it.key(), to_bson(it.value()));
      return d;
    }
    default:
      // ADD_FAILURE marks the test as failed without returning, so it can be used in a function
      // that returns a value; the null lets the caller carry on.
      ADD_FAILURE() << "unsupported JSON value";
      return BsonNull{};
  }
}

// A value from JSON text.
inline BsonValue J(std::string_view text) { return to_bson(nlohmann::ordered_json::parse(text)); }
// A document from JSON text.
inline BsonDocument D(std::string_view text) { return J(text).as_document(); }

}  // namespace morvalen_core::testjson
