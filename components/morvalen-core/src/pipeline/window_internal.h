// What the two runs of `$setWindowFields` share: over decoded documents
// (windowfields.cpp) and over stored bytes (windowfields_stored.cpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/order.h"
#include "morvalen_core/windowfields.h"

namespace morvalen_core::windowfields::window_detail {

// A null that outlives every caller, for missing values.
const BsonValue& null_value();

// The value at a sort path; missing reads as null.
const BsonValue& sort_value(const BsonDocument& doc, std::string_view path);

// Whether the function reads the partition's ranks.
bool needs_ranks(std::string_view function);

// Whether the field reads its partition's sort values as numbers or dates:
// a range window, a time-series function or `$linearFill`.
bool needs_range_vectors(const OutField& f);

// Whether the field's window is a well-formed `documents` window, or none.
bool has_documents_bounds(const OutField& f);

// The sort values of a partition, one column per `sortBy` key, indexed by
// the document's place in the partition. Read once, in input order, so that
// sorting and rank ties touch no document again.
class SortKeys {
 public:
  SortKeys() = default;
  explicit SortKeys(const BsonDocument* sort_by)
      : columns_(sort_by == nullptr ? 0 : sort_by->size()) {}

  // Reads one more document's sort values.
  void append(const BsonDocument& doc, const BsonDocument* sort_by) {
    for (size_t k = 0; k < columns_.size(); ++k) add(k, sort_value(doc, sort_by->at(k).first));
    end_row();
  }

  // One more document's sort values given one key at a time: `add` for
  // each column in turn, then `end_row`. `v` must outlive these keys.
  void add(size_t k, const BsonValue& v) {
    Column& col = columns_[k];
    col.values.push_back(&v);
    col.comparable.push_back(order::is_comparable(v));
    const auto x = exact_double(v);
    col.numbers.push_back(x ? *x : kNotExact);
    col.numeric = col.numeric && x.has_value();
  }
  void end_row() { ++size_; }

  // Room for `n` documents' keys, so that reading them moves nothing.
  void reserve(size_t n) {
    for (Column& col : columns_) {
      col.values.reserve(n);
      col.comparable.reserve(n);
      col.numbers.reserve(n);
    }
  }

  // The bare signal when `check` and a value is not comparable.
  static Result<SortKeys> extract(std::span<const BsonDocument* const> docs,
                                  const BsonDocument* sort_by, bool check) {
    SortKeys keys(sort_by);
    for (const BsonDocument* d : docs) keys.append(*d, sort_by);
    return keys.subset({}, check);
  }

  // The keys of the documents at `places` (all of them when empty and this
  // holds exactly them); the bare signal when `check` and one is not
  // comparable.
  Result<SortKeys> subset(std::span<const size_t> places, bool check) const {
    SortKeys out;
    out.size_ = places.empty() ? size_ : places.size();
    out.columns_.resize(columns_.size());
    for (size_t k = 0; k < columns_.size(); ++k) {
      const Column& from = columns_[k];
      Column& to = out.columns_[k];
      to.values.reserve(out.size_);
      to.numbers.reserve(out.size_);
      for (size_t i = 0; i < out.size_; ++i) {
        const size_t at = places.empty() ? i : places[i];
        if (check && !from.comparable[at]) return std::unexpected(Fallback::bare());
        to.values.push_back(from.values[at]);
        to.numbers.push_back(from.numbers[at]);
        to.numeric = to.numeric && !std::isnan(from.numbers[at]);
      }
    }
    return out;
  }

