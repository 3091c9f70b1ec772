// The planning entry, the per-thread planning context and the parse-node
// helpers shared by the planners.
#include "morvalen_pgplan/planner.h"

#include <pg_query/pg_query.pb-c.h>

#include <chrono>
#include <vector>

#include "morvalen_pgplan/pgtypes.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {

// Sets up per-thread state around a planning call and turns parse nodes into text. The entry
// installs the caller's time zone, parameter types and a statement clock through a scope object,
// hands over to the parameter planner, and gets the previous values back when the scope ends.
// Planners on the same thread can read those cells meanwhile, so a call made from inside another
// must leave them as it found them. The printer walks protobuf-c descriptors instead of knowing
// each node kind, and two smaller helpers pull strings and type names out of nodes.
thread_local ParamTypes PLAN_PARAM_TYPES;
thread_local std::optional<int64_t> PLAN_STATEMENT_CLOCK;

namespace {

constexpr std::string_view kHiddenLocation = "location: _";
constexpr std::string_view kLocationField = "location";

int64_t wall_clock_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Puts the entry's cells back whatever the dispatcher returned.
class ContextScope {
 public:
  // The initializers save the old values before the body overwrites the cells. The parameter types
  // are moved out, not copied, since they are replaced two lines later.
  ContextScope(const TimeZoneSetting& time_zone, const ParamTypes& param_types)
      : time_zone_(PLAN_TIMEZONE),
        param_types_(std::move(PLAN_PARAM_TYPES)),
        clock_(PLAN_STATEMENT_CLOCK) {
    PLAN_TIMEZONE = time_zone;
    PLAN_PARAM_TYPES = param_types;
    // Set only when empty, so a nested planning call keeps the instant of the statement around it
    // instead of reading a later one.
    if (!PLAN_STATEMENT_CLOCK) PLAN_STATEMENT_CLOCK = wall_clock_micros();
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  ~ContextScope() {
    PLAN_TIMEZONE = time_zone_;
    PLAN_PARAM_TYPES = std::move(param_types_);
    // The outermost call saved an empty clock, so this clears the cell and the next statement
    // reads a fresh time. A nested call puts back the same instant.
    PLAN_STATEMENT_CLOCK = clock_;
  }

 private:
  TimeZoneSetting time_zone_;
  ParamTypes param_types_;
  std::optional<int64_t> clock_;
};

// `at` points at the value's storage inside the message or list, not at the value, so strings need
// one more dereference. The cast must match the field's width.
void append_scalar(std::string& out, const ProtobufCFieldDescriptor& field, const void* at) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
      out += std::to_string(*static_cast<const int32_t*>(at));
      break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
      out += std::to_string(*static_cast<const uint32_t*>(at));
      break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
      out += std::to_string(*static_cast<const int64_t*>(at));
      break;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      out += std::to_string(*static_cast<const uint64_t*>(at));
      break;
    case PROTOBUF_C_TYPE_FLOAT:
      out += std::to_string(*static_cast<const float*>(at));
      break;
    case PROTOBUF_C_TYPE_DOUBLE:
      out += std::to_string(*static_cast<const double*>(at));
      break;
    case PROTOBUF_C_TYPE_BOOL:
      out += *static_cast<const protobuf_c_boolean*>(at) ? "true" : "false";
      break;
    case PROTOBUF_C_TYPE_ENUM: {
      const int value = *static_cast<const int*>(at);
      const auto* e = static_cast<const ProtobufCEnumDescriptor*>(field.descriptor);
      const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value(e, value);
      // A number the enum descriptor does not know is printed as digits.
      out += v != nullptr ? v->name : std::to_string(value);
      break;
    }
    case PROTOBUF_C_TYPE_STRING: {
      const char* s = *static_cast<char* const*>(at);
      out += '"';
      // A null string prints as an empty pair of quotes. Quotes and backslashes get a backslash,
      // so a"b becomes "a\"b"; other characters, line breaks included, go out unchanged.
      for (const char* p = s != nullptr ? s : ""; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
      }
      out += '"';
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto* b = static_cast<const ProtobufCBinaryData*>(at);
      // Only the length is printed, so different contents of equal length look the same.
      out += "bytes(" + std::to_string(b->len) + ")";
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE:
      break;
  }
}

// Whether a singular scalar holds its default (such fields are left out).
bool scalar_is_default(const ProtobufCFieldDescriptor& field, const void* at) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      return *static_cast<const uint64_t*>(at) == 0;
    case PROTOBUF_C_TYPE_FLOAT:
      return *static_cast<const float*>(at) == 0;
    case PROTOBUF_C_TYPE_DOUBLE:
      return *static_cast<const double*>(at) == 0;
    case PROTOBUF_C_TYPE_STRING: {
      const char* s = *static_cast<char* const*>(at);
      return s == nullptr || *s == '\0';
    }
    case PROTOBUF_C_TYPE_BYTES:
      return static_cast<const ProtobufCBinaryData*>(at)->len == 0;
    case PROTOBUF_C_TYPE_MESSAGE:
      return false;
    // Covers the 32-bit integers, booleans and enums, which protobuf-c stores in four bytes.
    default:
      return *static_cast<const uint32_t*>(at) == 0;
  }
}

}  // namespace

