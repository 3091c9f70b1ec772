// Grouping: the `$group` stage, its group keys and the accumulators that
// fold the documents of one group into one value.
//
// A group key (`GKey`) is the hashable form of an `_id` value under which
// numerically equal numbers of any kind (1, 1.0, Int64 1, Decimal128 1.00)
// are one key, all NaNs are one key, and documents are keyed with their
// fields sorted by name. Strings compare by bytes; no collation applies.
//
// Thread safety: pure functions over borrowed values; an `Acc` belongs to one
// caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/decimal.h"
#include "morvalen_core/fallback.h"
#include "morvalen_core/spill.h"

namespace morvalen_core::group {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;

// ---------------------------------------------------------------------------
// Group keys.

// The key of one value. Internally a canonical byte encoding of the key's
// variant and payload, so that equality of the encodings is equality of the
// keys and the hash of the encoding hashes equal keys alike.
class GKey {
 public:
  GKey() = default;
  const std::string& bytes() const { return bytes_; }
  friend bool operator==(const GKey&, const GKey&) = default;

 private:
  friend Result<GKey> gkey(const BsonValue& v);
  std::string bytes_;
};

struct GKeyHash {
  size_t operator()(const GKey& k) const;
};

// The key of a value; the bare signal for code with scope, symbols,
// undefined and DB pointers, also nested in a document or array.
Result<GKey> gkey(const BsonValue& v);

// ---------------------------------------------------------------------------
// Accumulators.

// The exact running sum of `$sum` and `$avg`: an exact 128-bit integer (with
// a flag set once an int64 was added), a double, or a decimal. Once it has
// left the integer state it never returns to it.
class Num {
 public:
  enum class State : uint8_t { kInteger, kDouble, kDecimal };

  // Adds a double, int32, int64 or Decimal128 (callers skip other kinds).
  // The bare signal when a decimal conversion or addition fails.
  Result<void> add(const BsonValue& v);
  // The sum as a BSON number: int32 while an integer sum of int32 values
  // fits, int64 otherwise; the bare signal outside the int64 range.
  Result<BsonValue> into_bson() const;

  State state() const { return state_; }
  __int128 integer() const { return int_; }
  double as_double() const { return dbl_; }
  const decimal::Dec& as_decimal() const { return dec_; }

