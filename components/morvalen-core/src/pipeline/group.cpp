// The `$group` stage: one pass over the documents with a hash index from
// group key to group, accumulators fed in stage order.
#include "morvalen_core/group.h"

#include <algorithm>
#include <unordered_map>

#include "group_internal.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/interrupt.h"

namespace morvalen_core::group {
namespace {

// Refusal with no code or message of its own; spill_failure below is the one that carries text for
// the caller.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// A spill file that cannot be written or read back: an internal error.
constexpr int32_t kInternalErrorCode = 1;
Fallback spill_failure(std::string_view message) {
  return Fallback::mongo(kInternalErrorCode, message);
}

// Checks one accumulator specification: a one-field document whose name is
// an operator this core runs. No argument is looked at yet.
Result<Compiled> compile(std::string name, const BsonValue& spec) {
  // Exactly one field is required, so {} and {$sum: 1, $avg: "$x"} are both refused before any
  // document is read.
  if (!spec.is_document() || spec.as_document().size() != 1) return bare();
  const auto& [op, arg] = spec.as_document().at(0);
  if (auto acc = new_acc(op); !acc) return std::unexpected(std::move(acc.error()));
  // Only a pointer to the argument is kept, so the specification document must stay alive and
  // unmoved for as long as the Compiled entry is used.
  return Compiled{std::move(name), op, &arg};
}

// Builds the accumulators of one new group in the order of `compiled`. Callers pair the two
// vectors by index, so neither may be reordered or filtered alone.
std::vector<std::pair<std::string, Acc>> fresh_accs(const std::vector<Compiled>& compiled) {
  std::vector<std::pair<std::string, Acc>> accs;
  accs.reserve(compiled.size());
  // The names were accepted when the stage was compiled.
  for (const Compiled& c : compiled) accs.emplace_back(c.name, *new_acc(c.op));
  return accs;
}

// Feeds one document to each accumulator through the evaluator, for accumulate_into. It stops at
// the first error, which leaves the earlier accumulators already updated, so the accumulators are
// of no use after a failure.
Result<void> feed(std::vector<std::pair<std::string, Acc>>& accs,
                  const std::vector<Compiled>& compiled, const BsonDocument& doc,
                  const BsonDocument& vars) {
  for (size_t i = 0; i < compiled.size(); ++i) {
    if (auto r = apply_acc(accs[i].second, *compiled[i].arg, doc, vars); !r) return r;
  }
  return {};
}

// Reads the `count` field that sort_by_count_stage sorts on. A sum of ones comes back as int32
// while it fits and as int64 beyond that, so both widths are read; a missing field or one of
// another type counts as 0.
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

namespace {

struct Group {
  BsonValue id;
  std::vector<std::pair<std::string, Acc>> accs;
  // The arrival number of its first document.
  uint64_t first = 0;
};

// What a held group counts against the spill budget: its key twice (the
// index and the `_id`) and a share per accumulator. Accumulators that
// collect values grow past this; the budget bounds the number of groups.
size_t held_bytes_of(const GKey& key, size_t accs) {
  // For a 20-byte key and 3 accumulators this gives 40 + sizeof(Group) + 64 + 384 bytes. It is
  // charged once, when the group is created, and is not raised as the accumulators grow.
  return 2 * key.bytes().size() + sizeof(Group) + 64 + accs * 128;
}

}  // namespace

// Returns the path without its '$' when the expression only names a field, so that in_place can
// read it without the evaluator. "$a.b" gives "a.b"; "$", "$$ROOT", "$a..b", "$a." and "$a.$b"
// give nothing. The result is a view into the expression's own string and lives no longer than
// that string.
std::optional<std::string_view> plain_field_path(const BsonValue& expr) {
  if (!expr.is_string()) return std::nullopt;
  std::string_view s = expr.as_string();
  if (s.size() < 2 || s[0] != '$' || s[1] == '$') return std::nullopt;
  s.remove_prefix(1);
  // Every component named, none a variable or an operator.
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part[0] == '$') return std::nullopt;
    if (dot == std::string_view::npos) return s;
    start = dot + 1;
  }
}

