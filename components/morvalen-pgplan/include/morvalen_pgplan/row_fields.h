// The per-thread row declaration: while a per-row expression is typed or
// evaluated, the columns it reads stand as parameters numbered after the
// statement's own, and their declared types as those parameters' types.
//
// Thread safety: touches only the calling thread's cells.
#pragma once

#include <cstddef>
#include <span>

#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

// Installs the statement's first `params` parameter types (cut or padded
// with unknowns) followed by each binding's type, and returns the list it
// replaced; the caller puts that back when done (RowFieldsScope does).
ParamTypes declare_row_fields(size_t params, std::span<const ColumnExpr::Binding> bindings);

// Declares the row fields for its lifetime and restores the previous
// declaration on every path out, errors included.
class RowFieldsScope {
 public:
  RowFieldsScope(size_t params, std::span<const ColumnExpr::Binding> bindings)
      : saved_(declare_row_fields(params, bindings)) {}
  RowFieldsScope(const RowFieldsScope&) = delete;
  RowFieldsScope& operator=(const RowFieldsScope&) = delete;
  ~RowFieldsScope() { PLAN_PARAM_TYPES = std::move(saved_); }

 private:
  ParamTypes saved_;
};

}  // namespace morvalen_pgplan