Result<Statement> plan_with_session_types(std::string_view text, const TableLookup& lookup,
                                          std::span<const morvalen_core::BsonValue> params,
                                          const ParamTypes& param_types,
                                          const TimeZoneSetting& time_zone) {
  // Must stay a named local: it has to live until the planner's result is built, and its
  // destructor also runs if planning throws.
  ContextScope scope(time_zone, param_types);
  return plan_with_params(text, lookup, params);
}

// Keeps its own stack of half-printed messages instead of recursing, so deeply nested nodes use
// heap and not call stack. A message without printed fields comes out as its name followed by "{
// }".
std::string node_print(const PgQuery__Node& node) {
  std::string out;
  struct Frame {
    const ProtobufCMessage* message;
    unsigned field = 0;
    size_t item = 0;
    bool in_list = false;
  };
  std::vector<Frame> stack;
  auto open = [&](const ProtobufCMessage* m) {
    m = walk::unwrap(m);
    if (m == nullptr) {
      out += "null";
      return;
    }
    out += m->descriptor->short_name;
    out += " {";
    // This may reallocate the stack and leave the loop's `frame` reference dangling, so callers
    // advance the frame first and do not touch it afterwards.
    stack.push_back(Frame{m});
  };
  open(&node.base);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const ProtobufCMessageDescriptor* desc = frame.message->descriptor;
    if (frame.field >= desc->n_fields) {
      out += " }";
      stack.pop_back();
      continue;
    }
    const ProtobufCFieldDescriptor& field = desc->fields[frame.field];
    const char* base = reinterpret_cast<const char*>(frame.message);
    if (!walk::field_present(frame.message, field)) {
      ++frame.field;
      continue;
    }
    if (field.label == PROTOBUF_C_LABEL_REPEATED) {
      const size_t n = *reinterpret_cast<const size_t*>(base + field.quantifier_offset);
      if (!frame.in_list) {
        // Empty lists are left out, like default scalars.
        if (n == 0) {
          ++frame.field;
          continue;
        }
        out += ' ';
        out += field.name;
        out += ": [";
        frame.in_list = true;
        frame.item = 0;
      }
      if (frame.item >= n) {
        out += " ]";
        frame.in_list = false;
        ++frame.field;
        continue;
      }
      // Items are printed one per pass, so a message item is finished before its list resumes. Two
      // strings in a field f give: f: [ "a" "b" ].
      const size_t i = frame.item++;
      const char* items = *reinterpret_cast<char* const*>(base + field.offset);
      out += ' ';
      if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
        open(reinterpret_cast<const ProtobufCMessage* const*>(items)[i]);
      } else {
        // Scalar items lie side by side, hence the stride by size. Zeros are printed here, since
        // dropping them would shift the list.
        append_scalar(out, field, items + i * walk::scalar_size(field));
      }
      continue;
    }
    ++frame.field;
    const void* at = base + field.offset;
    if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
      const auto* sub = *static_cast<const ProtobufCMessage* const*>(at);
      if (sub == nullptr) continue;
      out += ' ';
      out += field.name;
      out += ": ";
      open(sub);
      continue;
    }
    // Tested before the default check, so offset 0 prints the same placeholder as any other. Nodes
    // that differ only in their location fields therefore print alike.
    if (std::string_view(field.name) == kLocationField) {
      out += ' ';
      out += kHiddenLocation;
      continue;
    }
    if (scalar_is_default(field, at)) continue;
    out += ' ';
    out += field.name;
    out += ": ";
    append_scalar(out, field, at);
  }
  return out;
}

// Keeps the order but drops nodes that yield no string, so the result can be shorter than the list
// and positions need not match.
std::vector<std::string> string_list(std::span<PgQuery__Node* const> list) {
  std::vector<std::string> out;
  for (const PgQuery__Node* n : list) {
    if (const char* s = walk::string_of(n)) out.emplace_back(s);
  }
  return out;
}

std::optional<std::string> type_name_of_node(const PgQuery__Node& node) {
  switch (node.node_case) {
    case PG_QUERY__NODE__NODE_TYPE_NAME:
      return type_name(std::span(node.type_name->names, node.type_name->n_names));
    case PG_QUERY__NODE__NODE_STRING:
      return std::string(node.string->sval != nullptr ? node.string->sval : "");
    case PG_QUERY__NODE__NODE_LIST:
      // Walks backwards to the last string, so a qualified name loses its qualifier: ("s", "t")
      // gives "t". The decrement inside the test keeps the unsigned index from wrapping, and an
      // empty list falls through to no name.
      for (size_t i = node.list->n_items; i-- > 0;) {
        if (const char* s = walk::string_of(node.list->items[i])) return std::string(s);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace morvalen_pgplan
