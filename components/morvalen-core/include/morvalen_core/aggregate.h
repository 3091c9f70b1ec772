// The in-memory aggregation pipeline: a list of stage documents run in order
// over a list of documents, each stage taking the complete list of the one
// before and returning a new one.
//
// A stage the engine does not run, or an argument it does not accept, gives
// the bare fall-back signal; argument messages belong to the command that
// checks a pipeline before running it. Server errors of stages and
// expressions pass through unchanged. The engine keeps no state and sets no
// limit on the number or size of documents: callers that need one enforce it.
//
// Thread safety: pure and re-entrant; the variables and collation are only
// read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/fallback.h"
#include "morvalen_core/spill.h"

namespace morvalen_core::aggregate {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;
using Documents = std::vector<BsonDocument>;

// Runs `stages` over `documents`, which it consumes. Only `$match` and the
// sub-pipelines of `$facet` see the collation.
Result<Documents> apply_pipeline(Documents documents, std::span<const BsonValue> stages,
                                 const BsonDocument& variables,
                                 const collation::Collation* collation = nullptr);

// As apply_pipeline, leaving `documents` as they are: a first stage that
// only reads its input (`$bucket`, `$bucketAuto`) runs over them where they
// lie; before any other, the stages get a copy.
Result<Documents> apply_pipeline_keeping(const Documents& documents,
                                         std::span<const BsonValue> stages,
                                         const BsonDocument& variables,
                                         const collation::Collation* collation = nullptr);

// A non-negative whole count from an int32, int64, integral double or
// Decimal128; the bare signal otherwise.
Result<int64_t> stage_nonneg_int(const BsonValue& v);

// `$sort`: a stable sort by the keys of a {path: 1 | -1, ...} document.
Result<Documents> sort_stage(Documents documents, const BsonValue& spec);

// A `$sort` stage fed one document at a time, for callers that stream its
// input. While what it holds stays within its budget it sorts exactly as
// sort_stage does; past the budget it writes what it holds as a sorted run
// of (sort key bytes, document bytes) to a spill file, and the answer is
// the merge of the runs, in the same stable order. The files belong to the
// sorter until finish() hands them to the stream it returns.
class StageSorter {
 public:
  // The bare signal for a specification sort_stage refuses. `budget`
  // (borrowed; none: never spill) must outlive the sorter.
  static Result<StageSorter> for_stage(const BsonValue& spec, const spill::Budget* budget);

  Result<void> add(BsonDocument doc);

  // Either the sorted documents (nothing spilled) or, once runs were
  // spilled, a stream of the sorted documents' bytes.
  struct Sorted {
    Documents docs;
    std::unique_ptr<spill::DocStream> stream;
  };
  Result<Sorted> finish();
  size_t runs_spilled() const { return runs_.size(); }

 private:
  StageSorter() = default;
  Result<void> spill_held();
  Result<std::vector<spill::SortItem>> keyed_held();

  BsonValue spec_;
  std::vector<std::pair<std::string, bool>> fields_;  // (path, descending)
  spill::Directions descending_;
  const spill::Budget* budget_ = nullptr;
  Documents held_;
  size_t held_bytes_ = 0;
  // The arrival number of held_[0].
  uint64_t held_seq_ = 0;
  std::vector<spill::SpillFile> runs_;
};

// `$unwind`: one document per element of the array at the path.
Result<Documents> unwind_stage(Documents documents, const BsonValue& arg);

// One `$unwind` stage applied a document at a time, for a caller that
// makes the arrays itself and hands each document on as it is ready. The
// views point into the stage's spec, which must outlive this.
class Unwinder {
 public:
  // None when the stage's argument is one unwind_stage refuses.
  static std::optional<Unwinder> for_stage(const BsonValue& arg);
  // The unwound path, without its leading "$".
  std::string_view path() const { return path_; }
  // Whether a document without an array there is kept, and whether each
  // output names its element's position.
  bool preserves() const { return preserve_; }
  bool has_index_field() const { return index_field_.has_value(); }
  // Appends the outputs of `doc` to `out`: one per element of the array
  // at the path, the document alone when there is no array and it is to
  // be kept, nothing when it is dropped. The bare signal when the
  // element's write is refused.
  Result<void> add(BsonDocument doc, Documents& out) const;
  // As add for `doc` with `elements` as the array at the path, where a
  // value other than an array stands now, reached through documents only:
  // the array itself is never built.
  Result<void> add_elements(BsonDocument doc, BsonArray elements, Documents& out) const;
  // As add_elements, copying each element from an array held elsewhere.
  Result<void> add_copies(BsonDocument doc, std::span<const BsonValue> elements,
                          Documents& out) const;

 private:
  // An empty array's document: kept without the path when asked to be.
  void keep_emptied(BsonDocument doc, Documents& out) const;