 private:
  State state_ = State::kInteger;
  __int128 int_ = 0;
  bool saw_int64_ = false;
  double dbl_ = 0;
  decimal::Dec dec_;
};

enum class AccKind : uint8_t {
  kSum,
  kCount,
  kAvg,
  kMin,
  kMax,
  kFirst,
  kLast,
  kPush,
  kAddToSet,
  kMergeObjects,
  kStdDevPop,
  kStdDevSamp,
  kPercentile,
  kMedian,
  kFirstN,
  kLastN,
  kMaxN,
  kMinN,
  kTop,
  kBottom,
  kTopN,
  kBottomN,
};

// How the n-element accumulators choose from the values they kept.
enum class NElemMode : uint8_t { kFirstN, kLastN, kMaxN, kMinN };
// How the top and bottom accumulators choose from their sorted entries.
enum class TopMode : uint8_t { kTop, kBottom, kTopN, kBottomN };

// One document seen by a top/bottom accumulator: its sort key values (one
// per sortBy field) and its output value.
struct TopEntry {
  BsonArray key;
  BsonValue output;
};

// The state of one accumulator of one group. Only the members of its kind
// are used.
struct Acc {
  AccKind kind = AccKind::kSum;
  Num num;                         // Sum, Avg
  int64_t count = 0;               // Count, Avg (values added)
  bool has_num = false;            // Avg: a number was added
  std::optional<BsonValue> value;  // Min, Max, First, Last
  BsonArray values;                // Push, AddToSet
  BsonDocument merged;             // MergeObjects
  std::vector<double> doubles;     // StdDev, Percentile, Median
  // Percentile: the ranks of the first document's argument.
  std::optional<std::vector<double>> ranks;
  int64_t n = 0;                  // NElem, TopBottom: the last document's n
  bool has_directions = false;    // TopBottom: `descending` is filled
  std::vector<bool> descending;   // TopBottom: one per sortBy field
  std::vector<TopEntry> entries;  // TopBottom
};

// The empty state of an accumulator operator, or the bare signal for a name
// this core does not run.
Result<Acc> new_acc(std::string_view op);

// Feeds one document. On an error the state may have changed; callers drop
// it.
Result<void> apply_acc(Acc& acc, const BsonValue& arg, const BsonDocument& doc,
                       const BsonDocument& vars);

// Whether the accumulator reads its argument only as one evaluated value,
// so that a caller may evaluate the argument itself and feed the value with
// apply_acc_value (the window stage evaluates a field path once per
// document instead of once per frame).
bool feeds_by_value(const Acc& acc, const BsonValue& arg);

// Feeds one evaluated argument (null for a missing field); the bare signal
// for an accumulator that does not feed by value.
Result<void> apply_acc_value(Acc& acc, const BsonValue& v);

// The output value of one accumulator.
Result<BsonValue> finalize_window_value(const Acc& acc);

// The output document of a group: `_id` first, then one field per pair.
Result<BsonDocument> finalize(BsonValue id, std::span<const std::pair<std::string, Acc>> accs);

// A double read of a number for the statistical accumulators; no value for
// other kinds, for an unreadable Decimal128 and for NaN.
std::optional<double> percentile_f64(const BsonValue& v);

// As percentile_f64, but NaN is kept (the standard deviations let it
// propagate).
std::optional<double> stat_f64(const BsonValue& v);

// The mean of an exact sum over `count` (> 0) numbers: a double for integer
// and double sums, a Decimal128 for a decimal sum. `bounded_integer` declines
// integer sums beyond the range a double holds exactly. The bare signal when
// the decimal division or conversion fails.
Result<BsonValue> num_average(const Num& sum, int64_t count, bool bounded_integer);

// The standard deviation of the values, in order: null for no values and
// for one value when `sample`.
BsonValue std_dev_of(const std::vector<double>& xs, bool sample);

// Keeps the greater (`max`) or lesser of the current value and `v`; ties keep
// the current one, null is skipped. The bare signal for unorderable values.
Result<void> keep_extreme(std::optional<BsonValue>& current, BsonValue v, bool max);

// The output of an n-element accumulator over its kept values: the first or
// last n in input order, or the n greatest / least (nulls dropped, equal
// values in input order). The bare signal for values that cannot be ordered.
Result<BsonValue> nelem_result(NElemMode mode, int64_t n, BsonArray values);

// The output of a top/bottom accumulator: the entries sorted stably by their
// keys, then the first or last one (null when none) or n of them.
Result<BsonValue> topn_result(TopMode mode, int64_t n, const std::vector<bool>& descending,
                              std::vector<TopEntry> entries);

// A checked `$percentile` / `$median` argument; `input` borrows from the
// argument value.
struct PercentileSpec {
  const BsonValue* input = nullptr;
  std::optional<std::vector<double>> ranks;  // `$percentile` only
};

// Checks the argument of the operator `name` ("$percentile" or
// "$median").
Result<PercentileSpec> percentile_spec(const BsonValue& spec, std::string_view name);

// A value as the percentile messages quote it.
std::string render(const BsonValue& v);

// The output of a percentile accumulator over the collected values: one
// double (or null) for the median, else an array with one per rank.
BsonValue percentile_finalize(bool median, const std::optional<std::vector<double>>& ranks,
                              std::vector<double> values);

// ---------------------------------------------------------------------------
// The stage.

// One checked accumulator of a stage; `arg` borrows from the stage value.
struct Compiled {
  std::string name;
  std::string op;
  const BsonValue* arg = nullptr;
};

using AccSpec = std::pair<std::string, BsonValue>;

// A `$group` fed one document at a time, so that a caller streaming its
// input holds only the groups. Groups come out in the order of their first
// document; each is `_id` then the accumulator fields. The stage value
// (`id_expr`, `accs`) and `vars` must outlive the Grouper.
//
// With a spill budget, once the groups held pass it, documents of groups
// not held yet go to a spill file in arrival order; finish() then groups
// the file in further passes (each holding what the budget allows and
// spilling the rest again) and orders all groups by their first document,
// so the answer is the one an unbounded Grouper gives. Spill files are
// removed by finish() and by the destructor.
class Grouper {
 public:
  // The bare signal for an accumulator this core does not run.
  static Result<Grouper> make(const BsonValue& id_expr, std::span<const AccSpec> accs,
                              const BsonDocument& vars);
  // The Grouper of a `$group` stage value ({_id: ..., <name>: {<op>: ...}});
  // the bare signal for a value the stage refuses.
  static Result<Grouper> for_stage(const BsonValue& stage, const BsonDocument& vars);

