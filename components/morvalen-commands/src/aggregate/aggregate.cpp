// The aggregate command handler, view resolution and the source read.
#include "morvalen_commands/aggregate.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "aggregate_spill.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/change_stream_cursors.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/find.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/rbac.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/group.h"
#include "morvalen_core/query.h"
#include "morvalen_core/windowfields.h"

namespace morvalen_commands::aggregate {

namespace {

using morvalen_core::BsonArray;
using Collation = morvalen_core::collation::Collation;

// The key of a stage's first field, or an empty view when the value is not a document or has no
// fields. The view points into the stage's own key, so the stage has to outlive it.
std::string_view first_field(const BsonValue& stage) {
  if (!stage.is_document() || stage.as_document().empty()) return {};
  return stage.as_document().at(0).first;
}

// Looks at the outer stages alone; a stage nested inside another stage's own pipeline is not seen.
bool any_stage_named(std::span<const BsonValue> stages, std::string_view a, std::string_view b) {
  for (const auto& stage : stages) {
    std::string_view name = first_field(stage);
    if (name == a || name == b) return true;
  }
  return false;
}

// Null stands both for a value that is not a document and for a document without the field, so
// callers need not test the type first. The pointer borrows from `v`.
const BsonValue* field_of(const BsonValue& v, std::string_view name) {
  return v.is_document() ? v.as_document().get(name) : nullptr;
}

// An int64 is converted to a double, so magnitudes past 2^53 may round. An absent value or one of
// another type gives none.
std::optional<double> plain_number(const BsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int32()) return v->as_int32();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  return std::nullopt;
}

// The `$changeStream` path: only a replica set serves it.
HandlerResult change_stream(const BsonDocument& body, CommandContext& ctx) {
  if (!ctx.repl_set_name) {
    return std::unexpected(CommandError(
        40573, "IllegalOperation", "The $changeStream stage is only supported on replica sets"));
  }
  return changestream::open_change_stream(body, ctx);
}

HandlerResult run_explain(const BsonDocument& body, CommandContext& ctx) {
  // The inner command is a copy of the body without its `explain` flag: with the flag left in, the
  // same body given to `aggregate` would take the explain branch again.
  BsonDocument inner = body;
  inner.remove("explain");
  const BsonValue* verbosity = body.get("verbosity");
  // A `verbosity` that is absent or not a string falls back to `queryPlanner` instead of being
  // refused here.
  BsonDocument request{
      {"explain", std::move(inner)},
      {"verbosity",
       verbosity && verbosity->is_string() ? verbosity->as_string() : std::string("queryPlanner")}};
  // The explain handler is found by name in the command table and called directly, with the
  // caller's own context.
  for (const auto& entry : command_table()) {
    if (entry.name == "explain") return entry.handler(request, ctx);
  }
  return std::unexpected(CommandError(59, "CommandNotFound", "no such command: 'explain'"));
}

// The checks that guard what a pipeline may do, run again once views have
// put their stages in front: a view must not carry a write stage into the
// middle of a pipeline or into a namespace the caller may not write.
Check check_resolved_pipeline(const BsonDocument& body, std::span<const BsonValue> resolved,
                              const CommandContext& ctx) {
  // Stage positions are checked again because the view's stages have shifted them: a request of
  // one stage behind a view of two now has that stage third.
  if (auto c = check_final_stages(resolved); !c) return c;
  // The later checks read the pipeline out of a command body, so they get a copy whose `pipeline`
  // is the resolved one. Given the original body they would judge the stages the caller sent and
  // miss those of the view.
  BsonDocument resolved_body = body;
  BsonArray stages(resolved.begin(), resolved.end());
  resolved_body.set("pipeline", std::move(stages));
  if (auto c = reject_synthetic_view_write("aggregate", resolved_body, ctx.db); !c) return c;
  // Privileges are checked against the resolved stages, and just where the context requires
  // authentication.
  if (ctx.require_auth) return authorize("aggregate", resolved_body, ctx);
  return {};
}

}  // namespace