  std::string_view path_;
  std::vector<std::string_view> parts_;
  bool preserve_ = false;
  std::optional<std::string_view> index_field_;
};

// `$project`, `$addFields`/`$set` and `$unset`. `stage` names the stage in
// the nesting error below.
Result<Documents> project_stage(const BsonValue& arg, Documents documents,
                                const BsonDocument& variables);
Result<Documents> add_fields_stage(const BsonValue& arg, Documents documents,
                                   const BsonDocument& variables,
                                   std::string_view stage = "$addFields");

// A stage that writes a value at a dotted path of its own may not build a
// document nested deeper than kMaxBsonDepth: every later copy, comparison
// and destruction of the document recurses along its nesting, and a path of
// many thousand components would exhaust the stack. A path of more than
// kMaxBsonDepth components, or a value that would reach past the limit at
// its path, is the error kNestingTooDeepCode, "<stage> result exceeds the
// maximum nesting depth of 200".
inline constexpr int32_t kNestingTooDeepCode = 10334;  // BSONObjectTooLarge
// Whether the path alone has more components than a document may nest.
bool path_nests_too_deep(std::string_view path);
Result<void> check_write_depth(std::string_view stage, std::string_view path,
                               const BsonValue& value);
// The same limit for a document that a stage makes whole, as the new root.
Result<void> check_root_depth(std::string_view stage, const BsonDocument& document);
Result<Documents> unset_stage(const BsonValue& arg, Documents documents);

// ---------------------------------------------------------------------------
// Values quoted in messages.

// A short single-line text of a value in the shell's notation, for error
// messages read by people: {a: 1, b: "x", c: [true, null]}. Never fails.
std::string render_value_compact(const BsonValue& value);

// ---------------------------------------------------------------------------
// `$replaceRoot` and `$replaceWith`.

// The labels that name the new-root expression in the stages' error.
inline constexpr std::string_view kNewRootLabel = "'newRoot' expression";
inline constexpr std::string_view kReplacementLabel = "'replacement document'";

// The document that `expr` computes from `document`; error 40228 when the
// value is not a document.
Result<BsonDocument> replace_root_one(const BsonDocument& document, const BsonValue& expr,
                                      const BsonDocument& variables, std::string_view label);

// The part of `document` that `expr` reads: the whole document when that
// cannot be known.
BsonDocument input_document(const BsonDocument& document, const BsonValue& expr);

// ---------------------------------------------------------------------------
// `$redact`.

// The variables document with KEEP, PRUNE and DESCEND bound to their markers.
BsonDocument redact_vars(const BsonDocument& variables);

enum class RedactDecision : uint8_t { kKeep, kPrune, kDescend };
// One decision of the expression for `document`, or the value it gave when
// that is none of the markers.
using Decision = std::variant<RedactDecision, BsonValue>;
Result<Decision> redact_decide(const BsonDocument& document, const BsonValue& expr,
                               const BsonDocument& redact_variables);

// The redacted document, or no value when it is pruned as a whole.
Result<std::optional<BsonDocument>> redact_subdoc(const BsonDocument& document,
                                                  const BsonValue& expr,
                                                  const BsonDocument& redact_variables);
Result<BsonArray> redact_list(const BsonArray& elements, const BsonValue& expr,
                              const BsonDocument& redact_variables);

// ---------------------------------------------------------------------------
// Naming the runtime error of a pipeline that fell back.

// An error the analysis names: the constant flag says that a constant
// expression raised it, which the command reports as an optimiser failure.
struct RuntimeError {
  std::string message;
  int32_t code = 0;
  bool constant = false;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The error of a `$redact` expression that answers anything but a marker at
// the top level of a document.
std::optional<RuntimeError> redact_runtime_error(const Documents& documents,
                                                 std::span<const BsonValue> stages,
                                                 const BsonDocument& variables,
                                                 const collation::Collation* collation);

// A cheap structural test: whether `runtime_error` may name an error for
// these stages, so that the caller keeps a copy of its input only then.
bool may_name_runtime_error(std::span<const BsonValue> stages);

// Re-runs prefixes of the pipeline on copies of `documents` and names the
// first runtime error it knows. Never fails.
std::optional<RuntimeError> runtime_error(const Documents& documents,
                                          std::span<const BsonValue> stages,
                                          const BsonDocument& variables,
                                          const collation::Collation* collation);

// The error that folding the constant divisions of the stages raises: it
// fails the pipeline before any document is read, over no documents too.
std::optional<RuntimeError> constant_folding_error(std::span<const BsonValue> stages,
                                                   const BsonDocument& variables);

// The first operator found that refuses a non-numeric operand, with its
// error code and operand expression.
struct NumericGuard {
  std::string_view name;
  int32_t code = 0;
  const BsonValue* operand = nullptr;
};
void collect_numeric_guard(const BsonValue& expr, std::optional<NumericGuard>& slot);

namespace switch_unmatched_fault {
// Whether `expr` holds a `$switch` without a default none of whose cases is
// true for `document`.
bool walk(const BsonValue& expr, const BsonDocument& document, const BsonDocument& variables);
}  // namespace switch_unmatched_fault

// Appends the field paths that `expr` reads (without "$"); false when the
// expression reads the whole document.
bool expression_field_paths(const BsonValue& expr, std::vector<std::string>& paths);

}  // namespace morvalen_core::aggregate
