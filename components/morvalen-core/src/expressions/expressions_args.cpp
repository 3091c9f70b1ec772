// Checks on expression arguments that do not depend on the document: unknown
// operator names, required fields of operator documents, and the type names
// that operator messages show.
#include <string>

#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::expressions {
namespace {

// Checks operator arguments against a fixed table and produces the names used in operator error
// messages, without evaluating an operator. validate_expression_args walks an expression tree and
// hands each operator-like key to check_required_fields, which looks it up in kArgRows and reports
// the first requirement that fails. first_unknown_expr_operator is a separate walk that looks for
// names is_known_operator rejects. operand_type_name and wrong_type serve operators that have
// already evaluated an operand and found its type unsuitable.
enum class Rule : uint8_t {
  kPresent,        // the field must be present
  kNonEmptyArray,  // absent or an empty array fails; another type passes
};

// One requirement with the error it raises. The code and message belong to the field, so two
// missing fields of one operator are reported differently.
struct RequiredField {
  std::string_view field;
  Rule rule;
  int32_t code;
  std::string_view message;
};

// One operator that takes a document of named fields; unused slots are
// empty. A row without required fields is the `$dateAdd` form: the three
// fields are all checked, then one error names the operator.
struct ArgRow {
  std::string_view op;
  // The size is repeated in the parameter of holds_only, so an operator with a sixth field needs
  // both changed.
  std::string_view allowed[5];
  // Filled from the front, since the check stops at the first empty slot. The order decides which
  // missing field is reported.
  RequiredField required[3];
};

// Shared by $dateAdd and $dateSubtract. The operator name is put in front of the suffix, giving
// "$dateAdd requires startDate, unit, and amount to be present".
constexpr int32_t kDateAddMissingCode = 5166402;
constexpr std::string_view kDateAddMissingSuffix =
    " requires startDate, unit, and amount to be present";

// An operator that is not listed gets no required-field check. For a listed one, required fields
// stand in reporting order: an empty $reduce document fails with 40077 for 'input', not with 40078
// or 40079. A field missing from the allowed list switches the check off for documents that use
// it, so optional fields must be listed too.
constexpr ArgRow kArgRows[] = {
    {"$trim",
     {"input", "chars"},
     {{"input", Rule::kPresent, 50695, "$trim requires an 'input' field"}}},
    {"$ltrim",
     {"input", "chars"},
     {{"input", Rule::kPresent, 50695, "$ltrim requires an 'input' field"}}},
    {"$rtrim",
     {"input", "chars"},
     {{"input", Rule::kPresent, 50695, "$rtrim requires an 'input' field"}}},
    {"$regexFind",
     {"input", "regex", "options"},
     {{"input", Rule::kPresent, 31022, "$regexFind requires 'input' parameter"},
      {"regex", Rule::kPresent, 31023, "$regexFind requires 'regex' parameter"}}},
    {"$regexFindAll",
     {"input", "regex", "options"},
     {{"input", Rule::kPresent, 31022, "$regexFindAll requires 'input' parameter"},
      {"regex", Rule::kPresent, 31023, "$regexFindAll requires 'regex' parameter"}}},
    {"$regexMatch",
     {"input", "regex", "options"},
     {{"input", Rule::kPresent, 31022, "$regexMatch requires 'input' parameter"},
      {"regex", Rule::kPresent, 31023, "$regexMatch requires 'regex' parameter"}}},
    {"$reduce",
     {"input", "initialValue", "in"},
     {{"input", Rule::kPresent, 40077, "$reduce requires 'input' to be specified"},
      {"initialValue", Rule::kPresent, 40078, "$reduce requires 'initialValue' to be specified"},
      {"in", Rule::kPresent, 40079, "$reduce requires 'in' to be specified"}}},
    {"$filter",
     {"input", "cond", "as", "limit"},
     {{"input", Rule::kPresent, 28648, "Missing 'input' parameter to $filter"},
      {"cond", Rule::kPresent, 28650, "Missing 'cond' parameter to $filter"}}},
    {"$map",
     {"input", "as", "in"},
     {{"input", Rule::kPresent, 16880, "Missing 'input' parameter to $map"},
      {"in", Rule::kPresent, 16882, "Missing 'in' parameter to $map"}}},
    {"$replaceAll",
     {"input", "find", "replacement"},
     {{"input", Rule::kPresent, 51749, "$replaceAll requires 'input' to be specified"},
      {"find", Rule::kPresent, 51748, "$replaceAll requires 'find' to be specified"},
      {"replacement", Rule::kPresent, 51747,
       "$replaceAll requires 'replacement' to be specified"}}},
    {"$replaceOne",
     {"input", "find", "replacement"},
     {{"input", Rule::kPresent, 51749, "$replaceOne requires 'input' to be specified"},
      {"find", Rule::kPresent, 51748, "$replaceOne requires 'find' to be specified"},
      {"replacement", Rule::kPresent, 51747,
       "$replaceOne requires 'replacement' to be specified"}}},
    {"$setField",
     {"field", "input", "value"},
     {{"field", Rule::kPresent, 4161102, "$setField requires 'field' to be specified"},
      {"input", Rule::kPresent, 4161109, "$setField requires 'input' to be specified"},
      {"value", Rule::kPresent, 4161103, "$setField requires 'value' to be specified"}}},
    {"$unsetField",
     {"field", "input"},
     {{"field", Rule::kPresent, 4161102, "$unsetField requires 'field' to be specified"},
      {"input", Rule::kPresent, 4161109, "$unsetField requires 'input' to be specified"}}},
    {"$sortArray",
     {"input", "sortBy"},
     {{"input", Rule::kPresent, 2942502, "$sortArray requires 'input' to be specified"},
      {"sortBy", Rule::kPresent, 2942503, "$sortArray requires 'sortBy' to be specified"}}},
    {"$dateToString",
     {"date", "format", "timezone", "onNull"},
     {{"date", Rule::kPresent, 18628, "Missing 'date' parameter to $dateToString"}}},
    {"$cond",
     {"if", "then", "else"},
     {{"if", Rule::kPresent, 17080, "Missing 'if' parameter to $cond"},
      {"then", Rule::kPresent, 17081, "Missing 'then' parameter to $cond"},
      {"else", Rule::kPresent, 17082, "Missing 'else' parameter to $cond"}}},
    {"$let",
     {"vars", "in"},
     {{"vars", Rule::kPresent, 16876, "Missing 'vars' parameter to $let"},
      {"in", Rule::kPresent, 16877, "Missing 'in' parameter to $let"}}},
    {"$switch",
     {"branches", "default"},
     {{"branches", Rule::kNonEmptyArray, 40068, "$switch requires at least one branch"}}},
    {"$zip",
     {"inputs", "useLongestLength", "defaults"},
     {{"inputs", Rule::kNonEmptyArray, 34465, "$zip requires at least one input array"}}},
    {"$dateAdd", {"startDate", "unit", "amount", "timezone"}, {}},
    {"$dateSubtract", {"startDate", "unit", "amount", "timezone"}, {}},
    {"$dateFromString",
     {"dateString", "format", "timezone", "onError", "onNull"},
     {{"dateString", Rule::kPresent, 40542, "Missing 'dateString' parameter to $dateFromString"}}},
    {"$dateToParts",
     {"date", "timezone", "iso8601"},
     {{"date", Rule::kPresent, 40522, "Missing 'date' parameter to $dateToParts"}}},
    {"$dateTrunc",
     {"date", "unit", "binSize", "timezone", "startOfWeek"},
     {{"date", Rule::kPresent, 5439009, "Missing 'date' parameter to $dateTrunc"},
      {"unit", Rule::kPresent, 5439010, "Missing 'unit' parameter to $dateTrunc"}}},
    {"$dateDiff",
     {"startDate", "endDate", "unit", "timezone", "startOfWeek"},
     {{"startDate", Rule::kPresent, 5166303, "Missing 'startDate' parameter to $dateDiff"},
      {"endDate", Rule::kPresent, 5166304, "Missing 'endDate' parameter to $dateDiff"},
      {"unit", Rule::kPresent, 5166305, "Missing 'unit' parameter to $dateDiff"}}},
    {"$getField",
     {"field", "input"},
     {{"field", Rule::kPresent, 3041702, "$getField requires 'field' to be specified"},
      {"input", Rule::kPresent, 3041703, "$getField requires 'input' to be specified"}}},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kArgRows) == 26);