ResolvedView resolve_view(storage::Storage& storage, std::string_view db, std::string_view coll,
                          std::span<const BsonValue> pipeline) {
  // Starts from the requested name and stages and works down one view per turn. With view `v` on
  // `w` (stages A), `w` on collection `c` (stages B) and a request of C, the pipeline grows from C
  // to A C to B A C, and the collection ends as `c`.
  ResolvedView out{std::string(coll), Stages(pipeline.begin(), pipeline.end())};
  std::set<std::string, std::less<>> visited;
  // A name that was already visited ends the loop, so views defined on each other cannot keep it
  // running.
  while (visited.insert(out.collection).second) {
    auto options = storage.get_collection_options(db, out.collection);
    // No options, or options without a string `viewOn`, mean the name is not a view that can be
    // followed, and it stays as the collection to read.
    if (!options) break;
    const BsonValue* view_on = options->get("viewOn");
    if (!view_on || !view_on->is_string()) break;
    if (const BsonValue* view_pipeline = options->get("viewPipeline");
        view_pipeline && view_pipeline->is_array()) {
      const BsonArray& front = view_pipeline->as_array();
      // The view's stages go in front because the stages gathered so far expect the view's output
      // as their input.
      out.pipeline.insert(out.pipeline.begin(), front.begin(), front.end());
    }
    out.collection = view_on->as_string();
  }
  return out;
}

// Whether the pipeline starts with a stage that makes its own documents. `read_source` then leaves
// the collection unread and hands every stage on.
bool first_stage_has_any(std::span<const BsonValue> stages) {
  if (stages.empty() || !stages.front().is_document()) return false;
  const BsonDocument& first = stages.front().as_document();
  return first.contains("$collStats") || first.contains("$indexStats") ||
         first.contains("$documents");
}

// Splits off a leading `$match` so that the store can apply it as the read's filter. With any
// other start the filter is empty, which matches every document, and all stages stay in the rest.
LiftedMatch lift_leading_match(std::span<const BsonValue> stages) {
  if (!stages.empty()) {
    const BsonValue* match = field_of(stages.front(), "$match");
    if (match && match->is_document()) {
      return {match->as_document(), Stages(stages.begin() + 1, stages.end())};
    }
  }
  return {BsonDocument{}, Stages(stages.begin(), stages.end())};
}

// Applies leading `$limit`, `$skip` and `$match` stages to the stored bytes, so that documents
// they drop are not decoded. It stops at the first stage it cannot take, and that stage and all
// after it are returned to run later. Over 10 documents, `$skip` 3 then `$limit` 5 leaves the
// fourth to the eighth and absorbs two stages.
RawPrefix reduce_raw_prefix(std::vector<storage::RawDoc> docs, std::span<const BsonValue> stages,
                            const BsonDocument& vars, const Collation* collation) {
  size_t absorbed = 0;
  for (; absorbed < stages.size(); ++absorbed) {
    const BsonValue& stage = stages[absorbed];
    if (!stage.is_document() || stage.as_document().size() != 1) break;
    const auto& [name, value] = stage.as_document().at(0);
    const bool integral = value.is_int32() || value.is_int64();
    // The 0 for a value that is not an integer is a filler: both users of `n` test `integral`
    // first.
    const int64_t n = value.is_int32() ? value.as_int32() : value.is_int64() ? value.as_int64() : 0;
    if (name == "$limit") {
      // A limit that is zero, negative or not an int32 or int64 is left in the rest, so that the
      // ordinary run of the stage deals with it.
      if (!integral || n <= 0) break;
      if (docs.size() > static_cast<uint64_t>(n)) docs.resize(static_cast<size_t>(n));
    } else if (name == "$skip") {
      if (!integral || n < 0) break;
      // Capped at the number of documents, so a skip past the end empties the list instead of
      // erasing beyond it.
      const size_t drop = std::min(docs.size(), static_cast<size_t>(n));
      docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(drop));
    } else if (name == "$match") {
      if (!value.is_document()) break;
      // Matches are copied into a second list and `docs` stays whole until the end. If one
      // document cannot be matched from its bytes, the stage is not absorbed and must still find
      // all of its input in `docs`.
      std::vector<storage::RawDoc> kept;
      bool readable = true;
      for (auto& raw : docs) {
        auto matched = morvalen_core::query::matches_raw(raw, value.as_document(), vars, collation);
        if (!matched) {
          readable = false;
          break;
        }
        if (*matched) kept.push_back(raw);
      }
      if (!readable) break;
      docs = std::move(kept);
    } else {
      break;
    }
  }
  // `absorbed` is the index of the first stage not applied, so the rest begins there; it is empty
  // when every stage was taken.
  return {std::move(docs), Stages(stages.begin() + static_cast<ptrdiff_t>(absorbed), stages.end())};
}

