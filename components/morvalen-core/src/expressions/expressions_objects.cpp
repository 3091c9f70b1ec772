// Object operators: building, reading and measuring documents and byte
// strings. Field names given to them are literal names, never paths.
#include <limits>
#include <string>

#include "expressions_arrays_internal.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions_arrays.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"

namespace morvalen_core::expressions {
namespace {

// For inputs refused without a code or message of their own; err() is for those that carry both.
Fallback bare() { return Fallback::bare(); }
Fallback err(int32_t code, std::string message) { return Fallback::mongo(code, message); }

// A field name that a document can carry: BSON names end at the first NUL, so
// a name holding one would be cut short, or worse, when encoded.
bool encodable_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// Sets the fields of `from` into `into`: a name already present keeps its
// place and takes the new value.
void merge_into(BsonDocument& into, BsonDocument from) {
  // `from` is this function's own copy, so its values can be moved out instead of copied.
  for (auto& [name, value] : from) into.set(name, std::move(value));
}

// Merges one evaluated input. A null input leaves `into` as it was, and a value that is neither
// null nor a document is refused with its rendered form and its type in the message.
Result<void> merge_input(BsonDocument& into, BsonValue input) {
  if (input.is_null()) return {};
  if (!input.is_document()) {
    return std::unexpected(err(40400, "$mergeObjects requires object inputs, but input " +
                                          aggregate::render_value_compact(input) + " is of type " +
                                          std::string(query::bson_type_name(input))));
  }
  merge_into(into, std::move(input.as_document()));
  return {};
}

// Shared by the two type checks of op_get_field, one made before evaluating and one after, so both
// report the same text.
constexpr std::string_view kGetFieldNotString =
    "$getField requires 'field' to evaluate to type String, but got ";

// Takes and returns the error by value so that it can wrap err() inside a return. Both type errors
// of op_get_field go through it.
Fallback marked_not_constant(Fallback f) {
  f.with_constant_expression(fallback::ConstantExpression::kNo);
  return f;
}

// Exactly one field, its name starting with '$': {$concat: [...]} qualifies, while {}, {field:
// "a"} and a document with two '$' names do not.
bool is_operator_document(const BsonValue& v) {
  if (!v.is_document() || v.as_document().size() != 1) return false;
  const std::string& key = v.as_document().at(0).first;
  return !key.empty() && key[0] == '$';
}

// True for "$a.b" and for a lone "$"; false for "abc", the empty string and variables such as
// "$$ROOT", which have to go through eval().
bool is_plain_field_path(const BsonValue& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  return !s.empty() && s[0] == '$' && (s.size() == 1 || s[1] != '$');
}

}  // namespace

// Later inputs win: {a: 1, b: 2} and then {b: 3, c: 4} give {a: 1, b: 3, c: 4}, with b still in
// second place.
Result<BsonValue> op_merge_objects(const BsonValue& arg, const EvalContext& ctx) {
  BsonDocument out;
  // An expression that evaluates to an array has its elements merged in order, as if each were an
  // input. This unpacks one level only: an array inside that array reaches merge_input and is
  // refused.
  auto merge_arg = [&](const BsonValue& expr) -> Result<void> {
    auto v = eval(expr, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!v->is_array()) return merge_input(out, std::move(*v));
    for (BsonValue& input : v->as_array()) {
      if (auto ok = merge_input(out, std::move(input)); !ok) return ok;
    }
    return {};
  };
  // An array argument is a list of expressions, so each one is evaluated and merged by itself; the
  // first error ends the merge.
  if (arg.is_array()) {
    for (const BsonValue& e : arg.as_array()) {
      if (auto ok = merge_arg(e); !ok) return std::unexpected(std::move(ok.error()));
    }
  } else if (auto ok = merge_arg(arg); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // `out` starts empty, so an empty argument list or nothing but null inputs gives {} and not
  // null.
  return out;
}

// Accepts a short form, where the whole argument is the expression for the name, and a full form
// with `field` and `input`. `input_expr` stays null in the short form, which later means reading
// from the current document.
Result<BsonValue> op_get_field(const BsonValue& arg, const EvalContext& ctx) {
  const BsonValue* field_expr = &arg;
  const BsonValue* input_expr = nullptr;
  // A document such as {$concat: [...]} is an expression that computes the name, so only other
  // documents are read as the full form. An empty document counts as the full form and fails for
  // want of `field`.
  if (arg.is_document() && !is_operator_document(arg)) {
    const BsonDocument& doc = arg.as_document();
    field_expr = doc.get("field");
    if (field_expr == nullptr) return std::unexpected(bare());
    input_expr = doc.get("input");
    if (input_expr == nullptr) {
      return std::unexpected(err(3041703, "$getField requires 'input' to be specified"));
    }
  } else if (!arg.is_string() && !arg.is_document()) {
    // A literal number, null or array is refused here, before evaluation, and the message names
    // the type of the argument itself.
    return std::unexpected(marked_not_constant(
        err(3041704, std::string(kGetFieldNotString) + std::string(query::bson_type_name(arg)))));
  }
  auto field = eval(*field_expr, ctx);
  if (!field) return field;
  if (!field->is_string()) {
    return std::unexpected(marked_not_constant(
        err(3041704, std::string(kGetFieldNotString) +
                         std::string(operand_type_name(*field_expr, *field, ctx.current)))));
  }
  // Refers to the string held by `field`, and `lookup` captures that reference, so neither may be
  // used once `field` is gone or changed.
  const std::string& name = field->as_string();
  // An absent name gives missing(), not null, so callers can tell it from a field that holds null.
  auto lookup = [&name](const BsonDocument& doc) -> BsonValue {
    const BsonValue* found = doc.get(name);
    return found != nullptr ? *found : missing();
  };
  if (input_expr == nullptr) return lookup(ctx.current);
  // A plain path is resolved directly against the current document, which keeps an absent input
  // apart from one of the wrong type. For input "$a" and field "x", {a: {x: 1}} gives 1, {a: 5}
  // gives null, and a document where get_path finds no a gives missing.
  if (is_plain_field_path(*input_expr)) {
    const BsonValue* found = paths::get_path(ctx.current, input_expr->as_string().substr(1));
    if (found == nullptr) return missing();
    if (!found->is_document()) return BsonValue(BsonNull{});
    return lookup(found->as_document());
  }
  auto input = eval(*input_expr, ctx);
  if (!input) return input;
  // For other input expressions, every result that is not a document gives null.
  if (!input->is_document()) return BsonValue(BsonNull{});
  return lookup(input->as_document());
}

namespace {

// $setField and $unsetField: a copy of "input" with "field" set to what
// `value_expr` gives, or removed when that is missing (always, without one).
Result<BsonValue> set_or_unset_field(std::string_view name, const BsonValue& arg,
                                     const EvalContext& ctx, bool with_value) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  const BsonValue* field_expr = doc.get("field");
  const BsonValue* input_expr = doc.get("input");
  // Stays null for $unsetField; that null is what selects plain removal further down.
  const BsonValue* value_expr = with_value ? doc.get("value") : nullptr;
  // For $setField the `value` key itself has to be present. Only an expression that is there and
  // evaluates to missing removes the field.
  if (field_expr == nullptr || input_expr == nullptr || (with_value && value_expr == nullptr)) {
    return std::unexpected(bare());
  }
  auto field = eval(*field_expr, ctx);
  if (!field) return field;
  // The name is checked before the input is evaluated, so an unusable name is an error even when
  // the input would be null.
  if (!field->is_string() || !encodable_name(field->as_string())) return std::unexpected(bare());
  auto input = eval(*input_expr, ctx);
  if (!input) return input;
  // Returned before `value` is evaluated, so with a null input an error in the value expression
  // does not surface.
  if (input->is_null()) return input;
  if (!input->is_document()) return std::unexpected(bare());
  // A reference into `input`: the edits below change the document that `input` holds, and `input`
  // is what gets returned.
  BsonDocument& out = input->as_document();
  if (value_expr == nullptr) {
    out.remove(field->as_string());
    return input;
  }
  auto value = eval_field_value(*value_expr, ctx);
  if (!value) return value;
  // Setting b to a missing value on {a: 1, b: 2} gives {a: 1}.
  if (is_missing(*value)) {
    out.remove(field->as_string());
  } else {
    out.set(field->as_string(), std::move(*value));
  }
  // Checks the whole resulting document under the operator's name. $unsetField has already
  // returned by now, so only $setField gets here, including when it removed the field.
  if (auto ok = arrays_detail::check_value(name, *input); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return input;
}

}  // namespace

Result<BsonValue> op_set_field(const BsonValue& arg, const EvalContext& ctx) {
  return set_or_unset_field("$setField", arg, ctx, true);
}

Result<BsonValue> op_unset_field(const BsonValue& arg, const EvalContext& ctx) {
  return set_or_unset_field("$unsetField", arg, ctx, false);
}

// Elements may mix both forms: [["a", 1], {k: "b", v: 2}] gives {a: 1, b: 2}. For a repeated name
// the last value wins in the first one's place, so pairs a=1, b=2, a=3 give {a: 3, b: 2}.
Result<BsonValue> op_array_to_object(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (!v->is_array()) {
    return std::unexpected(wrong_type(40386, "$arrayToObject requires an array input, found: {}",
                                      arg, *v, ctx.current));
  }
  constexpr std::string_view kBadElement = "Unrecognised input type format for $arrayToObject: ";
  BsonDocument out;
  for (BsonValue& e : v->as_array()) {
    // Both point into the element `e`, whichever form it has, so the name check and the set below
    // serve the two forms alike.
    BsonValue* name = nullptr;
    BsonValue* value = nullptr;
    if (e.is_array()) {
      BsonArray& pair = e.as_array();
      if (pair.size() != 2) return std::unexpected(err(40398, std::string(kBadElement) + "array"));
      name = &pair[0];
      value = &pair[1];
    } else if (e.is_document()) {
      // Only k and v are looked up; further fields in the element are ignored.
      name = e.as_document().get("k");
      value = e.as_document().get("v");
      if (name == nullptr || value == nullptr) return std::unexpected(bare());
    } else {
      return std::unexpected(
          err(40398, std::string(kBadElement) + std::string(query::bson_type_name(e))));
    }
    if (!name->is_string() || !encodable_name(name->as_string())) {
      return std::unexpected(bare());
    }
    out.set(name->as_string(), std::move(*value));
  }
  return out;
}

// Turns {a: 1, b: 2} into [{k: "a", v: 1}, {k: "b", v: 2}], keeping field order; an empty document
// gives an empty array.
Result<BsonValue> op_object_to_array(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (!v->is_document()) {
    return std::unexpected(wrong_type(40390, "$objectToArray requires a document input, found: {}",
                                      arg, *v, ctx.current));
  }
  BsonArray out;
  out.reserve(v->as_document().size());
  arrays_detail::ArrayGrowth growth("$objectToArray");
  for (auto& [name, value] : v->as_document()) {
    BsonValue pair(BsonDocument{{"k", name}, {"v", std::move(value)}});
    // The pair has to be counted before the next line moves it into `out`; a refusal ends the
    // operator with that error.
    if (auto ok = growth.add(pair); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(pair));
  }
  return out;
}

Result<BsonValue> op_bson_size(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (!v->is_document()) {
    return std::unexpected(
        wrong_type(31393, "$bsonSize requires a document input, found: {}", arg, *v, ctx.current));
  }
  // The size is found by encoding the document in full, so it includes the BSON framing: {} takes
  // 5 bytes, four for the length and one for the terminator.
  const std::string bytes = encode_document(v->as_document());
  // The result is an int32, so the length is compared with that type's maximum before the cast.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(bare());
  }
  return static_cast<int32_t>(bytes.size());
}

// Counts bytes, not characters: "é" in UTF-8 gives 2. For binary values only the payload is
// counted, not the subtype.
Result<BsonValue> op_binary_size(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (v->is_string()) return static_cast<int32_t>(v->as_string().size());
  if (v->type() == BsonType::kBinary) return static_cast<int32_t>(v->as_binary().bytes.size());
  return std::unexpected(wrong_type(
      51276, "$binarySize requires a string or BinData argument, found: {}", arg, *v, ctx.current));
}

}  // namespace morvalen_core::expressions