// Looks the path up and returns a pointer into the document, without a copy. A null result does
// not mean that the value is missing, only that the evaluator must decide: it covers no plain
// path, an absent or undefined field, and a path that runs into something other than a document.
// With path a.b, {a: {b: 5}} yields the 5, while {a: [{b: 5}]} yields null.
const BsonValue* in_place(const std::optional<std::string_view>& field, const BsonDocument& doc) {
  if (!field) return nullptr;
  if (field->find('.') == std::string_view::npos) {
    const BsonValue* v = doc.get(*field);
    return v != nullptr && !v->is_undefined() ? v : nullptr;
  }
  // Through documents only: a path that meets an array evaluates to the
  // values under each element, which is the evaluator's to gather.
  const BsonDocument* at = &doc;
  for (size_t start = 0;;) {
    const size_t dot = field->find('.', start);
    const BsonValue* v = at->get(
        field->substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (v == nullptr) return nullptr;
    if (dot == std::string_view::npos) return v->is_undefined() ? nullptr : v;
    if (!v->is_document()) return nullptr;
    at = &v->as_document();
    start = dot + 1;
  }
}

// What one pass holds. add_at finds or creates a group through `index` and feeds it, or writes the
// document to `overflow` when the budget is used up. run_passes then finishes the groups and
// replays the overflow into a new State built by next_pass, until a pass leaves no overflow.
struct Grouper::State {
  // This and `vars` are references, and `compiled` points at the argument values, so the stage and
  // the variables must outlive the Grouper.
  const BsonValue& id_expr;
  const BsonDocument& vars;
  std::vector<Compiled> compiled;
  // Set when the group key is a plain field path; it is a view into the string of id_expr.
  std::optional<std::string_view> id_field;
  // Per accumulator: the field its argument reads in place when the
  // accumulator takes its argument as one value.
  std::vector<std::optional<std::string_view>> arg_fields;
  // In order of creation, which is the order of first arrival. Entries are not removed or moved
  // while a pass runs, because `index` refers to them by position.
  std::vector<Group> groups;
  // Maps a key to a position in `groups`, not to a pointer, since push_back may move the groups to
  // new storage.
  std::unordered_map<GKey, size_t, GKeyHash> index;
  // Null means no limit, and then nothing is spilled. The budget is not owned here.
  const spill::Budget* budget = nullptr;
  size_t held_bytes = 0;
  // Number for the next document from add(). Replayed documents bring their original number
  // instead, so later passes do not use this counter.
  uint64_t next_seq = 0;
  // Documents of groups not held, as (arrival number, BSON) records.
  std::optional<spill::SpillFile> overflow;
  // Records written to overflow files. A document that is spilled again in a later pass is counted
  // again.
  uint64_t spilled = 0;

  // An empty pass over the same stage, for the documents spilled.
  std::unique_ptr<State> next_pass() const {
    // The fields from `groups` on start empty except for the budget, which is carried over so that
    // a later pass can spill in its turn.
    auto pass = std::unique_ptr<State>(
        new State{id_expr, vars, compiled, id_field, arg_fields, {}, {}, budget});
    return pass;
  }
};

// The move operations and the destructor are defined in this file because unique_ptr can only
// destroy a State where the type is complete. A moved-from Grouper has no state and must not be
// used, as its methods dereference state_ unchecked.
Grouper::Grouper(std::unique_ptr<State> state) : state_(std::move(state)) {}
Grouper::Grouper(Grouper&&) noexcept = default;
Grouper& Grouper::operator=(Grouper&&) noexcept = default;
Grouper::~Grouper() = default;

// Both ways of building a Grouper end here. Each specification is checked and its argument
// classified once, so that add_at can choose between the direct lookup and the evaluator without
// inspecting the expression for every document.
Result<Grouper> Grouper::compile_all(
    const BsonValue& id_expr, std::span<const std::pair<std::string_view, const BsonValue*>> specs,
    const BsonDocument& vars) {
  auto state =
      std::unique_ptr<State>(new State{id_expr, vars, {}, plain_field_path(id_expr), {}, {}, {}});
  state->compiled.reserve(specs.size());
  for (const auto& [name, spec] : specs) {
    auto c = compile(std::string(name), *spec);
    if (!c) return std::unexpected(std::move(c.error()));
    // Dereferenced without a check because compile has just accepted this operator name. The probe
    // only serves to ask feeds_by_value about its kind.
    const Acc probe = *new_acc(c->op);
    // Pushed for every accumulator, with nullopt where the evaluator is needed, so that arg_fields
    // and compiled keep the same indexes.
    state->arg_fields.push_back(feeds_by_value(probe, *c->arg) ? plain_field_path(*c->arg)
                                                               : std::nullopt);
    state->compiled.push_back(std::move(*c));
  }
  return Grouper(std::move(state));
}

Result<Grouper> Grouper::make(const BsonValue& id_expr, std::span<const AccSpec> accs,
                              const BsonDocument& vars) {
  std::vector<std::pair<std::string_view, const BsonValue*>> specs;
  specs.reserve(accs.size());
  // The pointers go to the caller's `accs`, not to copies; those specifications have to outlive
  // the Grouper.
  for (const auto& [name, spec] : accs) specs.emplace_back(name, &spec);
  return compile_all(id_expr, specs, vars);
}

// Takes the body of the stage: `_id` is the key expression and must be present, and the remaining
// fields are accumulators in the order they are written.
Result<Grouper> Grouper::for_stage(const BsonValue& stage, const BsonDocument& vars) {
  if (!stage.is_document()) return bare();
  const BsonDocument& spec = stage.as_document();
  const BsonValue* id = spec.get("_id");
  if (id == nullptr) return bare();
  std::vector<std::pair<std::string_view, const BsonValue*>> specs;
  specs.reserve(spec.size());
  for (const auto& [name, value] : spec) {
    if (name != "_id") specs.emplace_back(name, &value);
  }
  return compile_all(*id, specs, vars);
}

// Set this before the first add. Groups created while there is no budget are not charged to
// held_bytes, so a budget set later would undercount them.
void Grouper::set_spill(const spill::Budget* budget) { state_->budget = budget; }

// The total is complete only after finish or the stream's passes have run, since later passes add
// their own spills. With three documents of three different keys and room for one group, the
// passes spill 2, 1 and 0 documents, which makes 3.
uint64_t Grouper::docs_spilled() const { return state_->spilled; }

Result<void> Grouper::add(const BsonDocument& doc) {
  // Polled before the document gets a number or touches a group, so a stop leaves the state as it
  // was.
  if (auto stop = interrupt::poll_error(); !stop) return stop;
  State& st = *state_;
  return add_at(st, doc, st.next_seq++);
}

// Takes one document with its arrival number, either new from add() or replayed by run_passes.
// `find` sets `group` to an existing or a new group, or leaves it null after spilling the
// document.
Result<void> Grouper::add_at(State& st, const BsonDocument& doc, uint64_t seq) {
  Group* group = nullptr;
  auto find = [&](const BsonValue& id) -> Result<void> {
    auto key = gkey(id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto it = st.index.find(*key); it != st.index.end()) {
      group = &st.groups[it->second];
      return {};
    }
    // A new group past the budget waits for a later pass; the first group
    // of a pass is always held, so every pass finishes some.
    if (st.budget != nullptr && st.held_bytes > st.budget->bytes && !st.groups.empty()) {
      if (!st.overflow) {
        auto file = spill::SpillFile::create(st.budget->dir);
        if (!file) return std::unexpected(spill_failure(std::move(file.error())));
        st.overflow.emplace(std::move(*file));
      }
      std::string record;
      // The original number travels with the document, because it becomes the group's `first` in a
      // later pass and decides the output order. run_passes reads the two parts back in this
      // order.
      spill::put_u64(record, seq);
      record.append(encode_document(doc));
      if (auto r = st.overflow->write(record); !r) {
        return std::unexpected(spill_failure(std::move(r.error())));
      }
      ++st.spilled;
      return {};
    }
    // Charged before the key is moved into the index on the next line.
    if (st.budget != nullptr) st.held_bytes += held_bytes_of(*key, st.compiled.size());
    // The size before push_back is the position the new group will get, so these two lines must
    // stay in this order.
    st.index.emplace(std::move(*key), st.groups.size());
    st.groups.push_back(Group{id, fresh_accs(st.compiled), seq});
    group = &st.groups.back();
    return {};
  };
  // The common case of a plain field reads the key straight from the document; the evaluator
  // settles missing values, arrays on the path and real expressions.
  if (const BsonValue* id = in_place(st.id_field, doc)) {
    if (auto r = find(*id); !r) return r;
  } else {
    auto evaluated = expressions::eval(st.id_expr, expressions::EvalContext{doc, st.vars});
    if (!evaluated) return std::unexpected(std::move(evaluated.error()));
    if (auto r = find(*evaluated); !r) return r;
  }
  // The document was spilled, which is a success here; its accumulators are fed when it is
  // replayed.
  if (group == nullptr) return {};
  for (size_t i = 0; i < st.compiled.size(); ++i) {
    Acc& acc = group->accs[i].second;
    // When the field is not there to be read, apply_acc evaluates the argument, and that is where
    // a missing field turns into null.
    if (const BsonValue* v = in_place(st.arg_fields[i], doc)) {
      if (auto r = apply_acc_value(acc, *v); !r) return r;
    } else if (auto r = apply_acc(acc, *st.compiled[i].arg, doc, st.vars); !r) {
      return r;
    }
  }
  return {};
}

// Calls `done` once per pass, with the groups of that pass complete, and frees them before the
// next pass starts. It returns when a pass has spilled nothing. `done` may move values out of the
// groups because they are cleared right after it.
Result<void> Grouper::run_passes(const std::function<Result<void>(State&)>& done) {
  auto finish_pass = [&](State& st) -> Result<void> {
    if (auto r = done(st); !r) return r;
    st.groups.clear();
    st.index.clear();
    st.held_bytes = 0;
    return {};
  };
  if (auto r = finish_pass(*state_); !r) return r;
  // Taking the file out of the state leaves `overflow` empty, so a pass's input and its own output
  // are separate files.
  std::optional<spill::SpillFile> input = std::exchange(state_->overflow, std::nullopt);
  std::string record;
  // This ends because each pass holds at least its first group, and none of that group's documents
  // are spilled again. Even with a budget of 0, three keys take three passes.
  while (input) {
    if (auto r = input->rewind(); !r) return std::unexpected(spill_failure(r.error()));
    auto pass = state_->next_pass();
    for (;;) {
      auto got = input->read(record);
      if (!got) return std::unexpected(spill_failure(std::move(got.error())));
      // End of the file, as opposed to a read error, which is handled above.
      if (!*got) break;
      std::string_view in(record);
      uint64_t seq = 0;
      if (!spill::get_u64(in, seq)) return std::unexpected(spill_failure("bad spill record"));
      auto doc = decode_document(in);
      if (!doc) return std::unexpected(spill_failure(std::move(doc.error().message)));
      if (auto r = add_at(*pass, *doc, seq); !r) return r;
    }
    state_->spilled += pass->spilled;
    if (auto r = finish_pass(*pass); !r) return r;
    // The file just read is removed here; the pass's own spill, if any,
    // is the next input.
    input = std::exchange(pass->overflow, std::nullopt);
  }
  return {};
}

// Returns every group's document in memory, ordered by first arrival. It uses up the groups and
// the overflow, so the Grouper has nothing left to finish afterwards.
Result<std::vector<BsonDocument>> Grouper::finish() {
  // (first arrival, document) of every group, pass by pass.
  std::vector<std::pair<uint64_t, BsonDocument>> done;
  // Noted before run_passes, which takes the overflow file away.
  const bool passes = state_->overflow.has_value();
  auto r = run_passes([&](State& st) -> Result<void> {
    for (Group& g : st.groups) {
      auto d = finalize(std::move(g.id), g.accs);
      if (!d) return std::unexpected(std::move(d.error()));
      done.emplace_back(g.first, std::move(*d));
    }
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // Within a pass groups are already in first-arrival order; the passes
  // interleave.
  if (passes) {
    std::stable_sort(done.begin(), done.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<BsonDocument> out;
  out.reserve(done.size());
  for (auto& [_, d] : done) out.push_back(std::move(d));
  return out;
}

// Like finish, but once documents were spilled the result is a stream merged from files, so the
// finished groups of different passes need not be in memory together.
Result<Grouper::Output> Grouper::finish_output() {
  Output out;
  if (!state_->overflow) {
    auto groups = finish();
    if (!groups) return std::unexpected(std::move(groups.error()));
    out.docs = std::move(*groups);
    return out;
  }
  // Each pass becomes a run ordered by first arrival (keys are empty, so
  // the arrival number alone orders), and the runs merge in that order.
  const spill::Directions by_arrival;
  std::vector<spill::SpillFile> runs;
  auto r = run_passes([&](State& st) -> Result<void> {
    std::vector<spill::SortItem> items;
    items.reserve(st.groups.size());
    for (Group& g : st.groups) {
      auto d = finalize(std::move(g.id), g.accs);
      if (!d) return std::unexpected(std::move(d.error()));
      items.push_back({{}, g.first, encode_document(*d)});
    }
    // An overflow exists only when a budget was set, and next_pass copies that budget, so the
    // pointer is not null in any of these passes.
    auto file = spill::write_sorted_run(items, by_arrival, st.budget->dir);
    if (!file) return std::unexpected(spill_failure(file.error()));
    runs.push_back(std::move(*file));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  out.stream = spill::merge_sorted_runs(by_arrival, {}, std::move(runs));
  return out;
}

// Groups a span of documents in memory: no budget is set, so nothing spills. Without documents
// there are no groups and the result is empty.
Result<std::vector<BsonDocument>> run_group(const BsonValue& id_expr, std::span<const AccSpec> accs,
                                            std::span<const BsonDocument> docs,
                                            const BsonDocument& vars) {
  auto grouper = Grouper::make(id_expr, accs, vars);
  if (!grouper) return std::unexpected(std::move(grouper.error()));
  for (const BsonDocument& doc : docs) {
    if (auto r = grouper->add(doc); !r) return std::unexpected(std::move(r.error()));
  }
  return grouper->finish();
}

// Folds all documents into one group under the given id, with no key evaluated. With no documents
// it still returns a document, made from the accumulators in their starting state.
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
  // The argument has to be a '$' string or a document with a single field whose name starts with
  // '$'. Constants and plain object expressions are refused.
  bool accepted = false;
  if (arg.is_string()) {
    accepted = arg.as_string().starts_with('$');
  } else if (arg.is_document() && arg.as_document().size() == 1) {
    accepted = arg.as_document().at(0).first.starts_with('$');
  }
  if (!accepted) return bare();
  // The literal 1 is what apply_acc recognises, so counting does not go through the evaluator.
  const AccSpec count[] = {{"count", BsonValue(BsonDocument{{"$sum", BsonValue(int32_t{1})}})}};
  auto groups = run_group(arg, count, docs, vars);
  if (!groups) return groups;
  // Highest count first. The sort is stable, so groups with equal counts stay in the order in
  // which their keys first arrived.
  std::stable_sort(
      groups->begin(), groups->end(),
      [](const BsonDocument& a, const BsonDocument& b) { return count_of(a) > count_of(b); });
  return groups;
}

namespace {

// collect_fields, with each field path whole (a.b) when `whole`, else by
// its first name.
bool collect_paths(const BsonValue& expr, std::set<std::string>& names, bool whole) {
  if (expr.is_string()) {
    const std::string_view s = expr.as_string();
    if (s.starts_with("$$")) {
      const std::string_view var = s.substr(2, s.substr(2).find('.'));
      // ROOT, CURRENT and REMOVE end the analysis. Other variables add no name and the walk goes
      // on, since an expression that binds a variable is itself walked.
      return var != "ROOT" && var != "CURRENT" && var != "REMOVE";
    }
    if (s.starts_with('$') && s.size() > 1) {
      // For "$a.b" this adds "a.b" when `whole` is set and "a" otherwise. A string without '$' is
      // a constant and adds nothing.
      names.emplace(whole ? s.substr(1) : s.substr(1, s.substr(1).find('.')));
    }
    return true;
  }
  if (expr.is_array()) {
    for (const BsonValue& e : expr.as_array()) {
      if (!collect_paths(e, names, whole)) return false;
    }
    return true;
  }
  if (expr.is_document()) {
    const BsonDocument& d = expr.as_document();
    if (d.size() == 1) {
      const std::string_view name = d.at(0).first;
      // Everything under $literal is data, so a "$x" in there is not a field reference.
      if (name == "$literal") return true;
      // These can reach fields without a '$' path in the expression, so a name set built from such
      // paths could lack a field that is needed.
      if (name == "$getField" || name == "$setField" || name == "$unsetField" ||
          name == "$function" || name == "$accumulator") {
        return false;
      }
      return collect_paths(d.at(0).second, names, whole);
    }
    for (const auto& [name, value] : d) {
      if (!collect_paths(value, names, whole)) return false;
    }
  }
  return true;
}

// Nullopt means that the fields are unknown and a caller may not drop any. An empty set is a real
// answer: {_id: null, n: {$sum: 1}} reads no field at all.
std::optional<std::set<std::string>> referenced_group_paths(const BsonValue& stage, bool whole) {
  if (!stage.is_document() || !stage.as_document().contains("_id")) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [name, value] : stage.as_document()) {
    const BsonValue* expr = &value;
    if (name != "_id") {
      if (!value.is_document() || value.as_document().size() != 1) return std::nullopt;
      const auto& [op, arg] = value.as_document().at(0);
      if (std::ranges::find(kPlainAccumulators, op) == std::end(kPlainAccumulators)) {
        return std::nullopt;
      }
      expr = &arg;
    }
    if (!collect_paths(*expr, names, whole)) return std::nullopt;
  }
  return names;
}

}  // namespace

bool collect_fields(const BsonValue& expr, std::set<std::string>& names) {
  return collect_paths(expr, names, false);
}

std::optional<std::set<std::string>> referenced_top_level_fields(const BsonValue& stage) {
  return referenced_group_paths(stage, false);
}

std::optional<std::set<std::string>> referenced_field_paths(const BsonValue& stage) {
  return referenced_group_paths(stage, true);
}

// The same analysis for a stage with `groupBy` and an optional `output`. Without `output`, only
// the fields of groupBy are returned. As with the group variant, nullopt means unknown.
std::optional<std::set<std::string>> referenced_bucket_fields(const BsonValue& stage) {
  if (!stage.is_document()) return std::nullopt;
  const BsonDocument& spec = stage.as_document();
  const BsonValue* group_by = spec.get("groupBy");
  if (group_by == nullptr) return std::nullopt;
  std::set<std::string> names;
  if (!collect_fields(*group_by, names)) return std::nullopt;
  const BsonValue* output = spec.get("output");
  if (output == nullptr) return names;
  if (!output->is_document()) return std::nullopt;
  for (const auto& [name, value] : output->as_document()) {
    if (!value.is_document() || value.as_document().size() != 1) return std::nullopt;
    const auto& [op, arg] = value.as_document().at(0);
    if (std::ranges::find(kPlainAccumulators, op) == std::end(kPlainAccumulators)) {
      return std::nullopt;
    }
    if (!collect_fields(arg, names)) return std::nullopt;
  }
  return names;
}

}  // namespace morvalen_core::group
