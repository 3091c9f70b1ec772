// The hstore functions of the scalar evaluator. Each reads `text` of its
// hstore argument into canonical pairs and answers from them; hstore
// results are the canonical text.
#include <string>

#include "morvalen_pgplan/hstore.h"
#include "morvalen_pgplan/json.h"
#include "morvalen_pgplan/scalar.h"
#include "scalar_internal.h"

namespace morvalen_pgplan::scalar::detail {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

namespace {

// Two scalars make a single pair and two arrays are matched up by position. An array next to a
// scalar gets the arity error. hstore_function has already checked that there are exactly two
// arguments, so both can be indexed here.
Result<BsonValue> build(Args args) {
  const bool left_array = args[0].is_array(), right_array = args[1].is_array();
  hstore::Pairs pairs;
  if (left_array != right_array) return std::unexpected(arity("hstore"));
  if (!left_array) {
    pairs.push_back({text(args[0]), text(args[1])});
  } else {
    const BsonArray& keys = args[0].as_array();
    const BsonArray& values = args[1].as_array();
    if (keys.size() != values.size())
      return std::unexpected(Error::data_exception("arrays must have same bounds"));
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].is_null())
        return std::unexpected(
            Error::null_value_not_allowed("null value not allowed for hstore key"));
      // A null value element leaves the pair's value unset, so keys a, b with values 1, NULL store
      // b with a null value. Only a null key is refused.
      std::optional<std::string> value;
      if (!values[i].is_null()) value = text(values[i]);
      pairs.push_back({text(keys[i]), std::move(value)});
    }
  }
  return BsonValue(hstore::render(hstore::unique(std::move(pairs))));
}

// Values are written as JSON strings or null, so a stored 1 comes out as "1". Output longer than
// the opening brace means a pair is already there and a comma is due.
std::string json_object(const hstore::Pairs& pairs) {
  std::string out = "{";
  for (const hstore::Pair& p : pairs) {
    if (out.size() > 1) out += ", ";
    json::write_json_string(p.key, out);
    out += ": ";
    if (p.value)
      json::write_json_string(*p.value, out);
    else
      out += "null";
  }
  return out + "}";
}

}  // namespace

Result<BsonValue> hstore_function(std::string_view name, Args args) {
  const bool two = name == "hstore" || name == "exist" || name == "defined" || name == "delete";
  if (args.size() != (two ? 2u : 1u)) return std::unexpected(arity(name));
  if (name == "hstore") return build(args);
  auto pairs = hstore::parse(text(args[0]));
  if (!pairs) return std::unexpected(pairs.error());
  if (name == "akeys" || name == "skeys" || name == "avals" || name == "svals") {
    const bool keys = name == "akeys" || name == "skeys";
    BsonArray out;
    // Null values stay in the list as nulls, so the avals result lines up index by index with the
    // akeys result.
    for (const hstore::Pair& p : *pairs)
      out.push_back(keys ? BsonValue(p.key) : p.value ? BsonValue(*p.value) : BsonValue());
    return BsonValue(std::move(out));
  }
  if (name == "hstore_to_json" || name == "hstore_to_jsonb") {
    std::string object = json_object(*pairs);
    if (name == "hstore_to_json") return BsonValue(std::move(object));
    // The jsonb form is made by parsing the text just built and writing it out again through
    // write_jsonb. The text was produced here, so a parse failure is reported as an internal
    // error.
    auto parsed = json::parse(object);
    if (!parsed) return std::unexpected(Error::internal("hstore object is not JSON"));
    std::string out;
    if (auto w = json::write_jsonb(*parsed, out); !w) return std::unexpected(w.error());
    return BsonValue(std::move(out));
  }
  // The names handled below take two arguments, which is what makes args[1] valid. A function with
  // one argument must have returned before this line.
  const std::string key = text(args[1]);
  if (name == "delete") {
    hstore::Pairs rest;
    for (hstore::Pair& p : *pairs)
      if (p.key != key) rest.push_back(std::move(p));
    return BsonValue(hstore::render(rest));
  }
  // A key with a null value gives true for exist and false for defined. A missing key gives false
  // for both.
  for (const hstore::Pair& p : *pairs)
    if (p.key == key) return BsonValue(name == "exist" || p.value.has_value());
  return BsonValue(false);
}

}  // namespace morvalen_pgplan::scalar::detail
