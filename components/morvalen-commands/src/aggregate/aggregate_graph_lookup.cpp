// The $graphLookup stage: for each input document, a breadth-first walk
// over one in-memory copy of the foreign collection, from the value of
// `startWith` along connectFromField -> connectToField, each foreign
// document reached once.
#include <deque>
#include <string>
#include <unordered_set>

#include "aggregate_foreign.h"
#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/operations.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::aggregate {

namespace {

using morvalen_core::BsonArray;

constexpr std::string_view kNeedsDocument = "$graphLookup requires a document spec";
constexpr std::string_view kNeedsStrings =
    "$graphLookup requires from/connectFromField/connectToField/as as strings";
constexpr std::string_view kNeedsStart = "$graphLookup requires 'startWith'";
constexpr std::string_view kDepthNotNumeric = "$graphLookup maxDepth must be numeric";
constexpr std::string_view kStartFailed = "$graphLookup startWith expression not supported";
constexpr int64_t kDefaultMaxDepth = 100;

std::unexpected<CommandError> bad_value(std::string_view message) {
  return std::unexpected(CommandError::bad_value(std::string(message)));
}

// Only the four names are copied. `start`, `depth_field` and `restrict` point into the stage's
// spec value, which must outlive this struct.
struct GraphSpec {
  std::string from;
  std::string connect_from;
  std::string connect_to;
  std::string as;
  const BsonValue* start = nullptr;
  // The deepest level still looked up, compared with `>`: 0 gives only the direct matches of
  // `startWith`, and a negative value gives empty results.
  int64_t max_depth = kDefaultMaxDepth;
  const std::string* depth_field = nullptr;
  const BsonDocument* restrict = nullptr;
};

// The checks run in order and the first that fails decides the error, so moving one changes which
// message a spec with several faults gets.
std::expected<GraphSpec, CommandError> parse_spec(const BsonValue* spec) {
  if (!spec || !spec->is_document()) return bad_value(kNeedsDocument);
  const BsonDocument& d = spec->as_document();
  const std::string* names[4] = {};
  // The order here must match the first four members of GraphSpec, which are filled by position
  // below, and index 3 must stay `as` for the depth check.
  const char* fields[4] = {"from", "connectFromField", "connectToField", "as"};
  for (int i = 0; i < 4; ++i) {
    const BsonValue* v = d.get(fields[i]);
    if (!v || !v->is_string()) return bad_value(kNeedsStrings);
    names[i] = &v->as_string();
  }
  // An `as` path of more components than a document may nest.
  if (morvalen_core::aggregate::path_nests_too_deep(*names[3])) {
    return nesting_too_deep("$graphLookup");
  }
  GraphSpec out{*names[0], *names[1], *names[2], *names[3]};
  out.start = d.get("startWith");
  if (!out.start) return bad_value(kNeedsStart);
  if (const BsonValue* depth = d.get("maxDepth")) {
    auto n = util::as_i64(*depth);
    if (!n) return bad_value(kDepthNotNumeric);
    out.max_depth = *n;
  }
  // Unlike maxDepth, which is refused when not numeric, a depthField that is not a string or a
  // restriction that is not a document counts as absent.
  if (const BsonValue* v = d.get("depthField"); v && v->is_string()) {
    out.depth_field = &v->as_string();
  }
  if (const BsonValue* v = d.get("restrictSearchWithMatch"); v && v->is_document()) {
    out.restrict = &v->as_document();
  }
  return out;
}

bool equal(const BsonValue& a, const BsonValue& b) {
  // A comparison that gives no answer counts as unequal, so it never fails the stage.
  auto r = morvalen_core::expressions::py_eq(a, b);
  return r && *r;
}

// The walked value against a foreign document's connectToField value:
// arrays on either side compare element by element, never as wholes.
bool connects(const BsonValue& walked, const BsonValue& target) {
  auto any_equal_to = [](const BsonArray& elements, const BsonValue& v) {
    for (const auto& e : elements) {
      if (equal(e, v)) return true;
    }
    return false;
  };
  // This case must come before the single-array ones, which would compare an element with the
  // other array whole. [1, 2] connects to [2, 3] through 2; an empty array connects to nothing.
  if (walked.is_array() && target.is_array()) {
    for (const auto& e : walked.as_array()) {
      if (any_equal_to(target.as_array(), e)) return true;
    }
    return false;
  }
  if (walked.is_array()) return any_equal_to(walked.as_array(), target);
  if (target.is_array()) return any_equal_to(target.as_array(), walked);
  return equal(walked, target);
}

// A clause that cannot be evaluated makes the document unreachable; it is
// not an error of the stage.
bool passes_restriction(const BsonDocument& doc, const BsonDocument* restrict) {
  if (!restrict) return true;
  // Clauses are matched with no variables, so the enclosing ones do not reach them.
  const BsonDocument no_vars;
  for (const auto& [name, value] : * restrict) {
    auto r = morvalen_core::query::match_clause(doc, name, value, no_vars, nullptr);
    if (!r || !*r) return false;
  }
  return true;
}

// A foreign document's identity: its `_id` by type and bytes, so 1 and 1.0
// are different documents.
std::string id_key(const BsonDocument& doc) {
  BsonDocument wrapped;
  // Without an `_id` the key is that of an empty document, so all such documents share one
  // identity.
  if (const BsonValue* id = doc.get("_id")) wrapped.append("_id", *id);
  return morvalen_core::encode_document(wrapped);
}

}  // namespace

