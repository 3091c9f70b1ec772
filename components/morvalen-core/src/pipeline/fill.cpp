// `$fill`: partitions, sorting and the three kinds of filler.
#include "morvalen_core/fill.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/windowfields.h"

namespace morvalen_core::fill {
namespace {

// Replaces gaps in chosen fields with a computed value, the last value seen, or a linear
// interpolation. fill_stage turns the spec into fillers, splits the documents into partitions,
// sorts each partition if asked, and runs the fillers over it in turn, so a later filler sees what
// an earlier one wrote. Documents are moved along and changed in place, and they come out
// partition by partition rather than in input order. Fillers point into the spec, which must
// outlive them. Unsupported input ends in the bare fallback signal.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// A missing field, null and a stored undefined all count as a gap.
bool is_gap(const BsonValue* v) { return v == nullptr || v->is_null() || v->is_undefined(); }

Result<std::vector<Filler>> parse_output(const BsonDocument& spec) {
  const BsonValue* output = spec.get("output");
  if (output == nullptr || !output->is_document() || output->as_document().empty()) return bare();
  std::vector<Filler> fillers;
  for (const auto& [path, entry] : output->as_document()) {
    if (!entry.is_document()) return bare();
    const BsonDocument& e = entry.as_document();
    Filler f;
    f.path = path;
    // An entry with both a value and a method is treated as a value; the method is not even
    // checked.
    if (const BsonValue* value = e.get("value")) {
      f.value = value;
    } else {
      const BsonValue* method = e.get("method");
      if (method == nullptr || !method->is_string()) return bare();
      if (method->as_string() == "locf") {
        f.kind = Filler::Kind::kLocf;
      } else if (method->as_string() == "linear") {
        f.kind = Filler::Kind::kLinear;
      } else {
        return bare();
      }
    }
    fillers.push_back(f);
  }
  return fillers;
}

// The partition value of one document.
Result<BsonValue> partition_value(const BsonDocument& doc, const BsonValue* partition_by,
                                  const BsonValue* by_fields, const BsonDocument& vars) {
  if (partition_by != nullptr) {
    return expressions::eval(*partition_by, expressions::EvalContext{doc, vars});
  }
  // With neither kind of partitioning every document gets the same value, so all fall into one
  // partition.
  if (by_fields == nullptr) return BsonValue();
  BsonDocument fields;
  // The unchecked reads rely on fill_stage having verified that this is an array of strings.
  for (const BsonValue& path : by_fields->as_array()) {
    const BsonValue* v = paths::get_path(doc, path.as_string());
    // A missing field is recorded like a default value instead of being left out, so the compound
    // value has the same fields for every document.
    fields.append(path.as_string(), v == nullptr ? BsonValue() : *v);
  }
  return BsonValue(std::move(fields));
}

// A point coordinate of linear interpolation: a number that is not NaN, or
// a date as milliseconds.
struct Coord {
  double value = 0;
  // Lets apply_linear write a date back when both ends of a gap are dates.
  bool is_date = false;
};

std::optional<Coord> coord(const BsonValue* v) {
  if (v == nullptr) return std::nullopt;
  // A NaN double matches none of the later tests either, so it ends as no coordinate.
  if (v->is_double() && !std::isnan(v->as_double())) return Coord{v->as_double(), false};
  if (v->is_int32()) return Coord{static_cast<double>(v->as_int32()), false};
  if (v->is_int64()) return Coord{static_cast<double>(v->as_int64()), false};
  if (v->type() == BsonType::kDateTime) {
    return Coord{static_cast<double>(v->as_date_time().millis), true};
  }
  return std::nullopt;
}

// An interpolated date: rounded half away from zero, NaN as 0, saturated to
// the int64 range.
BsonValue date_of(double y) {
  if (std::isnan(y)) return BsonValue(BsonDateTime{0});
  // 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::round(y);
  // The limit is 2^63, one above the largest int64; casting a double at or beyond it would be
  // undefined.
  if (r >= 9223372036854775808.0)
    return BsonValue(BsonDateTime{std::numeric_limits<int64_t>::max()});
  if (r <= -9223372036854775808.0) {
    return BsonValue(BsonDateTime{std::numeric_limits<int64_t>::min()});
  }
  return BsonValue(BsonDateTime{static_cast<int64_t>(r)});
}

Result<void> apply_value(Documents& docs, const Filler& f, const BsonDocument& vars) {
  for (BsonDocument& doc : docs) {
    if (!is_gap(paths::get_path(doc, f.path))) continue;
    // Evaluated per document against its current state, including fields that earlier fillers have
    // just written.
    auto v = expressions::eval(*f.value, expressions::EvalContext{doc, vars});
    if (!v) return std::unexpected(std::move(v.error()));
    // A value that is missing (such as $$REMOVE) fills nothing, as in
    // $addFields, rather than storing an undefined value.
    if (expressions::is_missing(*v)) continue;
    if (auto deep = aggregate::check_write_depth("$fill", f.path, *v); !deep) return deep;
    // A true result means the write could not be made. Here that abandons the stage, whereas
    // apply_locf carries on.
    if (paths::set_path(doc, f.path, std::move(*v))) return bare();
  }
  return {};
}

}  // namespace

Result<void> sort_partition(Documents& docs, const BsonDocument& sort_by) {
  std::vector<const BsonDocument*> ptrs;
  ptrs.reserve(docs.size());
  for (const BsonDocument& d : docs) ptrs.push_back(&d);
  // The order is computed through pointers into docs, so nothing may be moved until it is
  // complete; if sorting fails, docs is left untouched.
  auto order = windowfields::sort_order(ptrs, &sort_by);
  if (!order) return std::unexpected(std::move(order.error()));
  Documents sorted;
  sorted.reserve(docs.size());
  for (size_t i : *order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
  return {};
}

void apply_locf(Documents& docs, std::string_view path) {
  // Empty until the first value is met, so leading gaps stay gaps: null, 5, null, 7 becomes null,
  // 5, 5, 7. The partition must already be in the wanted order.
  std::optional<BsonValue> last;
  for (BsonDocument& doc : docs) {
    const BsonValue* v = paths::get_path(doc, path);
    if (!is_gap(v)) {
      last = *v;
    } else if (last) {
      // A write that cannot be made leaves the document as it is.
      (void)paths::set_path(doc, path, *last);
    }
  }
}

Result<void> apply_linear(Documents& docs, std::string_view path, std::string_view x_path) {
  // Positions of the documents that have a value. Gaps are filled between two neighbours of this
  // list; those before the first or after the last stay as they are.
  std::vector<size_t> listed;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!is_gap(paths::get_path(docs[i], path))) listed.push_back(i);
  }
  // Adding to k rather than subtracting from the size avoids unsigned wrap-around when the list is
  // empty.
  for (size_t k = 0; k + 1 < listed.size(); ++k) {
    const size_t a = listed[k];
    const size_t b = listed[k + 1];
    const auto xa = coord(paths::get_path(docs[a], x_path));
    const auto xb = coord(paths::get_path(docs[b], x_path));
    const auto ya = coord(paths::get_path(docs[a], path));
    const auto yb = coord(paths::get_path(docs[b], path));
    // Checked for every neighbouring pair, even one with no gap between. Equal x values would
    // divide by zero in the interpolation below.
    if (!xa || !xb || !ya || !yb || xa->value == xb->value) return bare();
    // A date paired with a plain number gives a plain number.
    const bool dates = ya->is_date && yb->is_date;
    for (size_t j = a + 1; j < b; ++j) {
      const auto xj = coord(paths::get_path(docs[j], x_path));
      if (!xj) return bare();
      // From x 1, y 10 to x 5, y 30, a gap at x 2 gets 1/4 * 20 + 10 = 15. A descending sort works
      // too, since the signs of both x differences cancel out.
      const double y =
          (xj->value - xa->value) / (xb->value - xa->value) * (yb->value - ya->value) + ya->value;
      if (paths::set_path(docs[j], path, dates ? date_of(y) : BsonValue(y))) return bare();
    }
  }
  return {};
}