// Carries the with_before_execution mark, which the errors built by wrong_type do not.
Fallback required_field_error(int32_t code, std::string_view message) {
  Fallback f = Fallback::mongo(code, message);
  f.with_before_execution();
  return f;
}

// True for an empty document too, which then goes on to fail on its missing fields.
bool holds_only(const BsonDocument& doc, const std::string_view (&allowed)[5]) {
  for (const auto& field : doc) {
    bool known = false;
    // The emptiness test keeps a field named "" from matching an unused slot.
    for (std::string_view a : allowed) known = known || (!a.empty() && field.first == a);
    if (!known) return false;
  }
  return true;
}

// Accepts "$a.b" and a lone "$", and refuses "$$ROOT" and other names with two dollar signs, which
// are variables and not paths into the document.
bool is_field_path(std::string_view s) {
  return !s.empty() && s[0] == '$' && (s.size() == 1 || s[1] != '$');
}

}  // namespace

// Passes whatever the table cannot judge: an argument that is not a document, such as the array
// form of $cond, and an operator without a row.
Result<void> check_required_fields(std::string_view name, const BsonValue& arg) {
  if (!arg.is_document()) return {};
  const ArgRow* row = nullptr;
  for (const ArgRow& r : kArgRows) {
    if (r.op == name) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return {};
  const BsonDocument& doc = arg.as_document();
  // A field the operator does not know is the body's to report.
  if (!holds_only(doc, row->allowed)) return {};

  // An empty first slot marks a row whose three fields share one error.
  if (row->required[0].field.empty()) {  // `$dateAdd` and `$dateSubtract`
    // Only presence counts, so an amount of null passes here.
    const bool complete =
        doc.contains("startDate") && doc.contains("unit") && doc.contains("amount");
    if (complete) return {};
    return std::unexpected(required_field_error(
        kDateAddMissingCode, std::string(name) + std::string(kDateAddMissingSuffix)));
  }
  for (const RequiredField& req : row->required) {
    if (req.field.empty()) break;
    const BsonValue* v = doc.get(req.field);
    // An empty 'branches' array in $switch fails with 40068, while a string there passes this
    // check.
    const bool fails = v == nullptr ||
                       (req.rule == Rule::kNonEmptyArray && v->is_array() && v->as_array().empty());
    if (fails) return std::unexpected(required_field_error(req.code, req.message));
  }
  return {};
}

// Recurses through arrays and all document fields, operators or not, and stops at the first error
// in document order.
Result<void> validate_expression_args(const BsonValue& expr) {
  if (expr.is_array()) {
    for (const BsonValue& e : expr.as_array()) {
      if (auto r = validate_expression_args(e); !r) return r;
    }
    return {};
  }
  if (!expr.is_document()) return {};
  for (const auto& [key, value] : expr.as_document()) {
    // The argument of $literal is a value, whatever operators it seems to hold.
    if (key == "$literal") continue;
    if (!key.empty() && key[0] == '$') {
      // The outer operator is checked before its contents: {$map: {in: {$trim: {}}}} fails with
      // 16880 for the input of $map, not with 50695 for $trim.
      if (auto r = check_required_fields(key, value); !r) return r;
    }
    if (auto r = validate_expression_args(value); !r) return r;
  }
  return {};
}

// Searches depth first and returns the first unknown name, or none when all names are known.
std::optional<std::string> first_unknown_expr_operator(const BsonValue& expr) {
  if (expr.is_array()) {
    for (const BsonValue& e : expr.as_array()) {
      if (auto found = first_unknown_expr_operator(e)) return found;
    }
    return std::nullopt;
  }
  if (!expr.is_document()) return std::nullopt;
  const BsonDocument& doc = expr.as_document();
  // Only a document with exactly one field is read as an operator call. With more fields, a key
  // starting with a dollar sign is not itself checked, but its value is still searched.
  if (doc.size() == 1) {
    const auto& [key, value] = doc.at(0);
    if (!key.empty() && key[0] == '$') {
      if (!is_known_operator(key)) return key;
      // Names inside a $literal are data: {$literal: {"$x": 1}} is a document.
      if (key == "$literal") return std::nullopt;
      return first_unknown_expr_operator(value);
    }
  }
  // Reached by documents that are not operator calls. An empty one falls through to none.
  for (const auto& field : doc) {
    if (auto found = first_unknown_expr_operator(field.second)) return found;
  }
  return std::nullopt;
}

// Tells an absent field from a stored null. For the operand "$a" the name is "missing" when the
// current document is {}, but the label of the null type when it is {a: null}.
std::string_view operand_type_name(const BsonValue& operand, const BsonValue& value,
                                   const BsonDocument& current) {
  if ((value.is_null() || value.is_undefined()) && operand.is_string()) {
    const std::string_view s = operand.as_string();
    // Needs its own test because is_field_path refuses names that start with two dollar signs.
    if (s == "$$REMOVE") return "missing";
    // The leading dollar sign is cut off before the lookup, so "$a.b" searches for "a.b".
    if (is_field_path(s) && paths::get_path(current, s.substr(1)) == nullptr) return "missing";
  }
  return bson_type_label(value.type());
}

// Copies the template and puts the type name in place of each "{}". A template without the marker
// is used as it is.
Fallback wrong_type(int32_t code, std::string_view message_template, const BsonValue& operand,
                    const BsonValue& value, const BsonDocument& current) {
  const std::string_view type_name = operand_type_name(operand, value, current);
  std::string message;
  message.reserve(message_template.size() + type_name.size());
  for (size_t i = 0; i < message_template.size(); ++i) {
    // compare shortens the range at the end of the text, so a final "{" is not read past.
    if (message_template.compare(i, 2, "{}") == 0) {
      message += type_name;
      // Skips the closing brace, with the loop's own step skipping the opening one.
      ++i;
    } else {
      message += message_template[i];
    }
  }
  return Fallback::mongo(code, message);
}

}  // namespace morvalen_core::expressions