std::expected<Documents, CommandError> apply_graph_lookup(const BsonValue* spec, Documents docs,
                                                          std::string_view db,
                                                          const BsonDocument& vars,
                                                          storage::Storage& storage,
                                                          std::optional<std::string_view> ns) {
  auto parsed = parse_spec(spec);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const GraphSpec& g = *parsed;

  auto decoded = read_foreign(storage, db, g.from, "$graphLookup", vars, nullptr);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const Documents foreign_docs = std::move(*decoded);

  // What does not change during the walks is worked out once: which
  // documents the restriction admits, their identities, and the hash of
  // their connectToField values.
  std::vector<bool> reachable(foreign_docs.size());
  std::vector<std::string> ids(foreign_docs.size());
  for (size_t i = 0; i < foreign_docs.size(); ++i) {
    reachable[i] = passes_restriction(foreign_docs[i], g.restrict);
    ids[i] = id_key(foreign_docs[i]);
  }
  // With `false`, documents lacking connectToField are not filed under null, in keeping with the
  // walk, which skips a document without a target.
  const ForeignIndex index(foreign_docs, g.connect_to, false);

  for (auto& doc : docs) {
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    auto start = morvalen_core::expressions::eval(*g.start, {doc, vars});
    if (!start) {
      return std::unexpected(
          stage_expression_error(start.error(), kStartFailed, ns, doc, *g.start, vars));
    }
    // Fresh for each input document, so several inputs can reach the same foreign document. It
    // holds views into `ids`, which must not change while the walks run.
    std::unordered_set<std::string_view> visited;
    BsonArray results;
    // First in, first out keeps the depths in ascending order, so a document is recorded at the
    // smallest depth that reaches it.
    std::deque<std::pair<BsonValue, int64_t>> queue;
    queue.emplace_back(std::move(*start), 0);
    while (!queue.empty()) {
      // The pair is moved out before the pop, which destroys the queue's own element.
      auto [value, depth] = std::move(queue.front());
      queue.pop_front();
      // For a chain A, B, C with maxDepth 1, A is found at depth 0 and B at 1; B's value waits at
      // depth 2 and is dropped here, so C is not reached.
      if (depth > g.max_depth) continue;
      // The index may offer too many positions, even all of them for a value it cannot key, so
      // `connects` decides. They come ascending, which keeps matches of one value in foreign
      // order.
      for (size_t pos : index.candidates(&value)) {
        // Skipping visited documents ends cycles, as each identity queues at most one value. A
        // document the restriction bars is not walked through either.
        if (!reachable[pos] || visited.contains(ids[pos])) continue;
        const BsonDocument& f = foreign_docs[pos];
        const BsonValue* target = morvalen_core::paths::get_path(f, g.connect_to);
        if (!target || !connects(value, *target)) continue;
        visited.insert(ids[pos]);
        // A copy, because later input documents walk the same foreign documents and must not see
        // this depth field.
        BsonDocument reached = f;
        if (g.depth_field) reached.set(*g.depth_field, depth);
        results.emplace_back(std::move(reached));
        // Read from `f`, not from the copy, so a depth field of the same name cannot alter the
        // walk. A document without this field stays in the results but leads no further.
        if (const BsonValue* next = morvalen_core::paths::get_path(f, g.connect_from)) {
          queue.emplace_back(*next, depth + 1);
        }
      }
    }
    // Set only after the walk, since `startWith` may read the field that `as` replaces. With no
    // matches it holds an empty array.
    set_field_path(doc, g.as, std::move(results));
  }
  return docs;
}

}  // namespace morvalen_commands::aggregate
