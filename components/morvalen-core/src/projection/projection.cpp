// Reading a projection document: truthiness, computed-field classification,
// the path tree, the positional predicate and the up-front validation.
#include "morvalen_core/projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "morvalen_core/paths.h"
#include "projection_internal.h"

namespace morvalen_core::projection {

namespace {

// With "a" already accepted, the key "a.b.c" gives "Path collision at a.b.c remaining portion
// b.c". In the opposite order the key "a" gives just "Path collision at a".
constexpr std::string_view kPathCollisionPrefix = "Path collision at ";
constexpr std::string_view kRemainingPortion = " remaining portion ";

// A Decimal128 is true unless its text, read as a double, is zero. Text
// that does not read as a double (none is expected) counts as true.
bool decimal_truthy(const Decimal128& d) {
  const std::string text = d.to_string();
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  // The first test catches text where no number was read, the second one text with something left
  // over after the number.
  if (end == text.c_str() || *end != '\0') return true;
  // NaN compares unequal to zero, so it comes out true, as it does for doubles in spec_truthy.
  return x != 0.0;
}

}  // namespace

// Binary search, which holds only while children_ stays sorted by name. child_or_insert keeps that
// order.
const SpecTree* SpecTree::child(std::string_view name) const {
  auto it = std::lower_bound(children_.begin(), children_.end(), name,
                             [](const Child& c, std::string_view n) { return c.first < n; });
  if (it == children_.end() || it->first != name) return nullptr;
  return &it->second;
}

// A new child goes in at its lower bound, so the list stays sorted for the next search. Use the
// returned reference before inserting another sibling, as that may move the children; spec_tree
// only walks downward from it and restarts at the root for the next path.
SpecTree& SpecTree::child_or_insert(std::string_view name) {
  auto it = std::lower_bound(children_.begin(), children_.end(), name,
                             [](const Child& c, std::string_view n) { return c.first < n; });
  if (it == children_.end() || it->first != name) {
    it = children_.emplace(it, std::string(name), SpecTree{});
  }
  return it->second;
}

Result<bool> spec_truthy(const BsonValue& value) {
  switch (value.type()) {
    case BsonType::kDouble:
      return value.as_double() != 0.0;  // NaN is true
    case BsonType::kBoolean:
      return value.as_bool();
    case BsonType::kInt32:
      return value.as_int32() != 0;
    case BsonType::kInt64:
      return value.as_int64() != 0;
    case BsonType::kDecimal128:
      return decimal_truthy(value.as_decimal());
    default:
      // Strings, null, arrays and documents have no truth value here. They give an error instead
      // of false, so that a caller cannot mistake such a value for an exclusion.
      return std::unexpected(Fallback::bare());
  }
}

// Unlike spec_truthy this cannot fail: a value that is neither a number nor a boolean answers
// false, which keeps the "_id". NaN keeps it too.
bool is_drop_id(const BsonValue& value) {
  switch (value.type()) {
    case BsonType::kBoolean:
      return !value.as_bool();
    case BsonType::kInt32:
      return value.as_int32() == 0;
    case BsonType::kInt64:
      return value.as_int64() == 0;
    case BsonType::kDouble:
      return value.as_double() == 0.0;
    case BsonType::kDecimal128:
      return !decimal_truthy(value.as_decimal());
    default:
      return false;
  }
}

bool is_computed_spec(const BsonValue& value) {
  if (value.is_number() || value.is_bool()) return false;
  const BsonDocument* doc = value.get_if<BsonDocument>();
  // Any non-document left at this point counts as computed, so a string such as "$b" does, and so
  // do null and arrays.
  if (doc == nullptr) return true;
  if (doc->size() == 1) {
    if (doc->contains("$slice") || doc->contains("$elemMatch")) return false;
    if (detail::is_meta_request(value)) return false;
  }
  // This must come before at(0) below, which needs a field to read.
  if (doc->empty()) return false;
  const std::string& first = doc->at(0).first;
  // The first name decides for the whole document: {"$add": [...]} is computed, while {"b": 1} is
  // a nested projection and is not.
  return !first.empty() && first.front() == '$';
}

// Paths with a common start share nodes: "a.b" and "a.c" give one node "a" with children "b" and
// "c". "a" together with "a.b" builds the same tree as "a.b" alone, so the wider request would be
// lost; validate_projection rejects such pairs.
SpecTree spec_tree(std::span<const std::string_view> paths) {
  SpecTree root;
  for (std::string_view path : paths) {
    SpecTree* node = &root;
    for (std::string_view part : paths::split_path(path)) node = &node->child_or_insert(part);
  }
  return root;
}

// For the path "a", the filter {"a.b": 5} gives the element condition {"b": 5}, {"a":
// {"$elemMatch": {"x": 1}}} gives {"x": 1}, and {"a": 3} sets whole_element to 3. The result is
// nullopt if there is no filter or none of its keys concerns the path.
std::optional<PositionalPredicate> positional_predicate(const BsonDocument* filter,
                                                        std::string_view path) {
  if (filter == nullptr) return std::nullopt;
  PositionalPredicate pred;
  bool found = false;
  for (const auto& [key, condition] : *filter) {
    if (key == path) {
      found = true;
      if (const BsonValue* arg = detail::sole_field(condition, "$elemMatch")) {
        if (const BsonDocument* clauses = arg->get_if<BsonDocument>()) {
          for (const auto& [name, c] : *clauses) pred.element_conditions.set(name, c);
        }
      } else {
        pred.whole_element = condition;
      }
    } else if (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '.') {
      found = true;
      // The dot required above keeps a key like "ab.c" from matching the path "a". Skipping
      // path.size() + 1 characters drops the path and that dot.
      pred.element_conditions.set(std::string_view(key).substr(path.size() + 1), condition);
    }
  }
  if (!found) return std::nullopt;
  return pred;
}

Result<void> validate_projection(const BsonDocument& spec, const BsonDocument* filter) {
  // Phase 1: no accepted path may be a proper prefix of a later one, nor the
  // other way round. Positional keys and "$meta" requests take no part.
  std::vector<std::vector<std::string_view>> accepted;
  for (const auto& [key, value] : spec) {
    if (detail::is_positional_key(key) || detail::is_meta_request(value)) continue;
    std::vector<std::string_view> parts = paths::split_path(key);
    for (const auto& earlier : accepted) {
      // Paths of equal length cannot be proper prefixes of one another, so "a.b" beside "a.c"
      // passes, and so does a repeated key.
      if (earlier.size() == parts.size()) continue;
      const size_t common = std::min(earlier.size(), parts.size());
      if (!std::equal(earlier.begin(), earlier.begin() + common, parts.begin())) continue;
      if (parts.size() > earlier.size()) {
        const std::string_view rest = std::string_view(key).substr(parts.front().size() + 1);
        return std::unexpected(Fallback::mongo(
            kPathCollisionRemainingCode,
            fmt::format("{}{}{}{}", kPathCollisionPrefix, key, kRemainingPortion, rest)));
      }
      // Here the new key is the shorter path, so it has no remaining portion to report.
      return std::unexpected(
          Fallback::mongo(kPathCollisionCode, fmt::format("{}{}", kPathCollisionPrefix, key)));
    }
    accepted.push_back(std::move(parts));
  }

  // Phase 2: at most one positional key, true, with a filter condition on
  // its array.
  const BsonDocument::Field* positional = nullptr;
  for (const auto& field : spec) {
    if (!field.first.ends_with(".$")) continue;
    if (positional != nullptr) return std::unexpected(Fallback::bare());
    positional = &field;
  }
  if (positional == nullptr) return {};
  auto truthy = spec_truthy(positional->second);
  // A value without a truth value fails in the same way as a false one.
  if (!truthy || !*truthy) return std::unexpected(Fallback::bare());
  const std::string_view key = positional->first;
  // Cutting the two characters ".$" turns "items.$" into "items", the array path that the filter
  // has to mention.
  if (!positional_predicate(filter, key.substr(0, key.size() - 2))) {
    return std::unexpected(Fallback::bare());
  }
  return {};
}

}  // namespace morvalen_core::projection
