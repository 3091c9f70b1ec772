// `$replaceRoot` and `$replaceWith`: each document becomes the document an
// expression computes from it.
#include <fmt/format.h>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::aggregate {
namespace {

// Whether `path` lies at or below the top-level field `field`.
bool under_field(std::string_view path, std::string_view field) {
  // The dot test keeps "ab" from counting as below "a", while "a.b" does. The size is checked
  // before the character is read.
  return path == field ||
         (path.starts_with(field) && path.size() > field.size() && path[field.size()] == '.');
}

}  // namespace

// Cuts the document down to the top-level fields that the expression reads, for the error message.
// A false answer from expression_field_paths means the expression refers to the whole document,
// which is then shown whole.
BsonDocument input_document(const BsonDocument& document, const BsonValue& expr) {
  std::vector<std::string> paths;
  if (!expression_field_paths(expr, paths)) return document;
  // A path below another collected path adds nothing to what is shown.
  std::vector<std::string_view> kept;
  for (const std::string& p : paths) {
    bool covered = false;
    for (const std::string& q : paths) {
      // Of a, a.b and c this keeps a and c. Equal paths do not cover each other, so duplicates
      // stay in `kept`.
      if (p.size() > q.size() + 1 && p.starts_with(q) && p[q.size()] == '.') {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(p);
  }
  BsonDocument shown;
  for (const auto& [name, value] : document) {
    for (std::string_view p : kept) {
      if (under_field(p, name)) {
        // The whole top-level field is shown even for a path like a.b. Stopping at the first match
        // keeps it from being appended twice.
        shown.append(name, value);
        break;
      }
    }
  }
  return shown;
}

Result<BsonDocument> replace_root_one(const BsonDocument& document, const BsonValue& expr,
                                      const BsonDocument& variables, std::string_view label) {
  auto value = expressions::eval(expr, expressions::EvalContext{document, variables});
  if (!value) return std::unexpected(std::move(value.error()));
  // Null, missing and scalar results all go on to the error below.
  if (value->is_document()) return std::move(value->as_document());
  return std::unexpected(Fallback::mongo(
      40228, fmt::format("{}  must evaluate to an object, but resulting value was: {}. Type of "
                         "resulting value: '{}'. Input document: {}",
                         label, render_value_compact(*value), bson_type_label(value->type()),
                         render_value_compact(BsonValue(input_document(document, expr))))));
}

}  // namespace morvalen_core::aggregate