  // Stable sort, one pass per key from the last to the first.
  std::vector<size_t> order(const BsonDocument* sort_by) const {
    std::vector<size_t> out(size_);
    for (size_t i = 0; i < size_; ++i) out[i] = i;
    for (size_t k = columns_.size(); k-- > 0;) {
      const bool desc = sort_descending(sort_by->at(k).second);
      const Column& col = columns_[k];
      if (col.numeric) {
        const std::vector<double>& xs = col.numbers;
        std::stable_sort(out.begin(), out.end(),
                         [&](size_t a, size_t b) { return desc ? xs[a] > xs[b] : xs[a] < xs[b]; });
      } else {
        std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) {
          const auto c = order::cmp(*col.values[a], *col.values[b]);
          return desc ? c > 0 : c < 0;
        });
      }
    }
    return out;
  }

  // Ranks of the documents taken in `order`; without `sortBy` all three
  // count up.
  Ranks ranks(std::span<const size_t> order, bool has_sort_by) const {
    Ranks r;
    const size_t n = order.size();
    r.document_number.resize(n);
    r.rank.resize(n);
    r.dense_rank.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const auto number = static_cast<int32_t>(i + 1);
      r.document_number[i] = number;
      if (!has_sort_by) {
        r.rank[i] = r.dense_rank[i] = number;
      } else if (i == 0) {
        r.rank[i] = r.dense_rank[i] = 1;
      } else {
        const bool ties = equal(order[i], order[i - 1]);
        r.rank[i] = ties ? r.rank[i - 1] : number;
        r.dense_rank[i] = ties ? r.dense_rank[i - 1] : r.dense_rank[i - 1] + 1;
      }
    }
    return r;
  }

 private:
  // NaN marks a value that is not a number a double holds exactly; such
  // numbers never are NaN.
  static constexpr double kNotExact = std::numeric_limits<double>::quiet_NaN();

  struct Column {
    std::vector<const BsonValue*> values;
    std::vector<bool> comparable;
    // Each value as a double; when every one is exact (`numeric`), doubles
    // order them as the total order does.
    std::vector<double> numbers;
    bool numeric = true;
  };

  static std::optional<double> exact_double(const BsonValue& v) {
    constexpr int64_t kExact = int64_t{1} << 53;
    if (v.is_int32()) return v.as_int32();
    if (v.is_double() && !std::isnan(v.as_double())) return v.as_double();
    if (v.is_int64() && v.as_int64() <= kExact && v.as_int64() >= -kExact) {
      return static_cast<double>(v.as_int64());
    }
    return std::nullopt;
  }

  bool equal(size_t a, size_t b) const {
    for (const Column& col : columns_) {
      if (col.numeric ? col.numbers[a] != col.numbers[b]
                      : order::cmp(*col.values[a], *col.values[b]) != 0) {
        return false;
      }
    }
    return true;
  }

  size_t size_ = 0;
  std::vector<Column> columns_;
};

// Everything one partition needs while its slots are computed.
struct Partition {
  // Empty when the stage reads stored bytes: no output it computes then
  // reads a document.
  std::span<const BsonDocument> docs;
  std::vector<size_t> slots;
  std::optional<Ranks> ranks;
  RangeVector values;
  RangeVector dates;
};

// Argument values read once per document, in input order, for the
// fields that feed a plain field path by value; fields reading the same
// path share one list.
struct Memo {
  std::vector<std::string_view> paths;
  // Per path, by input position; each partition moves its own out into
  // slot order when it is computed.
  std::vector<std::vector<BsonValue>> values;
  std::vector<int> of_field;  // per field: its path, or -1
};

// The output values of one partition, slot by slot and field by field.
// Values are gathered before any write so that expressions read the
// documents unchanged. On an error met part-way, `failure` holds it and
// values [0, computed) are those computed before it.
struct Computed {
  std::vector<BsonValue> values;
  size_t computed = 0;
  std::optional<Fallback> failure;
};

// The stage's output fields, each checked; the bare signal for a
// specification the stage does not take.
Result<std::vector<OutField>> parse_output(const BsonDocument& spec, bool has_sort_by);

// Which fields read a plain field path by value, so that it is read once
// per document of `docs`.
Memo plan_memo(const std::vector<OutField>& fields, size_t docs);

// Every output value of one partition, in slot order.
Result<Computed> compute_partition(const std::vector<OutField>& fields, Memo& memo, Partition& p,
                                   const BsonDocument& vars);

}  // namespace morvalen_core::windowfields::window_detail
