// Names of the statement kinds and the debug printer of plans.
#include "morvalen_pgplan/statement.h"

#include <pg_query/pg_query.pb-c.h>

#include <array>
#include <concepts>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "parse/node_copy.h"
#include "plan/field_walk.h"

namespace morvalen_pgplan {
namespace {

// The entries stand in the order of the kind numbers, since statement_kind_name indexes this table
// with them. The compiler rejects too many entries, but neither a swapped pair nor a missing one:
// a kind added in the middle needs its name at the same place here, or the later kinds print under
// wrong names.
constexpr std::array<std::string_view, Statement::kKindCount> kKindNames = {
    "CreateTable",
    "Insert",
    "Select",
    "SetOpSelect",
    "ConstSelect",
    "ConstRows",
    "TransactionControl",
    "DropTable",
    "CreateEnum",
    "DropType",
    "CreateShellType",
    "CreateBaseType",
    "CreateFunction",
    "DropFunction",
    "CreateSchema",
    "CreateComposite",
    "CreateRange",
    "DropSchema",
    "CreateDatabase",
    "DropDatabase",
    "Show",
    "CreateRole",
    "AlterRole",
    "DropRole",
    "CreateExtension",
    "DropExtension",
    "Set",
    "Reset",
    "SetTransaction",
    "SetSessionCharacteristics",
    "DeclareCursor",
    "Fetch",
    "CloseCursor",
    "DeallocateAll",
    "Deallocate",
    "Notify",
    "Listen",
    "Unlisten",
    "DoBlock",
    "CopyFrom",
    "CopyTo",
    "Aggregate",
    "Update",
    "Delete",
    "Truncate",
    "CreateTableAs",
};

// Indexed by the active alternative of TransactionControl::value, so the names follow the order of
// the variant's alternatives. The size comes from the variant; the order is up to whoever edits
// either side.
constexpr std::array<std::string_view, std::variant_size_v<TransactionControl::Value>>
    kTransactionNames = {"Begin",
                         "Start",
                         "Commit",
                         "Rollback",
                         "PrepareTransaction",
                         "CommitPrepared",
                         "RollbackPrepared",
                         "Savepoint",
                         "Release",
                         "RollbackTo"};

// Both tables are indexed by the numeric value of their enum, with no range check in
// copy_format_name or fetch_direction_name. A new enumerator needs an entry at its own position.
constexpr std::array<std::string_view, 3> kCopyFormats = {"text", "csv", "binary"};
constexpr std::array<std::string_view, 4> kFetchDirections = {"forward", "backward", "absolute",
                                                              "relative"};

constexpr std::string_view kNone = "none";
constexpr std::string_view kUnknownKind = "?";

using field_walk::IsOptional;
using field_walk::IsVector;
using field_walk::Record;

// Escapes the quote, the backslash, the newline and the tab, so that such a string stays on one
// line of the printout. Other bytes pass through as they are.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Whether a value prints on its field's own line.
template <typename T>
constexpr bool kInline = !Record<T> && !std::is_same_v<T, StatementBox>;
// An optional prints inline just when its content does, so an optional StatementBox still gets
// lines of its own.
template <typename T>
constexpr bool kInline<std::optional<T>> = kInline<T>;

template <typename T>
std::string inline_text(const T& v) {
  // The tests run from the top and the first match wins, so the narrow types stand before the
  // general ones. The last branch takes whatever is left to be a pair: a field type without first
  // and second needs a branch of its own to compile.
  if constexpr (std::is_same_v<T, std::string>) {
    return quoted(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integers, since bool is an integral type too and would otherwise print as
    // 1 or 0.
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, CopyFormat>) {
    return std::string(copy_format_name(v));
  } else if constexpr (std::is_same_v<T, FetchDirection>) {
    return std::string(fetch_direction_name(v));
  } else if constexpr (std::is_same_v<T, BsonValue> || std::is_same_v<T, BsonDocument>) {
    return morvalen_core::debug_string(v);
  } else if constexpr (std::is_same_v<T, morvalen_pgcatalog::TableDef>) {
    return morvalen_core::debug_string(v.to_document());
  } else if constexpr (std::is_same_v<T, RolePassword>) {
    // The password itself never reaches a printed plan.
    switch (v.kind) {
      case RolePassword::Kind::NotGiven:
        return "not given";
      case RolePassword::Kind::Null:
        return "null";
      case RolePassword::Kind::Text:
        return "given";
    }
    return "?";
  } else if constexpr (std::is_same_v<T, NodeBox>) {
    // Shows just the size of the packed node, not its contents, so two different nodes of equal
    // size print alike.
    return "parse node (" + std::to_string(v.packed().size()) + " bytes)";
  } else if constexpr (IsOptional<T>::value) {
    return v ? inline_text(*v) : std::string(kNone);
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += inline_text(v[i]);
    }
    return out + "]";
  } else if constexpr (Record<T>) {
    // Reached for records inside an inline value, such as a pair; a record that is a field itself
    // is laid out over several lines by Printer::field.
    std::string out = "{";
    v.fields([&](std::string_view name, const auto& x) {
      // The text holds more than the opening brace once a first field is written, so the comma
      // goes between fields and not before the first.
      if (out.size() > 1) out += ", ";
      out += std::string(name) + ": " + inline_text(x);
    });
    return out + "}";
  } else {
    return "(" + inline_text(v.first) + ", " + inline_text(v.second) + ")";
  }
}

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Prints the kind, then the payload's fields two columns deeper. A transaction command has one
  // more level: "TransactionControl" at 0, its own kind such as "Begin" at 2, and the fields of
  // that at 4.
  void statement(const Statement& s, size_t indent) {
    line(indent, s.kind_name());
    std::visit(
        [&](const auto& payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, TransactionControl>) {
            line(indent + 2, payload.kind_name());
            std::visit([&](const auto& v) { fields(v, indent + 4); }, payload.value);
          } else {
            fields(payload, indent + 2);
          }
        },
        s.value);
  }

