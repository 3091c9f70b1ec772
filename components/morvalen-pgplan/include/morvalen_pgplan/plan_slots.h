// Plans kept for a statement that is executed again with other bound
// values: the plan made for one set of values, with the places those
// values were put in marked as slots that the next values fill.
//
// The integer constants of a row expression's node (as a text's own
// constants leave them there) are slots too, filled in a copy of the node.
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

// One value of an INSERT's row: a parameter, an integer or the
// statement's clock (CURRENT_TIMESTAMP).
struct SlotItem {
  enum class Kind : uint8_t { Param, Integer, Clock };
  Kind kind = Kind::Param;
  size_t param = 0;     // Param: its index, $1 being 0
  int32_t integer = 0;  // Integer
  friend bool operator==(const SlotItem&, const SlotItem&) = default;
};

// What a statement text's shape gives the slots: its one table and the
// column each parameter ($1 first) stands beside, and for an INSERT the
// items of its one row, which a filled plan builds its row from again.
struct SlotShape {
  std::string table;
  std::vector<std::string> param_columns;
  std::vector<SlotItem> row;
  friend bool operator==(const SlotShape&, const SlotShape&) = default;
};

// The shape of a text that can keep a slot plan; nothing for any other
// text (including one that does not parse).
std::optional<SlotShape> slot_shape(std::string_view text);

// A text with its integer constants taken out as parameters: each one
// (with the minus sign the grammar folded into it) written $1, $2, ... in
// text order, its value as the planner types it, and the length of text
// each took. Texts with the same lifted text and layout differ only in
// those constants, each of the same length, so every other part of them
// stands at the same offset (which a plan's expression nodes keep): the
// slot plans of the lifted text serve them, made and proven with the
// texts themselves planned.
struct LiftedText {
  std::string text;
  std::vector<morvalen_core::BsonValue> values;
  std::string layout;  // each constant's length of text, followed by a comma
};

// The lifted form of a one-statement SELECT, UPDATE or INSERT text with a
// plain decimal integer constant where a slot shape reads one (its WHERE
// terms, SET values or row; others stay as written); nothing for any other
// text, for one that holds "$" anywhere (a parameter or dollar quoting)
// and for one whose constants do not read back as their values.
std::optional<LiftedText> lift_integer_constants(std::string_view text);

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
  // The slot plan of `planned`, made with `params` for a text of `shape`
  // over `table` at the statement clock `clock` (microseconds; read only
  // by an INSERT that writes CURRENT_TIMESTAMP). A SELECT's or UPDATE's
  // values must each occur in the plan, as a value of its own type, and no
  // two may be equal; an INSERT's row must be the one its items build.
  // Nothing otherwise. A constant of the text equal to a value is taken
  // for a slot too, which fits then shows.
  static std::optional<SlotPlan> make(const Statement& planned,
                                      std::span<const morvalen_core::BsonValue> params,
                                      const SlotShape& shape,
                                      const morvalen_pgcatalog::TableDef& table,
                                      std::optional<int64_t> clock);

  // Whether filling reads the statement clock.
  bool reads_clock() const;

  // The plan with `params` in its slots (as many as it was made with), an
  // INSERT's row built again from them and `clock`; the row's error (a
  // value its column refuses) as planning would give it.
  Result<Statement> fill(std::span<const morvalen_core::BsonValue> params,
                         std::optional<int64_t> clock) const;

  // Whether planning with `params` at `clock` gave `planned`, as filling
  // the slots with them gives. Nothing when the comparison would show
  // nothing: every value equal to the one the plan was made with, or one
  // of another class. What it shows holds for the slots of the values that
  // differ.
  std::optional<bool> fits(const Statement& planned,
                           std::span<const morvalen_core::BsonValue> params,
                           std::optional<int64_t> clock) const;

  // The values the plan was made with, $1 first.
  const std::vector<morvalen_core::BsonValue>& values() const { return values_; }

 private:
  SlotPlan(Statement plan, std::vector<std::pair<size_t, size_t>> slots,
           std::vector<morvalen_core::BsonValue> values)
      : plan_(std::move(plan)), slots_(std::move(slots)), values_(std::move(values)) {}

  Statement plan_;
  // (value number in the plan's walk, parameter index), by value number.
  std::vector<std::pair<size_t, size_t>> slots_;
  std::vector<morvalen_core::BsonValue> values_;  // those the plan was made with
  // An INSERT's table, columns and the builder of its row, made once: its
  // row is built again at each fill, not filled. Shared by the copies of
  // the plan, since the builder points into the table and columns it sits
  // beside.
  struct InsertRow;
  std::shared_ptr<const InsertRow> insert_;
  std::vector<SlotItem> row_;
};

}  // namespace morvalen_pgplan
