// The pipeline engine: the stage table and the stages that need nothing but
// the document list ($match, $limit, $skip, $count, $group, $sortByCount,
// $facet); the others are delegated to their own files.
#include "morvalen_core/aggregate.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "morvalen_core/bucket.h"
#include "morvalen_core/densify.h"
#include "morvalen_core/fill.h"
#include "morvalen_core/group.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_core/query.h"
#include "morvalen_core/windowfields.h"

namespace morvalen_core::aggregate {
namespace {

// The error for a stage or argument that is turned down here without further detail.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// Borrows the caller's variables and collation, so it must not outlive the apply_pipeline call
// that builds it. In this file only match_stage and facet_stage read coll.
struct StageContext {
  const BsonDocument& vars;
  const collation::Collation* coll;
};

using StageFn = Result<Documents> (*)(const BsonValue& arg, Documents docs,
                                      const StageContext& ctx);

// Filters in place: kept documents slide forward over dropped ones, so their order is preserved
// and no second list is needed. An error in any clause gives up the whole list.
Result<Documents> match_stage(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  if (!arg.is_document()) return bare();
  const BsonDocument& filter = arg.as_document();
  size_t kept = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    bool keep = true;
    for (const auto& [name, value] : filter) {
      // The clauses are joined by AND, so the first that fails settles the document; an empty
      // filter keeps them all.
      auto r = query::match_clause(docs[i], name, value, ctx.vars, ctx.coll);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) {
        keep = false;
        break;
      }
    }
    if (keep) {
      // The test avoids moving a document onto itself while nothing has been dropped yet.
      if (kept != i) docs[kept] = std::move(docs[i]);
      ++kept;
    }
  }
  // Cuts off the tail, which holds dropped or moved-from documents.
  docs.resize(kept);
  return docs;
}

Result<Documents> limit_stage(const BsonValue& arg, Documents docs, const StageContext&) {
  auto n = stage_nonneg_int(arg);
  if (!n) return std::unexpected(std::move(n.error()));
  // A limit of zero is refused, whereas skip_stage accepts zero and removes nothing.
  if (*n == 0) return bare();
  // Resizes only downwards; a limit above the size would otherwise pad the list with empty
  // documents. The cast is sound because the count is not negative.
  if (static_cast<uint64_t>(*n) < docs.size()) docs.resize(static_cast<size_t>(*n));
  return docs;
}

Result<Documents> skip_stage(const BsonValue& arg, Documents docs, const StageContext&) {
  auto n = stage_nonneg_int(arg);
  if (!n) return std::unexpected(std::move(n.error()));
  // Settled before any iterator arithmetic, so a huge count, such as one saturated to the int64
  // maximum, can't step past the end.
  if (static_cast<uint64_t>(*n) >= docs.size()) return Documents{};
  docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(*n));
  return docs;
}

Result<Documents> count_stage(const BsonValue& arg, Documents docs, const StageContext&) {
  if (!arg.is_string()) return bare();
  const std::string& name = arg.as_string();
  // The name becomes a top-level field of the result, so an empty name, a leading dollar, a dot
  // and "_id" are refused.
  if (name.empty() || name.starts_with('$') || name.find('.') != std::string::npos ||
      name == "_id") {
    return bare();
  }
  const uint64_t n = docs.size();
  BsonDocument out;
  // The count is an int32 while it fits and an int64 from 2^31 on.
  if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    out.append(name, BsonValue(static_cast<int32_t>(n)));
  } else {
    out.append(name, BsonValue(static_cast<int64_t>(n)));
  }
  Documents result;
  result.push_back(std::move(out));
  return result;
}

// Every document goes into the grouper before any result exists; finish then produces the output
// list. The first error from add ends the stage.
Result<Documents> group_stage(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  auto grouper = group::Grouper::for_stage(arg, ctx.vars);
  if (!grouper) return std::unexpected(std::move(grouper.error()));
  for (const BsonDocument& doc : docs) {
    if (auto r = grouper->add(doc); !r) return std::unexpected(std::move(r.error()));
  }
  return grouper->finish();
}

Result<Documents> sort_by_count(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return group::sort_by_count_stage(arg, docs, ctx.vars);
}

// A facet's stage list: non-empty documents, none of them a nested $facet.
bool valid_facet(const BsonValue& v) {
  // An empty array passes and yields a facet that holds the input unchanged. The type test must
  // come first, as the later ones read the value as a document.
  if (!v.is_array()) return false;
  for (const BsonValue& s : v.as_array()) {
    if (!s.is_document() || s.as_document().empty() || s.as_document().contains("$facet")) {
      return false;
    }
  }
  return true;
}

