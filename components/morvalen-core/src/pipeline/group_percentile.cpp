// Percentile and median: the check of their specification document, the
// texts their messages quote, and the rank rule that picks the output.
#include <algorithm>
#include <cmath>
#include <string>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/group.h"
#include "morvalen_core/numeric.h"

namespace morvalen_core::group {
namespace {

constexpr std::string_view kMedian = "$median";
constexpr std::string_view kBadRanks =
    "The $percentile 'p' field must be an array of numbers from [0.0, 1.0], but found: ";
constexpr std::string_view kBadMethod =
    "Currently only 'approximate' can be used as a percentile 'method'.";
constexpr std::string_view kApproximate = "approximate";

std::unexpected<Fallback> fail(int32_t code, const std::string& message) {
  return std::unexpected(Fallback::mongo(code, message));
}

// For "$median" and "input" the text starts "BSON field '$median.input' is missing".
std::unexpected<Fallback> missing_field(std::string_view name, std::string_view field) {
  return fail(40414, "BSON field '" + std::string(name) + "." + std::string(field) +
                         "' is missing but a required field");
}

// The value at the rank p of the sorted values: an existing value, never an
// interpolation.
double at_rank(const std::vector<double>& sorted, double p) {
  // Needs at least one value: with n = 0 the clamp bounds would be reversed. For four values, p =
  // 0.5 gives ceil(2) - 1 = 1, the second smallest; p = 0 gives -1, which the clamp lifts to 0; p
  // = 1 gives 3, the last.
  const auto n = static_cast<double>(sorted.size());
  double pos = std::ceil(p * n) - 1;
  pos = std::clamp(pos, 0.0, n - 1);
  return sorted[static_cast<size_t>(pos)];
}

}  // namespace

// Strings are quoted but not escaped. Empty arrays and documents have fixed texts here, and filled
// ones go on to the compact renderer.
std::string render(const BsonValue& v) {
  if (v.is_double()) return numeric::format_double_g(v.as_double());
  if (v.is_string()) return "\"" + v.as_string() + "\"";
  if (v.is_int32()) return std::to_string(v.as_int32());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_null()) return "null";
  if (v.is_array() && v.as_array().empty()) return "[]";
  if (v.is_document() && v.as_document().empty()) return "{}";
  return aggregate::render_value_compact(v);
}

// The order of the checks decides which error a specification with several mistakes reports:
// unknown fields first, then input, p and method.
Result<PercentileSpec> percentile_spec(const BsonValue& spec, std::string_view name) {
  const bool median = name == kMedian;
  if (spec.is_array()) {
    return fail(40237, "The " + std::string(name) + " accumulator is a unary operator");
  }
  if (!spec.is_document()) {
    return fail(median ? 7436100 : 7436200, "specification must be an object; found " +
                                                std::string(name) + ": " + render(spec));
  }
  const BsonDocument& doc = spec.as_document();
  for (const auto& [field, value] : doc) {
    // A 'p' under $median is reported as an unknown field, since it belongs to $percentile alone.
    const bool allowed = field == "input" || field == "method" || (!median && field == "p");
    if (!allowed) {
      return fail(40415,
                  "BSON field '" + std::string(name) + "." + field + "' is an unknown field.");
    }
  }
  PercentileSpec out;
  // Points into spec rather than copying, so spec must outlive the result.
  out.input = doc.get("input");
  if (out.input == nullptr) return missing_field(name, "input");
  if (!median) {
    const BsonValue* p = doc.get("p");
    if (p == nullptr) return missing_field(name, "p");
    // An empty list is refused like a non-array, and the message quotes the whole value. The
    // checks inside the loop quote just the offending element.
    if (!p->is_array() || p->as_array().empty()) {
      return fail(7750301, std::string(kBadRanks) + render(*p));
    }
    std::vector<double> ranks;
    for (const BsonValue& e : p->as_array()) {
      double x = 0;
      if (e.is_double()) {
        x = e.as_double();
      } else if (e.is_int32()) {
        x = e.as_int32();
      } else if (e.is_int64()) {
        x = static_cast<double>(e.as_int64());
      } else {
        // Decimals land here along with strings, so a decimal 0.5 is refused although it lies in
        // the range.
        return fail(7750302, std::string(kBadRanks) + render(e));
      }
      // Written so that NaN fails too.
      if (!(x >= 0.0 && x <= 1.0)) return fail(7750303, std::string(kBadRanks) + render(e));
      ranks.push_back(x);
    }
    // Left untouched for $median, whose rank percentile_finalize supplies itself.
    out.ranks = std::move(ranks);
  }
  const BsonValue* method = doc.get("method");
  if (method == nullptr) return missing_field(name, "method");
  if (!method->is_string() || method->as_string() != kApproximate) {
    return fail(2, std::string(kBadMethod));
  }
  return out;
}

// Sorts its own copy of the values, as at_rank requires. An empty group gives null for the median,
// and for percentiles an array with one null per rank.
BsonValue percentile_finalize(bool median, const std::optional<std::vector<double>>& ranks,
                              std::vector<double> values) {
  std::stable_sort(values.begin(), values.end());
  if (median) {
    if (values.empty()) return BsonValue();
    // The median is an element of the input: 1, 2, 3, 4 gives 2, not 2.5.
    return BsonValue(at_rank(values, 0.5));
  }
  BsonArray out;
  if (ranks) {
    out.reserve(ranks->size());
    // Results follow the order in which the ranks were asked for, repeats included.
    for (double p : *ranks) {
      out.push_back(values.empty() ? BsonValue() : BsonValue(at_rank(values, p)));
    }
  }
  return BsonValue(std::move(out));
}

}  // namespace morvalen_core::group
