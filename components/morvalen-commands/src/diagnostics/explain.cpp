/*
 * Describes how a wrapped command would be read from storage, and by default also runs its query
 * to obtain counts. The request is unpacked into collection, filter, sort, hint and collation,
 * then checked for refusals before storage is touched. Storage next supplies a plan, whose kind
 * decides both how the counts are derived and whether a collection scan or an index scan under a
 * fetch is described. Those pieces are finally assembled into the planner and statistics sections,
 * with an extra stages array for aggregate.
 */
#include "morvalen_commands/explain.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/storage.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/explain.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace explain_detail {

// Puts text in double quotes for an error message. Control bytes without a short escape become
// hex, so byte 1 turns into \x01, and bytes from 0x80 up pass unchanged, which keeps UTF-8 text
// readable.
std::string quoted_literal(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // Plain char may be signed; without this cast a UTF-8 byte such as 0xC3 could be negative and
    // be taken for a control character below.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Lenient reading used for skip and limit: a missing or non-numeric value and NaN count as 0, and
// fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
int64_t integer_of(const BsonValue* value) {
  if (!value) return 0;
  if (value->is_int64()) return value->as_int64();
  if (value->is_int32()) return value->as_int32();
  if (value->is_double()) {
    const double d = value->as_double();
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; anything at or past it is held.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // Clamped before the cast below, which would be undefined for a double outside the int64_t
    // range.
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

}  // namespace explain_detail

namespace {

// Returns a pointer into doc, or null when the field is missing or is not a document. The result
// must not outlive doc or a change to it.
const BsonDocument* document_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v && v->is_document() ? &v->as_document() : nullptr;
}

// j true or int32 1, or w "majority", cannot be honoured by a command that
// writes nothing.
bool refused_write_concern(const BsonDocument& doc) {
  // Other write concerns, such as w: 1 or j: false, are let through.
  const BsonDocument* wc = document_field(doc, "writeConcern");
  if (!wc) return false;
  if (const BsonValue* j = wc->get("j")) {
    if (j->is_bool() && j->as_bool()) return true;
    if (j->is_int32() && j->as_int32() == 1) return true;
  }
  if (const BsonValue* w = wc->get("w"); w && w->is_string() && w->as_string() == "majority") {
    return true;
  }
  return false;
}

// Recognizes a {$natural: -1} hint in any of three numeric types. A hint given as an index name,
// or a key pattern without $natural, is not backward.
bool is_natural_backward(const BsonValue* hint) {
  if (!hint || !hint->is_document()) return false;
  const BsonValue* natural = hint->as_document().get("$natural");
  if (!natural) return false;
  if (natural->is_int64()) return natural->as_int64() == -1;
  if (natural->is_int32()) return natural->as_int32() == -1;
  if (natural->is_double()) return natural->as_double() == -1.0;
  return false;
}

BsonDocument with_fields_of(BsonDocument head, const BsonDocument& tail) {
  for (const auto& [name, value] : tail) head.append(name, value);
  return head;
}

}  // namespace

HandlerResult explain(const BsonDocument& body, CommandContext& ctx) {
  // The wrapped command and what planning reads of it.
  BsonDocument command;
  // If explain does not hold a document, command stays empty; the rest then runs without a
  // collection and describes a plain scan with zero counts.
  if (const BsonDocument* inner = document_field(body, "explain")) command = *inner;
  std::string command_name;
  std::string coll;
  if (!command.empty()) {
    // Field order matters: in {find: "orders", filter: ...} the first field supplies both the
    // command name and the collection. A first value that is not a string, as in {aggregate: 1},
    // leaves the collection empty.
    command_name = command.at(0).first;
    if (command.at(0).second.is_string()) coll = command.at(0).second.as_string();
  }

  BsonDocument filter;
  // The presence of filter decides, not its type: when it is there but is not a document, the
  // filter stays empty and query is not consulted.
  if (const BsonValue* f = command.get("filter")) {
    if (f->is_document()) filter = f->as_document();
  } else if (const BsonDocument* q = document_field(command, "query")) {
    filter = *q;
  }
  // sort, hint and pipeline point into command, so command must stay unmodified until the reply
  // has been built.
  const BsonDocument* sort = document_field(command, "sort");
  const BsonValue* hint = command.get("hint");
  std::optional<morvalen_core::collation::Collation> collation;
  if (const BsonDocument* c = document_field(command, "collation")) {
    collation = morvalen_core::collation::parse(*c);
  }
  const BsonValue* pipeline = command.get("pipeline");

  // A leading $match is the part of a pipeline that can serve as the query filter. For [{$match:
  // {a: 1}}, {$group: ...}] the filter becomes {a: 1}; a $match further down is not used, since
  // earlier stages may have changed the documents.
  if (command_name == "aggregate" && filter.empty() && pipeline && pipeline->is_array() &&
      !pipeline->as_array().empty()) {
    const BsonValue& first = pipeline->as_array().front();
    if (first.is_document()) {
      if (const BsonDocument* match = document_field(first.as_document(), "$match")) {
        filter = *match;
      }
    }
  }

  // Refusals that come back as finished replies, before any store access.
  if (refused_write_concern(body) || refused_write_concern(command)) {
    // The write concern is looked for both beside explain and inside the wrapped command, so
    // either place leads here.
    return CommandError(72, "InvalidOptions",
                        "Command does not support writeConcern when used with explain")
        .into_reply();
  }
  // Stays in force when verbosity is missing or is not a string; an unknown string is refused.
  std::string verbosity = "executionStats";
  if (const BsonValue* v = body.get("verbosity"); v && v->is_string()) {
    verbosity = v->as_string();
    if (verbosity != "queryPlanner" && verbosity != "executionStats" &&
        verbosity != "allPlansExecution") {
      return CommandError::bad_value("verbosity " + explain_detail::quoted_literal(verbosity) +
                                     " not recognized")
          .into_reply();
    }
  }
  const bool plan_only = verbosity == "queryPlanner";

  auto store_or = ctx.storage_or_error();
  if (!store_or) return std::unexpected(store_or.error());
  storage::Storage& store = **store_or;

  // For database shop this gives shop.orders with a collection and shop.$cmd without one.
  const std::string ns = coll.empty() ? ctx.db + ".$cmd" : ctx.db + "." + coll;
  // Points into the local optional, so collation must not be reassigned while the reference is in
  // use.
  const storage::CollationRef collation_ref = collation ? &*collation : nullptr;

  // The plan. Collation-aware reads cannot use the index order, so they
  // are always described as a scan.
  BsonDocument plan{{"kind", "COLLSCAN"}};
  // Without a collection there is nothing to ask storage about, so the COLLSCAN default stands
  // there too.
  if (!coll.empty() && !collation) {
    auto p = store.explain_plan(ctx.db, coll, filter, sort, hint);
    if (!p) return std::unexpected(util::command_error_during(p.error(), ""));
    plan = std::move(*p);
  }
  const BsonValue* kind = plan.get("kind");
  // Any kind other than IXSCAN, or a missing one, is treated as a collection scan from here on.
  const bool index_plan = kind && kind->is_string() && kind->as_string() == "IXSCAN";

  // The counts.
  int64_t n_returned = 0;
  int64_t keys_examined = 0;
  int64_t docs_examined = 0;
  // The query is really run here, and its whole result is held just to be counted. queryPlanner
  // verbosity skips this, so it costs no reads of the documents.
  if (!plan_only && !coll.empty()) {
    auto docs =
        store.find_collated(ctx.db, coll, filter, sort, hint, collation_ref, BsonDocument{});
    if (!docs) return std::unexpected(util::command_error_during(docs.error(), ""));
    n_returned = static_cast<int64_t>(docs->size());
    // The examined counts are derived, not measured. With 10 matches among 1000 documents, an
    // index plan reports 10 keys and 10 documents, while a scan reports 0 keys and all 1000
    // documents, hence the unfiltered count below.
    if (index_plan) {
      keys_examined = n_returned;
      docs_examined = n_returned;
    } else {
      auto total = store.count_collated(ctx.db, coll, BsonDocument{}, nullptr);
      if (!total) return std::unexpected(util::command_error_during(total.error(), ""));
      docs_examined = static_cast<int64_t>(*total);
    }
  }

  // The scan stage.
  const BsonDocument parsed_query = morvalen_core::explain::canonical_match(filter);
  BsonDocument scan;
  if (!index_plan) {
    scan.append("stage", "COLLSCAN");
    // An empty filter is left out of the stage instead of being shown as an empty document.
    if (!parsed_query.empty()) scan.append("filter", parsed_query);
    scan.append("direction", is_natural_backward(hint) ? "backward" : "forward");
  } else {
    // Plan fields are read by type with defaults, so a plan lacking one of them gives an empty or
    // false value, not a failure.
    BsonDocument key_pattern;
    if (const BsonDocument* kp = document_field(plan, "keyPattern")) key_pattern = *kp;
    std::string index_name;
    if (const BsonValue* n = plan.get("indexName"); n && n->is_string()) {
      index_name = n->as_string();
    }
    bool multikey = false;
    if (const BsonValue* m = plan.get("multikey"); m && m->is_bool()) multikey = m->as_bool();

    // The index's own specification; a failed listing leaves it empty.
    BsonDocument spec;
    if (!coll.empty()) {
      if (auto specs = store.list_indexes(ctx.db, coll)) {
        for (const auto& s : *specs) {
          const BsonValue* name = s.get("name");
          // Specifications are matched by name, since the plan identifies its index that way and
          // does not carry flags such as unique or sparse that are read from the specification.
          if (name && name->is_string() && name->as_string() == index_name) {
            spec = s;
            break;
          }
        }
      }
    }

    // Conditions the index keys do not cover are left for the fetch stage. With index {a: 1} and
    // filter {a: 5, b: 2} the residual is {b: 2}. Names are compared at the top level, so an $or
    // goes to the residual whole.
    BsonDocument residual;
    for (const auto& [name, value] : filter) {
      if (!key_pattern.contains(name)) residual.append(name, value);
    }
    BsonDocument multikey_paths;
    // The multikey flag covers the index as a whole, so it is applied to every key: {a: 1, b: 1}
    // gives {a: ["a"], b: ["b"]} when set and empty arrays otherwise.
    for (const auto& [name, value] : key_pattern) {
      multikey_paths.append(name, multikey ? BsonArray{BsonValue(name)} : BsonArray{});
    }
    // Missing and non-boolean flags read as false, which is also what an empty specification
    // yields.
    auto bool_of = [&](std::string_view field) {
      const BsonValue* v = spec.get(field);
      return v && v->is_bool() && v->as_bool();
    };
    const BsonValue* version = spec.get("v");
    std::string direction = "forward";
    if (const BsonValue* d = plan.get("direction"); d && d->is_string()) direction = d->as_string();

    // key_pattern is copied, and the version falls back to 2 when the specification has no int32
    // v.
    BsonDocument ixscan{
        {"stage", "IXSCAN"},
        {"keyPattern", key_pattern},
        {"indexName", index_name},
        {"isMultiKey", multikey},
        {"multiKeyPaths", std::move(multikey_paths)},
        {"isUnique", bool_of("unique")},
        {"isSparse", bool_of("sparse")},
        {"isPartial", spec.contains("partialFilterExpression")},
        {"indexVersion", version && version->is_int32() ? version->as_int32() : int32_t{2}},
        {"direction", direction}};
    // The index scan becomes the input of a fetch, which carries the residual filter because those
    // fields are read from the document itself.
    scan.append("stage", "FETCH");
    if (!residual.empty()) {
      scan.append("filter", morvalen_core::explain::canonical_match(BsonValue(residual)));
    }
    scan.append("inputStage", std::move(ixscan));
  }

  // For commands other than find the bare scan is the winning plan. The copy matters because find
  // moves scan away just below.
  BsonDocument winning = scan;
  if (command_name == "find") {
    const BsonValue* sorted = plan.get("sortedByIndex");
    // Wraps the scan with what find asks for beyond the filter. The flag says whether the index
    // already delivers the requested order; a missing or non-boolean value counts as no.
    winning = morvalen_core::explain::build_stage_tree(
        std::move(scan), sort, sorted && sorted->is_bool() && sorted->as_bool(),
        document_field(command, "projection"), explain_detail::integer_of(command.get("skip")),
        explain_detail::integer_of(command.get("limit")));
  }

  // with_fields_of puts isCached ahead of the plan's own fields, so stage follows it.
  BsonDocument query_planner{
      {"namespace", ns},
      {"indexFilterSet", false},
      {"parsedQuery", parsed_query},
      {"winningPlan", with_fields_of(BsonDocument{{"isCached", false}}, winning)},
      {"rejectedPlans", BsonArray{}}};

  // Built from the plan kind and the count alone, so it shows the read stages and not the sort,
  // projection, skip or limit that winningPlan may contain.
  BsonDocument execution_stages =
      index_plan ? BsonDocument{{"stage", "FETCH"},
                                {"nReturned", n_returned},
                                {"inputStage",
                                 BsonDocument{{"stage", "IXSCAN"}, {"nReturned", n_returned}}}}
                 : BsonDocument{{"stage", "COLLSCAN"}, {"nReturned", n_returned}};
  BsonDocument execution_stats{
      {"executionSuccess", true},           {"nReturned", n_returned},
      {"executionTimeMillis", int64_t{0}},  {"totalKeysExamined", keys_examined},
      {"totalDocsExamined", docs_examined}, {"executionStages", std::move(execution_stages)}};
  // The array is empty, in line with rejectedPlans above: no alternative plans are reported.
  if (verbosity == "allPlansExecution") execution_stats.append("allPlansExecution", BsonArray{});

  BsonDocument server_info{{"host", "morvalen"},
                           {"port", int32_t{0}},
                           {"version", "8.2.11"},
                           {"gitVersion", std::string(40, '0')}};

  BsonDocument reply;
  if (command_name == "aggregate") {
    // The planner and statistics sections are copied here because both are moved into the top
    // level of the reply further down; moving them here would leave those fields empty.
    BsonDocument cursor{{"queryPlanner", query_planner}};
    if (!plan_only) cursor.append("executionStats", execution_stats);
    BsonArray stages{BsonValue(BsonDocument{{"$cursor", std::move(cursor)}})};
    if (pipeline && pipeline->is_array()) {
      // The pipeline is echoed as sent after the $cursor stage, including a leading $match whose
      // condition was already used as the filter.
      for (const auto& stage : pipeline->as_array()) stages.push_back(stage);
    }
    reply.append("stages", std::move(stages));
  }
  reply.append("queryPlanner", std::move(query_planner));
  // Left out for queryPlanner, where the counts were never gathered and would show misleading
  // zeros.
  if (!plan_only) reply.append("executionStats", std::move(execution_stats));
  reply.append("command", command);
  reply.append("serverInfo", std::move(server_info));
  reply.append("ok", 1.0);
  return reply;
}

}  // namespace morvalen_commands::admin
