// The `$group` stage: one pass over the documents with a hash index from
// group key to group, accumulators fed in stage order.
#include "morvalen_core/group.h"

#include <algorithm>
#include <unordered_map>

#include "morvalen_core/expressions.h"

namespace morvalen_core::group {
namespace {

// Groups documents by an evaluated key and feeds each group's accumulators, and also works out
// which top-level fields a stage reads. Specifications are first compiled into a list, fresh
// accumulators are made from that list for each group, documents are fed in input order, and
// finalize turns the group into an output document. The compiled list and a group's accumulators
// run in parallel, so index i means the same output field in both. A failure at any step ends the
// whole call with that error, and partial groups are dropped.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// Checks one accumulator specification: a one-field document whose name is
// an operator this core runs. No argument is looked at yet.
Result<Compiled> compile(std::string name, const BsonValue& spec) {
  // The size test must come before at(0): {$sum: 1} passes, while {} and {$sum: 1, $avg: 2}
  // decline.
  if (!spec.is_document() || spec.as_document().size() != 1) return bare();
  const auto& [op, arg] = spec.as_document().at(0);
  // The accumulator built here is thrown away; it only proves that the operator is known, which
  // fresh_accs later relies on when it dereferences new_acc unchecked.
  if (auto acc = new_acc(op); !acc) return std::unexpected(std::move(acc.error()));
  // Only the address of the argument is kept, so the specification must outlive the Compiled
  // entry.
  return Compiled{std::move(name), op, &arg};
}

// The id is the value from the first document of the group; accs follows the order of the compiled
// list.
struct Group {
  BsonValue id;
  std::vector<std::pair<std::string, Acc>> accs;
};

std::vector<std::pair<std::string, Acc>> fresh_accs(const std::vector<Compiled>& compiled) {
  std::vector<std::pair<std::string, Acc>> accs;
  accs.reserve(compiled.size());
  // The names were accepted when the stage was compiled.
  for (const Compiled& c : compiled) accs.emplace_back(c.name, *new_acc(c.op));
  return accs;
}

// Stops at the first failing accumulator. Those before it have already taken the document in, so
// the caller must abandon the accumulators on error.
Result<void> feed(std::vector<std::pair<std::string, Acc>>& accs,
                  const std::vector<Compiled>& compiled, const BsonDocument& doc,
                  const BsonDocument& vars) {
  for (size_t i = 0; i < compiled.size(); ++i) {
    if (auto r = apply_acc(accs[i].second, *compiled[i].arg, doc, vars); !r) return r;
  }
  return {};
}

// Reads the sort key for sort_by_count_stage, widening int32 to int64. A missing field or a type
// not tested here counts as 0.
int64_t count_of(const BsonDocument& d) {
  const BsonValue* v = d.get("count");
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  return 0;
}

// The accumulators whose field use `referenced_top_level_fields` can follow.
constexpr std::string_view kPlainAccumulators[] = {
    "$sum",  "$avg",      "$min",   "$max",          "$first",     "$last",
    "$push", "$addToSet", "$count", "$mergeObjects", "$stdDevPop", "$stdDevSamp",
};

}  // namespace

Result<std::vector<BsonDocument>> run_group(const BsonValue& id_expr, std::span<const AccSpec> accs,
                                            std::span<const BsonDocument> docs,
                                            const BsonDocument& vars) {
  std::vector<Compiled> compiled;
  compiled.reserve(accs.size());
  // Specifications are checked before any document is read, so an unknown accumulator declines
  // even when docs is empty.
  for (const auto& [name, spec] : accs) {
    auto c = compile(name, spec);
    if (!c) return std::unexpected(std::move(c.error()));
    compiled.push_back(std::move(*c));
  }

  std::vector<Group> groups;
  // Maps to a position, not a pointer, because push_back may move the groups. The vector also
  // keeps output in first-seen order, which the hash map would not.
  std::unordered_map<GKey, size_t, GKeyHash> index;
  for (const BsonDocument& doc : docs) {
    auto id = expressions::eval(id_expr, expressions::EvalContext{doc, vars});
    if (!id) return std::unexpected(std::move(id.error()));
    auto key = gkey(*id);
    if (!key) return std::unexpected(std::move(key.error()));
    // groups.size() is the slot a new group will take. For keys A, B, A the slots are 0, 1 and
    // then 0 again, since an existing entry keeps its value.
    auto [it, inserted] = index.try_emplace(std::move(*key), groups.size());
    if (inserted) groups.push_back(Group{std::move(*id), fresh_accs(compiled)});
    if (auto r = feed(groups[it->second].accs, compiled, doc, vars); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  std::vector<BsonDocument> out;
  out.reserve(groups.size());
  for (Group& g : groups) {
    auto d = finalize(std::move(g.id), g.accs);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// Treats all documents as one group whose id is given, so no key is evaluated. With no documents
// the fresh accumulators are still finalized into a result.
Result<BsonDocument> accumulate_into(BsonValue id, const BsonDocument& spec,
                                     std::span<const BsonDocument> docs, const BsonDocument& vars) {
  std::vector<Compiled> compiled;
  compiled.reserve(spec.size());
  for (const auto& [name, value] : spec) {
    auto c = compile(name, value);
    if (!c) return std::unexpected(std::move(c.error()));
    compiled.push_back(std::move(*c));
  }
  auto accs = fresh_accs(compiled);
  for (const BsonDocument& doc : docs) {
    if (auto r = feed(accs, compiled, doc, vars); !r) return std::unexpected(std::move(r.error()));
  }
  return finalize(std::move(id), accs);
}

Result<std::vector<BsonDocument>> sort_by_count_stage(const BsonValue& arg,
                                                      std::span<const BsonDocument> docs,
                                                      const BsonDocument& vars) {
  // Accepts "$a" or {$toLower: "$a"}, and declines "a", {a: 1} and {}.
  bool accepted = false;
  if (arg.is_string()) {
    accepted = arg.as_string().starts_with('$');
  } else if (arg.is_document() && arg.as_document().size() == 1) {
    accepted = arg.as_document().at(0).first.starts_with('$');
  }
  if (!accepted) return bare();
  // This array must stay alive through run_group, whose compiled entries point into it.
  const AccSpec count[] = {{"count", BsonValue(BsonDocument{{"$sum", BsonValue(int32_t{1})}})}};
  auto groups = run_group(arg, count, docs, vars);
  if (!groups) return groups;
  // Stability keeps ties in first-seen order: counts 2, 5, 2 become 5, then the two 2s as they
  // came.
  std::stable_sort(
      groups->begin(), groups->end(),
      [](const BsonDocument& a, const BsonDocument& b) { return count_of(a) > count_of(b); });
  return groups;
}

// Adds the top-level fields an expression reads to names. False means they cannot be determined;
// names may then be partly filled and must not be used.
bool collect_fields(const BsonValue& expr, std::set<std::string>& names) {
  if (expr.is_string()) {
    const std::string_view s = expr.as_string();
    if (s.starts_with("$$")) {
      // For "$$ROOT.a" the dot is at 4 within "ROOT.a", so var is "ROOT". Other variables add no
      // field and return true.
      const std::string_view var = s.substr(2, s.substr(2).find('.'));
      return var != "ROOT" && var != "CURRENT" && var != "REMOVE";
    }
    // "$a.b" adds "a". A lone "$" adds nothing, and without a dot the rest of the string is taken.
    if (s.starts_with('$') && s.size() > 1) names.emplace(s.substr(1, s.substr(1).find('.')));
    return true;
  }
  if (expr.is_array()) {
    for (const BsonValue& e : expr.as_array()) {
      if (!collect_fields(e, names)) return false;
    }
    return true;
  }
  if (expr.is_document()) {
    const BsonDocument& d = expr.as_document();
    if (d.size() == 1) {
      const std::string_view name = d.at(0).first;
      // The argument of $literal is not evaluated, so a "$a" inside it is plain text and not a
      // field.
      if (name == "$literal") return true;
      if (name == "$getField" || name == "$setField" || name == "$unsetField" ||
          name == "$function" || name == "$accumulator") {
        return false;
      }
      return collect_fields(d.at(0).second, names);
    }
    for (const auto& [name, value] : d) {
      if (!collect_fields(value, names)) return false;
    }
  }
  return true;
}

// An empty set means no field is read, as for {_id: null, n: {$sum: 1}}; nullopt means unknown, so
// all fields must be kept. {_id: "$a.b", n: {$sum: "$c"}} gives a and c.
std::optional<std::set<std::string>> referenced_top_level_fields(const BsonValue& stage) {
  if (!stage.is_document() || !stage.as_document().contains("_id")) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [name, value] : stage.as_document()) {
    const BsonValue* expr = &value;
    // The _id value is itself the expression, while other fields wrap theirs in an accumulator
    // that has to be unpacked first.
    if (name != "_id") {
      if (!value.is_document() || value.as_document().size() != 1) return std::nullopt;
      const auto& [op, arg] = value.as_document().at(0);
      if (std::ranges::find(kPlainAccumulators, op) == std::end(kPlainAccumulators)) {
        return std::nullopt;
      }
      expr = &arg;
    }
    if (!collect_fields(*expr, names)) return std::nullopt;
  }
  return names;
}

}  // namespace morvalen_core::group
