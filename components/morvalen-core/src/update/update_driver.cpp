// The update driver: checks array filters and the update document, applies
// an operator update or a replacement to a working copy, and guards "_id".
// Also finds the array positions a "$" path component refers to.
#include <fmt/format.h>

#include <algorithm>

#include "update_internal.h"

namespace morvalen_core::update {
namespace {

using detail::bare;

constexpr int32_t kDollarPrefixedFieldName = 52;

bool starts_with_dollar(std::string_view name) { return !name.empty() && name[0] == '$'; }

// Non-empty, a lower-case ASCII letter first, then ASCII letters and digits.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Every identifier that a "$[...]" of an update path uses ("$[]" gives "").
std::vector<std::string_view> used_identifiers(const BsonDocument& update) {
  std::vector<std::string_view> used;
  for (const auto& entry : update) {
    const BsonDocument* fields = entry.second.get_if<BsonDocument>();
    if (fields == nullptr) continue;
    for (const auto& field : *fields) {
      const std::string_view name = field.first;
      size_t from = 0;
      for (;;) {
        const size_t open = name.find("$[", from);
        if (open == std::string_view::npos) break;
        const size_t close = name.find(']', open + 2);
        if (close == std::string_view::npos) break;
        // In "a.$[x]" the opening is at 2 and the bracket at 5, so the name starts at 4 and has
        // length 5 - 2 - 2 = 1.
        used.push_back(name.substr(open + 2, close - open - 2));
        from = close + 1;
      }
    }
  }
  return used;
}

// Each filter names exactly one valid identifier, no two the same, and the
// update uses every one of them.
bool array_filters_valid(const BsonDocument& update, std::span<const BsonDocument> filters) {
  std::vector<std::string> seen;
  for (const BsonDocument& f : filters) {
    std::vector<std::string> ids = extract_af_identifiers(f);
    // An empty filter yields no identifier and one on both "x.a" and "y.b" yields two, so both are
    // refused.
    if (ids.size() != 1 || !valid_identifier(ids[0])) return false;
    if (std::find(seen.begin(), seen.end(), ids[0]) != seen.end()) return false;
    seen.push_back(std::move(ids[0]));
  }
  const auto used = used_identifiers(update);
  return std::all_of(seen.begin(), seen.end(), [&](const std::string& id) {
    return std::find(used.begin(), used.end(), id) != used.end();
  });
}

// Builds the replacement document and keeps the stored "_id", placing it first. With {_id:7,a:1}
// stored, {b:2,_id:7} gives {_id:7,b:2}. An upsert insert skips the check for dollar-prefixed
// names, which otherwise covers top-level fields only.
Result<BsonDocument> replace(const BsonDocument& doc, const BsonDocument& replacement,
                             bool upsert_insert) {
  if (!upsert_insert) {
    for (const auto& entry : replacement) {
      if (!starts_with_dollar(entry.first)) continue;
      Fallback f = Fallback::mongo(
          kDollarPrefixedFieldName,
          fmt::format("The dollar ($) prefixed field '{}' in '{}' is not allowed in the context "
                      "of an update's replacement document. Consider using an aggregation "
                      "pipeline with $replaceWith.",
                      entry.first, entry.first));
      f.with_executor_context();
      return std::unexpected(std::move(f));
    }
  }
  const BsonValue* id = doc.get("_id");
  // With no stored "_id" there is nothing to preserve, so the replacement is returned as it is,
  // including any "_id" of its own.
  if (id == nullptr) return replacement;
  const BsonValue* new_id = replacement.get("_id");
  // A replacement may repeat the stored "_id" but not change it.
  if (new_id != nullptr && !(*new_id == *id)) return bare();
  BsonDocument out;
  out.reserve(replacement.size() + 1);
  out.append("_id", *id);
  for (const auto& [name, value] : replacement) {
    if (name != "_id") out.append(name, value);
  }
  return out;
}

// Collects the part before the first dot of each field name, once each and in the order first
// seen. It descends into the logical operators and skips other names that begin with a dollar.
// {"$or":[{"x.a":1},{"x.b":2}]} gives just "x".
void walk(const BsonDocument& filter, std::vector<std::string>& out) {
  for (const auto& [name, value] : filter) {
    if (name == "$and" || name == "$or" || name == "$nor") {
      if (const BsonArray* arr = value.get_if<BsonArray>()) {
        for (const BsonValue& e : *arr) {
          if (const BsonDocument* d = e.get_if<BsonDocument>()) walk(*d, out);
        }
      }
      continue;
    }
    if (starts_with_dollar(name)) continue;
    const std::string id = name.substr(0, name.find('.'));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
}

}  // namespace

// Only the first field decides. An empty update therefore counts as a replacement, and
// apply_update_with checks the remaining names itself.
bool is_operator_form(const BsonDocument& update) {
  return !update.empty() && starts_with_dollar(update.at(0).first);
}

// The filters and paths are checked before the choice between replacement and operators, so both
// forms go through those checks. Operators run in document order, each seeing the result of the
// one before.
Result<BsonDocument> apply_update_with(const BsonDocument& doc, const BsonDocument& update,
                                       bool upsert_insert,
                                       std::span<const BsonDocument> array_filters,
                                       const BsonDocument& positional) {
  if (!array_filters.empty() && !array_filters_valid(update, array_filters)) return bare();

  if (auto fault = update_path_fault(update)) {
    if (fault->kind == UpdatePathFault::Kind::kConflict) return bare();
    auto spec = update_spec_error(update);
    return std::unexpected(Fallback::mongo(spec->code, spec->message));
  }

  if (!is_operator_form(update)) return replace(doc, update, upsert_insert);

  // The first name has a dollar, so a plain name further on means the two forms are mixed, and the
  // update is declined.
  for (const auto& entry : update) {
    if (!starts_with_dollar(entry.first)) return bare();
  }
  // The map holds pointers into array_filters, so the span's documents must outlive the operators'
  // run.
  ArrayFilterMap filters;
  for (const BsonDocument& f : array_filters) {
    auto ids = extract_af_identifiers(f);
    if (!ids.empty()) filters.emplace(std::move(ids[0]), &f);  // the first one wins
  }
  // Operators may fail after writing some fields. Working on a copy means that an error drops
  // those partial writes and doc stays unchanged.
  BsonDocument work = doc;
  for (const auto& [op, arg] : update) {
    if (op == "$setOnInsert" && !upsert_insert) continue;
    if (auto r = apply_op(work, op, arg, filters, positional); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Checked after all operators, so it catches both a removed and a changed "_id", whichever
  // operator did it. A document that had none may gain one.
  if (const BsonValue* id = doc.get("_id")) {
    const BsonValue* new_id = work.get("_id");
    if (new_id == nullptr || !(*new_id == *id)) return bare();
  }
  return work;
}

Result<BsonDocument> apply_update(const BsonDocument& doc, const BsonDocument& update,
                                  bool upsert_insert) {
  return apply_update_with(doc, update, upsert_insert, {}, BsonDocument{});
}

// For each array field that the filter reaches through a dotted path, gives the index of the first
// element that satisfies all of its clauses together. With a = [{x:1,y:5},{x:2,y:5}] and the
// filter {"a.x":2,"a.y":5} the result is {a:1}. A field with no such element is absent from the
// result.
BsonDocument find_positional_matches(const BsonDocument& doc, const BsonDocument& filter) {
  // Clauses grouped by the head of their path: (head, {rest: value}).
  std::vector<std::pair<std::string_view, BsonDocument>> groups;
  for (const auto& [name, value] : filter) {
    if (name.empty() || name[0] == '$') continue;
    const size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    const std::string_view head = std::string_view(name).substr(0, dot);
    const BsonValue* arr = doc.get(head);
    if (arr == nullptr || !arr->is_array()) continue;
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == head; });
    if (it == groups.end()) {
      groups.emplace_back(head, BsonDocument{});
      it = groups.end() - 1;
    }
    it->second.set(std::string_view(name).substr(dot + 1), value);
  }

  BsonDocument out;
  for (const auto& [head, clauses] : groups) {
    // The lookup cannot come back null, because a group is created only for a head that was found
    // in doc as an array.
    const BsonArray& arr = doc.get(head)->as_array();
    for (size_t i = 0; i < arr.size(); ++i) {
      // Declared outside the branch below because element may point to it until the clauses have
      // been checked. Wrapping a scalar gives clause_holds the document it needs.
      BsonDocument wrapped;
      const BsonDocument* element = arr[i].get_if<BsonDocument>();
      if (element == nullptr) {
        wrapped.append("_", arr[i]);
        element = &wrapped;
      }
      bool pass = true;
      for (const auto& [rest, value] : clauses) {
        auto r = detail::clause_holds(*element, rest, value);
        if (!r || !*r) {  // a failing clause fails the element; its error is dropped
          pass = false;
          break;
        }
      }
      if (pass) {
        out.append(std::string(head), static_cast<int64_t>(i));
        break;
      }
    }
  }
  return out;
}

// The driver takes the first entry as a filter's name, and array_filters_valid relies on the list
// having no repeats when it asks for exactly one.
std::vector<std::string> extract_af_identifiers(const BsonDocument& filter) {
  std::vector<std::string> out;
  walk(filter, out);
  return out;
}

}  // namespace morvalen_core::update