// Builds a `$geoWithin` filter that narrows the read for a leading `$geoNear`. None means no
// narrowing is possible, and the caller goes on without it. The stage itself still runs afterwards
// and decides on the exact distances, so the filter may let through too much but must not drop a
// document the stage would keep.
std::optional<BsonDocument> geo_near_prefilter(const BsonValue& geo_near, std::string_view db,
                                               std::string_view coll, storage::Storage& storage) {
  // Without a numeric `maxDistance` there is no circle to search in.
  auto max_distance = plain_number(field_of(geo_near, "maxDistance"));
  if (!max_distance) return std::nullopt;
  auto indexes = storage.list_indexes(db, coll);
  if (!indexes) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> geo_fields;  // (field, kind)
  for (const auto& index : *indexes) {
    const BsonValue* key = index.get("key");
    if (!key || !key->is_document()) continue;
    for (const auto& [field, kind] : key->as_document()) {
      if (!kind.is_string() || (kind.as_string() != "2dsphere" && kind.as_string() != "2d")) {
        continue;
      }
      // A field that several indexes cover is listed once, with the kind that was seen first.
      auto seen = std::find_if(geo_fields.begin(), geo_fields.end(),
                               [&](const auto& f) { return f.first == field; });
      if (seen == geo_fields.end()) geo_fields.emplace_back(field, kind.as_string());
    }
  }
  if (geo_fields.empty()) return std::nullopt;
  // The first geo field serves when the stage names none; a non-empty string `key` takes its
  // place, and must then be one of the indexed fields.
  std::string field = geo_fields.front().first;
  if (const BsonValue* key = field_of(geo_near, "key");
      key && key->is_string() && !key->as_string().empty()) {
    field = key->as_string();
  }
  auto chosen = std::find_if(geo_fields.begin(), geo_fields.end(),
                             [&](const auto& f) { return f.first == field; });
  if (chosen == geo_fields.end()) return std::nullopt;

  // Exactly two numbers make a point; anything else gives none, and so no filter.
  auto point_of = [](const BsonValue* v) -> std::optional<std::pair<double, double>> {
    if (!v || !v->is_array() || v->as_array().size() != 2) return std::nullopt;
    auto x = plain_number(&v->as_array()[0]);
    auto y = plain_number(&v->as_array()[1]);
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
  };
  const BsonValue* near = field_of(geo_near, "near");
  std::optional<std::pair<double, double>> point;
  bool spherical = false;
  // A plain array is flat unless `spherical` is true, while a GeoJSON Point counts as spherical
  // whatever that option says.
  if (near && near->is_array()) {
    point = point_of(near);
    const BsonValue* s = field_of(geo_near, "spherical");
    spherical = s && s->is_bool() && s->as_bool();
  } else if (near && near->is_document()) {
    const BsonValue* type = near->as_document().get("type");
    if (type && type->is_string() && type->as_string() == "Point") {
      point = point_of(near->as_document().get("coordinates"));
      spherical = true;
    }
  }
  if (!point) return std::nullopt;
  // The index kind has to fit the geometry: `2dsphere` for a spherical search, `2d` for a flat
  // one.
  if (chosen->second != (spherical ? "2dsphere" : "2d")) return std::nullopt;
  // Widened by one part in a billion, so that rounding does not cut off a document lying right on
  // the limit. A `maxDistance` of 1000 becomes 1000.000001.
  const double radius = *max_distance * 1.000000001;
  BsonArray center{BsonArray{point->first, point->second}};
  std::string shape;
  // `$centerSphere` takes its radius as an angle in radians, hence the division, while `$center`
  // takes it in the units of the coordinates. A spherical `maxDistance` of 6378100 gives a radius
  // just over 1.
  if (spherical) {
    shape = "$centerSphere";
    center.emplace_back(radius / 6378100.0);
  } else {
    shape = "$center";
    center.emplace_back(radius);
  }
  BsonDocument within;
  within.append(shape, std::move(center));
  BsonDocument filter;
  filter.append(field, BsonDocument{{"$geoWithin", std::move(within)}});
  return filter;
}

