// Casts to and from structured values and the session's own types: base
// and extension types, boxes, records, enums, arrays and ranges.
#include "cast_internal.h"
#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/geometry.h"
#include "morvalen_pgplan/hstore.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan::cast_detail {
namespace {

// Casts involving boxes, records, enums, arrays, ranges and the session's base and composite
// types. Apart from cast_array, each branch returns an empty optional when neither the value nor
// the target concerns it, so the caller can try another; once it applies, it gives a value or an
// error. cast_array expects an array target and hands each element back to cast_value, so elements
// may be of any type that function handles. box_of reads its four doubles unchecked, which is why
// cast_box calls it only after is_box_document has held.
geo::GeoBox box_of(const BsonValue& value) {
  const BsonArray& a = value.as_document().at(0).second.as_array();
  return {a[0].as_double(), a[1].as_double(), a[2].as_double(), a[3].as_double()};
}

}  // namespace

// Looks for a base type first and a composite second. The result is text in the type's normal form
// for geometry and hstore, and the unchanged string for other base types.
std::optional<Result<BsonValue>> cast_user_type(const BsonValue& value, std::string_view type) {
  if (auto base = user_base_type(type)) {
    // The shell test precedes the value test, so an undefined type gives the same error whatever
    // is being cast.
    if (!base->defined) {
      return std::unexpected(
          Error::undefined_object("type " + quoted(base->name) + " is only a shell"));
    }
    if (!value.is_string()) {
      return std::unexpected(Error::cannot_coerce("cannot cast type " +
                                                  display_type(inferred_type(value)) + " to " +
                                                  quote_type_path(base->name)));
    }
    switch (extension_type(base->name)) {
      case ExtensionType::Geometry: {
        // Parsing both validates the input and normalises it: whatever spelling from_text accepts
        // is kept as the hex form.
        auto g = geometry::from_text(value.as_string());
        if (!g) return std::unexpected(std::move(g.error()));
        return BsonValue(geometry::to_hex(*g));
      }
      case ExtensionType::Hstore: {
        auto h = hstore::canonical(value.as_string());
        if (!h) return std::unexpected(std::move(h.error()));
        return BsonValue(std::move(*h));
      }
      case ExtensionType::None:
        return value;
    }
  }
  if (auto composite = user_composite(type)) {
    return composite_value(value, type, composite->fields);
  }
  return std::nullopt;
}

std::optional<Result<BsonValue>> cast_box(const BsonValue& value, std::string_view type) {
  // A box as source is settled here for each target, ending in an error for those other than box
  // and text. Only values that are not boxes reach the target test below.
  if (is_box_document(value)) {
    if (type == "box") return value;
    if (is_text_target(type)) return BsonValue(geo::box_text(box_of(value)));
    return std::unexpected(Error::cannot_coerce("cannot cast type box to " + display_type(type)));
  }
  if (type != "box") return std::nullopt;
  if (!value.is_string()) {
    return std::unexpected(
        Error::cannot_coerce("cannot cast type " + display_type(inferred_type(value)) + " to box"));
  }
  auto box = geo::parse_box(value.as_string());
  if (!box) return std::unexpected(std::move(box.error()));
  return geo::box_value(*box);
}

std::optional<Result<BsonValue>> cast_record(const BsonValue& value, std::string_view type) {
  if (!is_record_value(value)) return std::nullopt;
  if (type == "record") return value;
  // The dereference counts on the is_record_value test at the top of the function.
  if (is_text_target(type)) return BsonValue(*record_value_text(value));
  return std::unexpected(Error::unsupported("a record cast to " + std::string(type)));
}

std::optional<Result<BsonValue>> cast_enum(const BsonValue& value, std::string_view type) {
  const std::string_view t = trim_white_space(type);
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // quote.
  const bool quoted_name = t.size() >= 2 && t.front() == '"' && t.back() == '"';
  // Quoted: the inner text exactly; unquoted: in any ASCII case, where an
  // enum named exactly as the folded name goes before one that differs
  // from it only in case ("mood" before "Mood" for mood).
  std::optional<UserEnumType> found;
  if (quoted_name) {
    found = user_enum(t.substr(1, t.size() - 2), false);
  } else {
    std::string folded(t);
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first lookup is exact on the folded name; the second ignores case and runs only when the
    // first finds nothing.
    found = user_enum(folded, false);
    if (!found) found = user_enum(t, true);
  }
  if (!found) return std::nullopt;
  if (!value.is_string()) {
    return std::unexpected(Error::unsupported("a cast of " + std::string(value_kind_name(value)) +
                                              " to " + std::string(type)));
  }
  // Labels must match exactly, including case and blanks: ' happy' or 'Happy' is not the label
  // happy. The type's name ignores case when unquoted, but its labels do not.
  for (const std::string& label : found->labels) {
    if (label == value.as_string()) return value;
  }
  return std::unexpected(Error::invalid_text("invalid input value for enum " + std::string(type) +
                                             ": " + quoted(value.as_string())));
}

// The target must end in "[]", since its last two characters are dropped without a check. The
// value is taken by copy or move so that its elements can be moved out one by one.
Result<BsonValue> cast_array(BsonValue value, std::string_view type) {
  const std::string_view element = type.substr(0, type.size() - 2);
  if (BsonArray* elements = value.get_if<BsonArray>()) {
    BsonArray out;
    out.reserve(elements->size());
    for (BsonValue& e : *elements) {
      // Worked out before the call because e is moved from there. Inner arrays are further
      // dimensions and keep the whole array type: casting [[1,2],[3]] to text[] casts both inner
      // arrays to text[] and the numbers to text.
      const bool nested = e.get_if<BsonArray>() != nullptr;
      auto r = cast_value(std::move(e), nested ? type : element);
      // The first element that fails ends the whole cast with its own error, and the elements
      // converted so far are dropped.
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return BsonValue(std::move(out));
  }
  if (value.is_string()) return parse_array(value.as_string(), element);
  return std::unexpected(
      Error::invalid_text("cannot cast " + inferred_type(value) + " to " + std::string(type)));
}

std::optional<Result<BsonValue>> cast_range(const BsonValue& value, std::string_view type) {
  if (range::range_element(type)) {
    // The source is turned into text whatever its kind, so the range parser decides what is
    // acceptable. Rendering the parsed range again gives the stored text one form, and multiranges
    // below take the same path.
    auto r = range::from_text(cast_source_text(value), type);
    if (!r) return std::unexpected(std::move(r.error()));
    return BsonValue(range::render(*r));
  }
  if (range::multirange_member(type)) {
    auto m = range::multirange_from_text(cast_source_text(value), type);
    if (!m) return std::unexpected(std::move(m.error()));
    return BsonValue(range::render_multirange(*m));
  }
  return std::nullopt;
}

}  // namespace morvalen_pgplan::cast_detail