 private:
  template <typename R>
  void fields(const R& record, size_t indent) {
    record.fields([&](std::string_view name, const auto& v) { field(name, v, indent); });
  }

  // Lays out one field by its type and calls itself for what is nested, each level two columns
  // deeper. A StatementBox goes back to statement(), which is how the arms of a set operation
  // print as whole plans.
  template <typename T>
  void field(std::string_view name, const T& v, size_t indent) {
    std::string label(name);
    if constexpr (std::is_same_v<T, StatementBox>) {
      line(indent, label + ":");
      statement(*v, indent + 2);
    } else if constexpr (Record<T>) {
      // A record offers its fields only through a visitor, so they are counted by visiting them,
      // to print an empty record as {} on one line.
      size_t count = 0;
      v.fields([&](std::string_view, const auto&) { ++count; });
      if (count == 0) {
        line(indent, label + ": {}");
      } else {
        line(indent, label + ":");
        fields(v, indent + 2);
      }
    } else if constexpr (IsOptional<T>::value) {
      if (!v) {
        line(indent, label + ": " + std::string(kNone));
      } else {
        // A present optional prints as its bare content, with the same name and indent; only an
        // absent one shows, as "none".
        field(name, *v, indent);
      }
    } else if constexpr (IsVector<T>::value) {
      if constexpr (kInline<typename T::value_type>) {
        line(indent, label + ": " + inline_text(v));
      } else {
        // Items that need several lines are announced by their number and then printed one by one
        // under the label "-". An empty list of this sort reads "0 items", an empty inline list
        // "[]".
        line(indent, label + ": " + std::to_string(v.size()) + " items");
        for (const auto& item : v) field("-", item, indent + 2);
      }
    } else {
      line(indent, label + ": " + inline_text(v));
    }
  }

  void line(size_t indent, std::string_view text) {
    out_.append(indent, ' ');
    out_ += text;
    out_ += '\n';
  }

  std::string& out_;
};

}  // namespace

std::string_view copy_format_name(CopyFormat f) { return kCopyFormats[static_cast<size_t>(f)]; }
std::string_view fetch_direction_name(FetchDirection d) {
  return kFetchDirections[static_cast<size_t>(d)];
}

// Takes over the node: the deleter frees it with free_node, which wants a mutable pointer, hence
// the cast from the const one held here.
NodeBox::NodeBox(PgQuery__Node* owned)
    : node_(owned, [](const PgQuery__Node* n) { free_node(const_cast<PgQuery__Node*>(n)); }) {}
// Copies the node, so the caller keeps its own and may free it at will.
NodeBox::NodeBox(const PgQuery__Node& node) : NodeBox(copy_node(node)) {}
// Takes the node without a copy; the caller must not free it afterwards.
NodeBox NodeBox::adopt(PgQuery__Node* owned) { return NodeBox(owned); }
// Serializes the node in protobuf form. The string is sized first, as the pack call writes
// straight into its buffer without a bound. A box without a node gives an empty string.
std::string NodeBox::packed() const {
  if (node_ == nullptr) return {};
  std::string out(pg_query__node__get_packed_size(node_.get()), '\0');
  pg_query__node__pack(node_.get(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string_view ColumnExpr::kind_name() const {
  // In the order of the alternatives of ColumnExpr::value, whose index picks the name.
  static constexpr std::array<std::string_view, 5> kNames = {"Cast", "ScalarCall", "Coalesce",
                                                             "Const", "Row"};
  return kNames[value.index()];
}

std::string_view TransactionControl::kind_name() const { return kTransactionNames[value.index()]; }

std::string_view statement_kind_name(size_t kind) {
  // A number past the table gives "?" and does not read beyond the array.
  return kind < kKindNames.size() ? kKindNames[kind] : kUnknownKind;
}

std::string_view Statement::kind_name() const { return statement_kind_name(kind()); }

bool Statement::routed_by_session() const {
  return is<TransactionControl>() || is<DeclareCursor>() || is<DoBlock>();
}

std::string statement_print(const Statement& statement) {
  std::string out;
  // The printer appends to the string it is given, and each line ends in a newline, the last one
  // included.
  Printer(out).statement(statement, 0);
  return out;
}

}  // namespace morvalen_pgplan