Result<Documents> fill_stage(const BsonValue& spec, Documents documents, const BsonDocument& vars) {
  if (!spec.is_document()) return bare();
  const BsonDocument& s = spec.as_document();
  auto fillers = parse_output(s);
  if (!fillers) return std::unexpected(std::move(fillers.error()));
  const BsonValue* sort_by = s.get("sortBy");
  if (sort_by == nullptr) {
    for (const Filler& f : *fillers) {
      // Carrying forward and interpolating need an order. This check also guarantees that sort_by
      // is not null where the linear case reads it.
      if (f.kind != Filler::Kind::kValue) return bare();
    }
  } else if (!sort_by->is_document()) {
    return bare();
  }
  const BsonValue* partition_by = s.get("partitionBy");
  const BsonValue* by_fields = s.get("partitionByFields");
  if (by_fields != nullptr) {
    // The two ways of partitioning exclude each other.
    if (partition_by != nullptr || !by_fields->is_array()) return bare();
    for (const BsonValue& p : by_fields->as_array()) {
      if (!p.is_string()) return bare();
    }
  }

  std::vector<Documents> partitions;
  std::unordered_map<std::string, size_t> index;
  for (BsonDocument& doc : documents) {
    auto v = partition_value(doc, partition_by, by_fields, vars);
    if (!v) return std::unexpected(std::move(v.error()));
    // The new position is the size before the append below, so it matches the slot the partition
    // gets; partitions keep the order of their first documents.
    auto [it, fresh] = index.try_emplace(windowfields::partition_key(*v), partitions.size());
    if (fresh) partitions.emplace_back();
    partitions[it->second].push_back(std::move(doc));
  }

  Documents out;
  // The documents have been moved out, but the vector still has its original length.
  out.reserve(documents.size());
  for (Documents& part : partitions) {
    if (sort_by != nullptr) {
      if (auto r = sort_partition(part, sort_by->as_document()); !r)
        return std::unexpected(r.error());
    }
    for (const Filler& f : *fillers) {
      Result<void> r;
      switch (f.kind) {
        case Filler::Kind::kValue:
          r = apply_value(part, f, vars);
          break;
        case Filler::Kind::kLocf:
          // Cannot fail, so the result stays at its default of success.
          apply_locf(part, f.path);
          break;
        case Filler::Kind::kLinear: {
          const BsonDocument& keys = sort_by->as_document();
          // The first sort field serves as the x axis, so an empty sort document leaves nothing to
          // interpolate along.
          if (keys.empty()) return bare();
          r = apply_linear(part, f.path, keys.at(0).first);
          break;
        }
      }
      if (!r) return std::unexpected(std::move(r.error()));
    }
    for (BsonDocument& d : part) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace morvalen_core::fill