  // Folds one document into its group. After an error the Grouper is
  // spent: callers report the error and drop it.
  Result<void> add(const BsonDocument& doc);
  // The groups' documents.
  Result<std::vector<BsonDocument>> finish();
  // The same groups in the same order: held, when nothing spilled; else a
  // stream of their bytes, each pass having written its groups to a file
  // (so the groups are never all held), merged as the stream is read.
  struct Output {
    std::vector<BsonDocument> docs;
    std::unique_ptr<spill::DocStream> stream;
  };
  Result<Output> finish_output();
  // Spill to `budget` (borrowed; none: never), set before the first add.
  void set_spill(const spill::Budget* budget);
  // How many documents went to spill files, over all passes so far.
  uint64_t docs_spilled() const;

  Grouper(Grouper&&) noexcept;
  Grouper& operator=(Grouper&&) noexcept;
  ~Grouper();

 private:
  struct State;
  explicit Grouper(std::unique_ptr<State> state);
  static Result<void> add_at(State& st, const BsonDocument& doc, uint64_t seq);
  // Runs every pass over the spilled documents, handing each finished pass
  // (its groups in first-arrival order, then cleared) to `done`.
  Result<void> run_passes(const std::function<Result<void>(State&)>& done);
  // `specs` are (output name, accumulator document) pairs.
  static Result<Grouper> compile_all(
      const BsonValue& id_expr,
      std::span<const std::pair<std::string_view, const BsonValue*>> specs,
      const BsonDocument& vars);
  std::unique_ptr<State> state_;
};

// Groups the documents by the value of `id_expr` (a Grouper fed them all).
Result<std::vector<BsonDocument>> run_group(const BsonValue& id_expr, std::span<const AccSpec> accs,
                                            std::span<const BsonDocument> docs,
                                            const BsonDocument& vars);

// Runs the accumulators of `spec` (output name to accumulator document)
// over the documents and returns {_id: id, ...outputs}.
Result<BsonDocument> accumulate_into(BsonValue id, const BsonDocument& spec,
                                     std::span<const BsonDocument> docs, const BsonDocument& vars);

// `$sortByCount`: groups by the argument and orders the groups by their
// count, largest first, keeping the group order among equal counts.
Result<std::vector<BsonDocument>> sort_by_count_stage(const BsonValue& arg,
                                                      std::span<const BsonDocument> docs,
                                                      const BsonDocument& vars);

// The top-level fields a `$group` stage value reads, sorted; none when that
// cannot be known.
std::optional<std::set<std::string>> referenced_top_level_fields(const BsonValue& stage);
// The same with each field path whole (a.b.c), sorted.
std::optional<std::set<std::string>> referenced_field_paths(const BsonValue& stage);

// The same for a `$bucket` or `$bucketAuto` stage value: its `groupBy` and
// the accumulators of its `output` (the other fields are constants).
std::optional<std::set<std::string>> referenced_bucket_fields(const BsonValue& stage);

// Adds the top-level fields that `expr` reads to `names`; false when its
// field use cannot be determined.
bool collect_fields(const BsonValue& expr, std::set<std::string>& names);

}  // namespace morvalen_core::group
