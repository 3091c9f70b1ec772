// Plans kept for a statement that is executed again with other bound
// values: the plan made for one set of values, with the places those
// values were put in marked as slots that the next values fill.
//
// Only simple statements over one table qualify, where every parameter
// stands alone beside an integer column (compared with it, assigned to it
// alone or added to or subtracted from a column, or inserted into it);
// anything else, and any value that is not an integer, is planned with
// its values as before. A slot plan is found by looking for each bound
// value in the plan made with it, and is to be trusted only once planning
// with other values gave exactly what filling the slots gives
// (SlotPlan::fits).
//
// Thread safety: plain values; none is shared by the functions here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

// What a statement text's shape gives the slots: its one table and the
// column each parameter ($1 first) stands beside.
struct SlotShape {
  std::string table;
  std::vector<std::string> param_columns;
  friend bool operator==(const SlotShape&, const SlotShape&) = default;
};

// The shape of a text that can keep a slot plan; nothing for any other
// text (including one that does not parse).
std::optional<SlotShape> slot_shape(std::string_view text);

// Whether every parameter's column is a plain integer column of `table`
// (smallint, integer or bigint), so that an integer value of one range
// class is planned alike whatever it is.
bool slot_columns_are_integers(const SlotShape& shape, const morvalen_pgcatalog::TableDef& table);

// The range class of a bound value: its stored type, its sign and the
// narrowest integer type it fits. Values of one class plan alike in a
// slot; nothing for a value no slot takes (NULL, anything not an integer).
std::optional<uint8_t> slot_value_class(const morvalen_core::BsonValue& value);

class SlotPlan {
 public:
  // The slot plan of `planned`, made with `params`: each value must occur
  // in it, as a value of its own type, and no two values may be equal.
  // Nothing otherwise. A constant of the text equal to a value is taken
  // for a slot too, which fits then shows.
  static std::optional<SlotPlan> make(const Statement& planned,
                                      std::span<const morvalen_core::BsonValue> params);

  // The plan with `params` in its slots (as many as it was made with).
  Statement fill(std::span<const morvalen_core::BsonValue> params) const;

  // Whether planning with `params` gave `planned`, as filling the slots
  // with them gives. Nothing when the comparison would show nothing: a
  // value equal to the one the plan was made with, or of another class.
  std::optional<bool> fits(const Statement& planned,
                           std::span<const morvalen_core::BsonValue> params) const;

 private:
  SlotPlan(Statement plan, std::vector<std::pair<size_t, size_t>> slots,
           std::vector<morvalen_core::BsonValue> values)
      : plan_(std::move(plan)), slots_(std::move(slots)), values_(std::move(values)) {}

  Statement plan_;
  // (value number in the plan's walk, parameter index), by value number.
  std::vector<std::pair<size_t, size_t>> slots_;
  std::vector<morvalen_core::BsonValue> values_;  // those the plan was made with
};

}  // namespace morvalen_pgplan