namespace {

// {$group: {_id: <number or null>, <name>: {$sum: 1}}} as the whole rest of
// a pipeline (what drivers send for a document count): the output field's
// name. Such a group is one document holding the number of input documents,
// which the store can count without reading them.
std::optional<std::string> counting_group(const Stages& rest) {
  if (rest.size() != 1 || !rest.front().is_document()) return std::nullopt;
  const BsonDocument& stage = rest.front().as_document();
  if (stage.size() != 1 || stage.at(0).first != "$group") return std::nullopt;
  const auto* spec = stage.at(0).second.get_if<BsonDocument>();
  if (spec == nullptr || spec->size() != 2 || spec->at(0).first != "_id") return std::nullopt;
  const BsonValue& id = spec->at(0).second;
  // A constant id puts all documents into one group. Other types are turned away, since a string
  // or a document may be an expression that differs by document.
  if (!id.is_number() && !id.is_null()) return std::nullopt;
  const auto* acc = spec->at(1).second.get_if<BsonDocument>();
  if (acc == nullptr || acc->size() != 1 || acc->at(0).first != "$sum") return std::nullopt;
  const BsonValue& one = acc->at(0).second;
  // The 1 has to be an int32: `read_source` builds the result as an integer, and a double or an
  // int64 would give a sum of another type.
  if (one.get_if<int32_t>() == nullptr || one.as_int32() != 1) return std::nullopt;
  const std::string& name = spec->at(1).first;
  // Empty names, names with a leading `$` and names with a dot are left to the ordinary `$group`
  // run.
  if (name.empty() || name[0] == '$' || name.find('.') != std::string::npos) return std::nullopt;
  return name;
}

// Whether an expression operator appears anywhere in a filter: those see
// the pipeline's variables, which a store count does not carry.
bool mentions_expr(const BsonValue& v) {
  if (const auto* d = v.get_if<BsonDocument>()) {
    // Descends through documents and arrays, so `{$or: [{a: 1}, {$expr: ...}]}` is found. A mere
    // data field with such a name counts too, which costs nothing but the shortcut.
    for (const auto& [name, inner] : *d) {
      if (name == "$expr" || name == "$where" || mentions_expr(inner)) return true;
    }
  } else if (const auto* a = v.get_if<BsonArray>()) {
    for (const BsonValue& inner : *a) {
      if (mentions_expr(inner)) return true;
    }
  }
  return false;
}

// The fields a leading `$bucket` or `$bucketAuto` reads; none when another
// stage leads or its field use cannot be known.
std::optional<std::set<std::string, std::less<>>> bucket_fields(const Stages& stages) {
  if (stages.empty() || !stages.front().is_document()) return std::nullopt;
  const BsonDocument& first = stages.front().as_document();
  if (first.size() != 1) return std::nullopt;
  const auto& [name, spec] = first.at(0);
  if (name != "$bucket" && name != "$bucketAuto") return std::nullopt;
  auto fields = morvalen_core::group::referenced_bucket_fields(spec);
  if (!fields) return std::nullopt;
  return std::set<std::string, std::less<>>(fields->begin(), fields->end());
}

// Whether a leading equality $lookup, the $unwind of its `as` path and a
// $group over the unwound documents make the whole pipeline's start: the
// three run as one pass that holds only the input and the groups.
bool leads_joined_group(const Stages& stages) {
  if (stages.size() < 3) return false;
  // A stage with more or fewer than one field is not taken as one of the three.
  for (size_t i = 0; i < 3; ++i) {
    if (!stages[i].is_document() || stages[i].as_document().size() != 1) return false;
  }
  const BsonValue* lookup = field_of(stages[0], "$lookup");
  if (lookup == nullptr || field_of(stages[2], "$group") == nullptr ||
      !unwind_of_lookup(*lookup, stages[1])) {
    return false;
  }
  const BsonDocument& spec = lookup->as_document();
  const BsonValue* local = spec.get("localField");
  const BsonValue* foreign = spec.get("foreignField");
  // A lookup with a `pipeline` of its own is not a plain equality join, even when both fields are
  // given.
  return local != nullptr && local->is_string() && foreign != nullptr && foreign->is_string() &&
         !spec.contains("pipeline");
}

// How many top-level fields the leading stages may add to each document
// before anything else reshapes it: decoded with that much room, a
// document takes the new fields where it lies instead of moving all of
// its fields to a larger block, one scattered document after another.
size_t fields_added_ahead(const Stages& stages) {
  constexpr size_t kMostRoom = 16;
  // Counts one field for each `$lookup` and one for each entry of `$addFields` or `$set`. A
  // `$match`, a `$lookup` and an `$addFields` of two fields give 3; twenty added fields give the
  // cap of 16.
  size_t room = 0;
  for (const BsonValue& stage : stages) {
    if (!stage.is_document() || stage.as_document().size() != 1) break;
    const auto& [name, spec] = stage.as_document().at(0);
    // These stages drop or reorder documents without adding fields, so the count goes on past
    // them.
    if (name == "$match" || name == "$sort" || name == "$limit" || name == "$skip") continue;
    if (name == "$lookup") {
      room += 1;
    } else if (name == "$addFields" || name == "$set") {
      if (!spec.is_document()) break;
      room += spec.as_document().size();
    } else {
      // Other stages reshape the documents; $setWindowFields among them
      // moves each into a block of its own as it writes its outputs.
      break;
    }
  }
  return std::min(room, kMostRoom);
}

// A `$setWindowFields` next over the stored documents, run over their bytes
// in place: the documents it gives, in output order with its outputs
// written in, and how many stages it took (a `$match` right after it that
// reads only its outputs is applied with it), or none where the stage must
// run over decoded documents. The stages after it start from bytes too, so
// a `$match` there drops documents before they are decoded. Only where
// nothing in the pipeline may turn an error into one named after the fact,
// or fail on a constant before any document is read: such errors are
// worded over the whole pipeline, which the decoded run keeps.
std::optional<std::pair<std::vector<storage::RawDoc>, size_t>> window_over_stored(
    const RawPrefix& reduced, const BsonDocument& vars, const Collation* collation) {
  if (reduced.rest.empty() || !reduced.rest.front().is_document()) return std::nullopt;
  const BsonDocument& first = reduced.rest.front().as_document();
  if (first.size() != 1 || first.at(0).first != "$setWindowFields") return std::nullopt;
  if (morvalen_core::aggregate::may_name_runtime_error(reduced.rest) ||
      morvalen_core::aggregate::constant_folding_error(reduced.rest, vars)) {
    return std::nullopt;
  }
  // Points into `reduced.rest`, which has to stay unchanged until the window run below has
  // returned.
  const BsonDocument* then_match = nullptr;
  if (reduced.rest.size() > 1 && reduced.rest[1].is_document() &&
      reduced.rest[1].as_document().size() == 1) {
    const auto& [name, filter] = reduced.rest[1].as_document().at(0);
    if (name == "$match" && filter.is_document()) then_match = &filter.as_document();
  }
  auto windowed = morvalen_core::windowfields::set_window_fields_raw(
      first.at(0).second, reduced.docs, vars, then_match, collation);
  if (!windowed) return std::nullopt;
  // The second number tells the caller how many stages to leave out: 2 when the `$match` was
  // applied along with the window, otherwise 1.
  return std::pair{std::move(windowed->docs), windowed->filtered ? size_t{2} : size_t{1}};
}

}  // namespace