// Produces one document with an array per facet: with a as [{$limit: 1}] and b as [], three inputs
// give one element in a and three in b. Facets are checked and run one at a time, and the first
// failure ends the stage.
Result<Documents> facet_stage(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  if (!arg.is_document() || arg.as_document().empty()) return bare();
  const BsonDocument& facets = arg.as_document();
  BsonDocument out;
  for (size_t i = 0; i < facets.size(); ++i) {
    const auto& [name, stages] = facets.at(i);
    if (!valid_facet(stages)) return bare();
    // Only the last facet may consume the input itself.
    Documents input = i + 1 == facets.size() ? std::move(docs) : docs;
    // This calls back into the pipeline runner, but valid_facet has refused a nested $facet, so
    // the recursion goes no deeper through this stage.
    auto r = apply_pipeline(std::move(input), stages.as_array(), ctx.vars, ctx.coll);
    if (!r) return std::unexpected(std::move(r.error()));
    BsonArray arr;
    arr.reserve(r->size());
    for (BsonDocument& d : *r) arr.emplace_back(std::move(d));
    BsonValue facet(std::move(arr));
    // Each $facet puts its input two levels down: a long pipeline of them
    // would nest without bound.
    if (auto deep = check_write_depth("$facet", name, facet); !deep) {
      return std::unexpected(std::move(deep.error()));
    }
    out.set(name, std::move(facet));
  }
  Documents result;
  result.push_back(std::move(out));
  return result;
}

// Like the other short wrappers, this gives a stage function the StageFn signature, so that
// kStages can hold plain function pointers.
Result<Documents> project(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return project_stage(arg, std::move(docs), ctx.vars);
}

Result<Documents> add_fields(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return add_fields_stage(arg, std::move(docs), ctx.vars);
}

// $set runs the same code as $addFields and differs only in the stage name it passes on.
Result<Documents> set_fields(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return add_fields_stage(arg, std::move(docs), ctx.vars, "$set");
}

Result<Documents> unset(const BsonValue& arg, Documents docs, const StageContext&) {
  return unset_stage(arg, std::move(docs));
}

Result<Documents> sort(const BsonValue& arg, Documents docs, const StageContext&) {
  return sort_stage(std::move(docs), arg);
}

Result<Documents> unwind(const BsonValue& arg, Documents docs, const StageContext&) {
  return unwind_stage(std::move(docs), arg);
}

// Shared by $replaceRoot and $replaceWith, which differ in where the expression comes from and in
// the names passed on. The new root is computed from the old document and stored only after its
// depth check passes.
Result<Documents> replace_each(Documents docs, const BsonValue& expr, const StageContext& ctx,
                               std::string_view stage, std::string_view label) {
  for (BsonDocument& doc : docs) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    auto next = replace_root_one(doc, expr, ctx.vars, label);
    if (!next) return std::unexpected(std::move(next.error()));
    // A root that wraps the old one nests one level deeper each time.
    if (auto deep = check_root_depth(stage, *next); !deep) {
      return std::unexpected(std::move(deep.error()));
    }
    doc = std::move(*next);
  }
  return docs;
}

Result<Documents> replace_root(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  // A non-document argument and a missing newRoot both end as a null pointer and get the same
  // refusal.
  const BsonValue* expr = arg.is_document() ? arg.as_document().get("newRoot") : nullptr;
  if (expr == nullptr) return bare();
  return replace_each(std::move(docs), *expr, ctx, "$replaceRoot", kNewRootLabel);
}

// The argument is itself the expression: {$replaceWith: "$a"} picks the same root as
// {$replaceRoot: {newRoot: "$a"}}.
Result<Documents> replace_with(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return replace_each(std::move(docs), arg, ctx, "$replaceWith", kReplacementLabel);
}

Result<Documents> redact(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  // The variables are extended once and shared by all documents.
  const BsonDocument vars = redact_vars(ctx.vars);
  size_t kept = 0;
  for (BsonDocument& doc : docs) {
    auto r = redact_subdoc(doc, arg, vars);
    if (!r) return std::unexpected(std::move(r.error()));
    // There are three outcomes: an error, handled above, an empty optional that drops the
    // document, and a document to keep. kept never runs ahead of the document being read, so no
    // unread one is overwritten.
    if (*r) docs[kept++] = std::move(**r);
  }
  docs.resize(kept);
  return docs;
}

Result<Documents> bucket(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return group::bucket_stage(arg, docs, ctx.vars);
}

Result<Documents> bucket_auto(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return group::bucket_auto_stage(arg, docs, ctx.vars);
}

Result<Documents> densify(const BsonValue& arg, Documents docs, const StageContext&) {
  if (!arg.is_document()) return bare();
  return densify::densify_stage(arg, std::move(docs));
}

Result<Documents> set_window_fields(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return windowfields::set_window_fields_stage(arg, std::move(docs), ctx.vars);
}

Result<Documents> fill(const BsonValue& arg, Documents docs, const StageContext& ctx) {
  return fill::fill_stage(arg, std::move(docs), ctx.vars);
}

// The name includes the dollar sign and is matched exactly, case included.
struct StageEntry {
  std::string_view name;
  StageFn run;  // null: a stage this core does not run yet
};

// A new stage needs a function of type StageFn and a row here. The names are distinct, so the
// order of rows does not affect the result of a lookup.
constexpr StageEntry kStages[] = {
    {"$match", match_stage},
    {"$project", project},
    {"$addFields", add_fields},
    {"$set", set_fields},
    {"$unset", unset},
    {"$limit", limit_stage},
    {"$skip", skip_stage},
    {"$count", count_stage},
    {"$sort", sort},
    {"$unwind", unwind},
    {"$replaceRoot", replace_root},
    {"$replaceWith", replace_with},
    {"$group", group_stage},
    {"$sortByCount", sort_by_count},
    {"$bucket", bucket},
    {"$bucketAuto", bucket_auto},
    {"$facet", facet_stage},
    {"$redact", redact},
    {"$setWindowFields", set_window_fields},
    {"$densify", densify},
    {"$fill", fill},
};

// An unlisted name and a row with a null function look the same to the caller, which refuses both.
StageFn find_stage(std::string_view name) {
  for (const StageEntry& e : kStages) {
    if (e.name == name) return e.run;
  }
  return nullptr;
}

// Accepts whole, non-negative numbers only: 2.0 gives 2, while 2.5, -1, NaN and the infinities are
// refused.
Result<int64_t> count_from_double(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return bare();
  if (d < 0) return bare();
  // 2^63 and above saturate to the largest count.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The value is now whole and within 0 to below 2^63, so the cast is exact; a negative zero
  // becomes 0. Casting a larger double would be undefined behaviour.
  return static_cast<int64_t>(d);
}

}  // namespace

// Reads the count for $limit and $skip. Integers reach the sign check at the end, while doubles
// and decimals leave early through count_from_double, which does its own.
Result<int64_t> stage_nonneg_int(const BsonValue& v) {
  int64_t n = 0;
  if (v.is_int32()) {
    n = v.as_int32();
  } else if (v.is_int64()) {
    n = v.as_int64();
  } else if (v.is_double()) {
    return count_from_double(v.as_double());
  } else if (v.is_decimal()) {
    const std::string text = v.as_decimal().to_string();
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, so a partly parsed number is refused.
    if (text.empty() || end != text.c_str() + text.size()) return bare();
    return count_from_double(d);
  } else {
    return bare();
  }
  if (n < 0) return bare();
  return n;
}

// Hands the list from stage to stage by move, so each stage owns its input and may rework it in
// place. With no stages the input comes back unchanged. After an error no partial result is
// returned.
Result<Documents> apply_pipeline(Documents documents, std::span<const BsonValue> stages,
                                 const BsonDocument& variables,
                                 const collation::Collation* collation) {
  const StageContext ctx{variables, collation};
  for (const BsonValue& stage : stages) {
    // A stage is a document with exactly one field, its name mapped to its argument. Stages are
    // checked only when reached, so earlier ones have already run when a bad one is found.
    if (!stage.is_document() || stage.as_document().size() != 1) return bare();
    const auto& [name, arg] = stage.as_document().at(0);
    const StageFn run = find_stage(name);
    if (run == nullptr) return bare();
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    // documents is left moved-from here and must be refilled from the result before the next
    // round.
    auto next = run(arg, std::move(documents), ctx);
    if (!next) return next;
    documents = std::move(*next);
  }
  return documents;
}

// For callers that need their list afterwards. A leading $bucket or $bucketAuto reads the list
// where it is, and only its output enters the rest of the pipeline; any other pipeline starts from
// a copy.
Result<Documents> apply_pipeline_keeping(const Documents& documents,
                                         std::span<const BsonValue> stages,
                                         const BsonDocument& variables,
                                         const collation::Collation* collation) {
  // An empty pipeline or a malformed first stage falls through to apply_pipeline, which returns
  // the copy or refuses the stage.
  if (!stages.empty() && stages.front().is_document() && stages.front().as_document().size() == 1) {
    const auto& [name, arg] = stages.front().as_document().at(0);
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    Result<Documents> first;
    if (name == "$bucket") {
      first = group::bucket_stage(arg, documents, variables);
    } else if (name == "$bucketAuto") {
      first = group::bucket_auto_stage(arg, documents, variables);
    }
    if (name == "$bucket" || name == "$bucketAuto") {
      if (!first) return first;
      // The first stage has already run, so the rest starts at the second; leaving it in would
      // bucket the buckets.
      return apply_pipeline(std::move(*first), stages.subspan(1), variables, collation);
    }
  }
  // Passing the const list to a by-value parameter makes the copy that keeps the caller's
  // documents intact.
  return apply_pipeline(documents, stages, variables, collation);
}

}  // namespace morvalen_core::aggregate