std::expected<SourceRead, CommandError> read_source(storage::Storage& storage, std::string_view db,
                                                    std::string_view coll,
                                                    std::span<const BsonValue> stages,
                                                    const BsonValue* hint, const BsonDocument& vars,
                                                    const Collation* collation,
                                                    std::string_view run_ns) {
  // No documents, and the pipeline untouched: the first stage supplies its own input.
  if (first_stage_has_any(stages)) return SourceRead{{}, Stages(stages.begin(), stages.end())};
  LiftedMatch lifted;
  std::optional<BsonDocument> geo;
  if (!stages.empty()) {
    if (const BsonValue* g = field_of(stages.front(), "$geoNear")) {
      geo = geo_near_prefilter(*g, db, coll, storage);
    }
  }
  if (geo) {
    // The geo filter narrows the read, but `$geoNear` stays in the rest, since it still has to
    // compute the distances, sort by them and write them into the documents.
    lifted = {std::move(*geo), Stages(stages.begin(), stages.end())};
  } else {
    lifted = lift_leading_match(stages);
  }
  // The count takes neither a hint nor the pipeline's variables, so a request with a hint, or with
  // a filter that may use variables, goes the long way.
  if (auto name = counting_group(lifted.rest);
      name && !geo && hint == nullptr && !mentions_expr(BsonValue(lifted.filter))) {
    auto counted = storage.count_collated(db, coll, lifted.filter, collation);
    if (!counted) return std::unexpected(util::command_error_during(counted.error(), ""));
    Documents out;
    // A `$group` over no input gives no group at all, so a count of zero returns an empty result
    // and not a document holding 0. For three matches, `{_id: null, n: {$sum: 1}}` gives `{_id:
    // null, n: 3}`.
    if (*counted > 0) {
      const BsonDocument& spec = lifted.rest.front().as_document().at(0).second.as_document();
      BsonDocument group{{"_id", spec.at(0).second}};
      // A sum of int 1s stays an int until it no longer fits.
      if (*counted <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        group.append(*name, static_cast<int32_t>(*counted));
      } else {
        group.append(*name, static_cast<int64_t>(*counted));
      }
      out.push_back(std::move(group));
    }
    // The rest is empty because the `$group` was the last stage and its result is already in
    // `out`.
    return SourceRead{std::move(out), {}};
  }
  if (!geo) {
    // Tried before any plain read. When it yields a result, that result is returned as it stands;
    // otherwise the ways below take over with the same lifted filter and stages.
    if (auto read = read_into_blocking_stage(storage, db, coll, lifted, hint, vars, collation, run_ns)) {
      return std::move(*read);
    }
    // A bucket stage straight after the read needs every document at once,
    // but only the fields it reads: each is decoded so as it arrives, and
    // the stored bytes are never held. So is the input of a join whose
    // unwound documents a group takes, whole, with room for the joined
    // field (a few fields each: picking some of them costs more than
    // decoding them all).
    auto names = bucket_fields(lifted.rest);
    const bool joined = !names && leads_joined_group(lifted.rest);
    if (names || joined) {
      Documents docs;
      std::optional<CommandError> failed;
      // Puts the collected state back to empty, so that a visit begun again neither doubles
      // documents nor keeps an old error.
      auto restart = [&] {
        docs.clear();
        failed.reset();
      };
      auto visit = [&](std::string_view bytes) {
        std::expected<BsonDocument, CommandError> doc;
        if (joined) {
          // The 1 is the room for the field that the `$lookup` will add to the document.
          auto whole = morvalen_core::decode_document(bytes, 1);
          if (whole) {
            doc = std::move(*whole);
          } else {
            doc = std::unexpected(util::minimal_decode_err(whole.error()));
          }
        } else {
          doc = util::decode_doc_minimal(bytes, *names);
        }
        if (!doc) {
          // The visitor can answer with nothing but a bool, so the decode error is set aside here
          // and returned after the visit ends.
          failed = std::move(doc.error());
          return false;
        }
        docs.push_back(std::move(*doc));
        return true;
      };
      auto read =
          storage.visit_collated(db, coll, lifted.filter, hint, collation, vars, restart, visit);
      // A failure of the read itself is reported ahead of a decode error.
      if (!read) return std::unexpected(util::command_error_during(read.error(), ""));
      if (failed) return std::unexpected(std::move(*failed));
      return SourceRead{std::move(docs), std::move(lifted.rest)};
    }
  }
  auto raw = storage.find_collated(db, coll, lifted.filter, nullptr, hint, collation, vars);
  if (!raw) return std::unexpected(util::command_error_during(raw.error(), ""));
  // Stages behind the lifted `$match` that can work on bytes are applied before anything is
  // decoded.
  RawPrefix reduced = reduce_raw_prefix(std::move(*raw), lifted.rest, vars, collation);
  if (auto windowed = window_over_stored(reduced, vars, collation)) {
    // The window's output is still in stored form, so the stages after it get the same treatment.
    // The new prefix holds its own copy of those stages before the assignment replaces the
    // `reduced.rest` that the span views.
    reduced = reduce_raw_prefix(std::move(windowed->first),
                                std::span(reduced.rest).subspan(windowed->second), vars, collation);
  }
  std::optional<std::set<std::string>> fields;
  if (!reduced.rest.empty() && reduced.rest.front().is_document()) {
    const BsonDocument& first = reduced.rest.front().as_document();
    if (first.size() == 1 && first.at(0).first == "$group") {
      // A leading `$group` needs just the fields it refers to. When these cannot be told, `fields`
      // stays empty and whole documents are decoded.
      fields = morvalen_core::group::referenced_top_level_fields(first.at(0).second);
    }
  }
  std::expected<Documents, CommandError> decoded;
  if (fields) {
    std::set<std::string, std::less<>> names(fields->begin(), fields->end());
    decoded = util::decode_docs_minimal(std::move(reduced.docs), names);
  } else {
    // Whole documents are decoded with spare room for the fields that the next stages will add.
    decoded = util::decode_docs(std::move(reduced.docs), fields_added_ahead(reduced.rest));
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return SourceRead{std::move(*decoded), std::move(reduced.rest)};
}

HandlerResult aggregate(const BsonDocument& body, CommandContext& ctx) {
  // Argument types.
  if (auto c = argtypes::require_cursor_object(body); !c) return std::unexpected(c.error());
  if (auto c = argtypes::require_object(body, "let", "aggregate.let"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_object(body, "collation", "aggregate.collation"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_object(body, "readConcern", "aggregate.readConcern"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_hint(body, "hint"); !c) return std::unexpected(c.error());
  if (auto c = argtypes::require_bool_value(body, "allowDiskUse"); !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* pipeline_value = body.get("pipeline");
  if (pipeline_value && !pipeline_value->is_array()) {
    return std::unexpected(CommandError::type_mismatch("A pipeline must be an array of objects"));
  }
  const BsonValue* cursor = body.get("cursor");
  if (cursor && cursor->is_document()) {
    // `batchSize` is checked in its own step, because it sits inside the `cursor` document.
    if (auto c = argtypes::require_number(cursor->as_document(), "batchSize", "cursor.batchSize");
        !c) {
      return std::unexpected(c.error());
    }
  }

  const BsonValue* aggregate_value = body.get("aggregate");
  std::optional<std::string> coll;
  // With a value that is not a string, `coll` stays empty and the pipeline runs without a
  // collection: nothing is read, and the first stage starts from no documents.
  if (aggregate_value && aggregate_value->is_string()) coll = aggregate_value->as_string();
  const Stages stages = pipeline_value ? pipeline_value->as_array() : Stages{};

  // Validation.
  std::vector<std::string> let_names;
  // The names declared in `let` go to the validation, so that it knows which variables the stages
  // may refer to.
  if (const BsonValue* let = body.get("let"); let && let->is_document()) {
    for (const auto& [name, value] : let->as_document()) let_names.push_back(name);
  }
  if (auto c = validate_pipeline(stages, let_names); !c) return std::unexpected(c.error());

  // Explain branches off after the validation, so a malformed pipeline is refused in the same way
  // with or without it.
  if (const BsonValue* explain = body.get("explain");
      explain && explain->is_bool() && explain->as_bool()) {
    return run_explain(body, ctx);
  }

  if (auto c = check_final_stages(stages); !c) return std::unexpected(c.error());
  const BsonValue* read_concern = body.get("readConcern");
  const BsonValue* level = read_concern ? field_of(*read_concern, "level") : nullptr;
  const bool linearizable = level && level->is_string() && level->as_string() == "linearizable";
  if (linearizable && any_stage_named(stages, "$out", "$merge")) {
    return std::unexpected(CommandError(
        72, "InvalidOptions",
        "Aggregation stage $out/$merge cannot run with a readConcern level of 'linearizable'"));
  }
  // A change stream is answered before the storage and the cursor registry are fetched, and takes
  // none of the read path below.
  if (!stages.empty() && field_of(stages.front(), "$changeStream")) return change_stream(body, ctx);

  auto storage = ctx.storage_or_error();
  if (!storage) return std::unexpected(storage.error());
  auto registry = ctx.cursors_or_error();
  if (!registry) return std::unexpected(registry.error());

  const BsonValue* hint = body.get("hint");
  int64_t batch_size = find::kDefaultBatchSize;
  if (cursor && cursor->is_document()) {
    if (const BsonValue* b = cursor->as_document().get("batchSize")) {
      // A `batchSize` that cannot be converted to an int64 falls back to the default.
      batch_size = util::as_i64(*b).value_or(find::kDefaultBatchSize);
    }
  }
  const BsonDocument vars =
      util::resolve_let_vars(body.get("let"), (*storage)->peek_cluster_time());
  const std::optional<Collation> collation = util::collation_of(body);
  // Borrows from the local `collation`, which therefore has to live until the run is over; null
  // means no collation was given.
  const Collation* collation_ptr = collation ? &*collation : nullptr;

  Documents start;
  Stages to_run;
  std::unique_ptr<morvalen_core::spill::DocStream> sorted;
  if (!coll) {
    to_run = stages;
  } else {
    ResolvedView resolved = resolve_view(**storage, ctx.db, *coll, stages);
    // `resolve_view` does nothing to the pipeline but put stages in front, so another length means
    // that a view added some.
    if (resolved.pipeline.size() != stages.size()) {
      if (auto c = check_resolved_pipeline(body, resolved.pipeline, ctx); !c) {
        return std::unexpected(c.error());
      }
      // Asked a second time, because the `$out` or `$merge` may have come from the view and not
      // from the request.
      if (linearizable && any_stage_named(resolved.pipeline, "$out", "$merge")) {
        return std::unexpected(CommandError(
            72, "InvalidOptions",
            "Aggregation stage $out/$merge cannot run with a readConcern level of 'linearizable'"));
      }
    }
    // Reads from the collection beneath the views, while the namespace passed along, like that of
    // the cursor below, keeps the name the caller used.
    auto read = read_source(**storage, ctx.db, resolved.collection, resolved.pipeline, hint, vars,
                            collation_ptr, fmt::format("{}.{}", ctx.db, *coll));
    if (!read) return std::unexpected(read.error());
    start = std::move(read->docs);
    to_run = std::move(read->rest);
    sorted = std::move(read->sorted);
  }

  std::optional<BsonDocument> client_metadata;
  if (ctx.auth) {
    // Copied under the lock, so that the run below works on its own copy without holding the
    // mutex.
    std::lock_guard lock(ctx.auth->mu);
    client_metadata = ctx.auth->client_metadata;
  }

  // A stream from the read is the finished result: the reply is made from it directly, and `start`
  // and `to_run` are not used. `coll` is set here, since `sorted` is filled in nowhere but in the
  // branch that read a collection.
  if (sorted) {
    return reply_from_stream(std::move(sorted), batch_size, fmt::format("{}.{}", ctx.db, *coll),
                             **registry, cursors::owners_of(ctx), ctx.conn_id);
  }
  const RunInput in{
      ctx.db, coll, vars, **storage, collation_ptr, body, client_metadata, ctx.operations.get()};
  auto result = run_segmented(std::move(start), to_run, in);
  if (!result) return std::unexpected(result.error());

  // A run without a collection has no namespace of its own, so database `db` reports
  // `db.$cmd.aggregate`.
  const std::string ns =
      coll ? fmt::format("{}.{}", ctx.db, *coll) : fmt::format("{}.$cmd.aggregate", ctx.db);
  auto split = find::split_docs_into_cursor(std::move(*result), batch_size, ns, **registry, false,
                                            cursors::owners_of(ctx), ctx.conn_id);
  if (!split) return std::unexpected(split.error());
  return first_batch_reply(std::move(*split), ns);
}

}  // namespace morvalen_commands::aggregate
