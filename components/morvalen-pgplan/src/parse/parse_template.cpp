// Shapes of texts and the trees of a shape made from one parsed tree.
#include "parse_template.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "parse_cache_internal.h"

namespace morvalen_pgplan::parse_template {
namespace {

constexpr char kIntegerClass = 'I';
constexpr char kNumberClass = 'F';
constexpr char kStringClass = 'S';

std::string_view token_text(std::string_view text, const ScanToken& t) {
  return text.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
}

// The value of a decimal integer token the scanner found to fit an int4.
std::optional<int32_t> plain_integer(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

// A number token whose text the grammar keeps as it stands.
bool plain_number(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
}

// A standard string of one piece: quoted, doubled quotes inside only, no
// backslash (whose meaning depends on the string syntax in force).
bool plain_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') return false;
    if (inner[i] == '\'') {
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
      ++i;
    }
  }
  return true;
}

// The value of a plain string token.
std::string quoted_value(std::string_view s) {
  std::string out;
  const std::string_view inner = s.substr(1, s.size() - 2);
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '\'') ++i;
  }
  return out;
}

char class_of(std::string_view text, const ScanToken& t) {
  const std::string_view s = token_text(text, t);
  switch (t.token) {
    case PG_QUERY__TOKEN__ICONST:
      return plain_integer(s) ? kIntegerClass : 0;
    case PG_QUERY__TOKEN__FCONST:
      return plain_number(s) ? kNumberClass : 0;
    case PG_QUERY__TOKEN__SCONST:
      return plain_string(s) ? kStringClass : 0;
    default:
      return 0;
  }
}

// What the grammar puts in the A_Const of a slot's token.
struct SlotValue {
  char kind = 0;
  int32_t integer = 0;
  std::string text;  // a number's text or a string's value
};

// `negate`: the grammar folded a minus sign before the token in.
SlotValue slot_value(std::string_view text, const Slot& slot, bool negate) {
  const std::string_view s = token_text(text, slot.token);
  SlotValue v;
  v.kind = class_of(text, slot.token);
  switch (v.kind) {
    case kIntegerClass:
      v.integer = *plain_integer(s);
      if (negate) v.integer = -v.integer;
      break;
    case kNumberClass:
      v.text = negate ? "-" + std::string(s) : std::string(s);
      break;
    default:
      // A sign before a string is never folded into its value.
      v.text = quoted_value(s);
      break;
  }
  return v;
}

bool aconst_holds(const PgQuery__AConst& c, const SlotValue& v) {
  if (c.isnull) return false;
  switch (v.kind) {
    case kIntegerClass:
      return c.val_case == PG_QUERY__A__CONST__VAL_IVAL && c.ival != nullptr &&
             c.ival->ival == v.integer;
    case kNumberClass:
      return c.val_case == PG_QUERY__A__CONST__VAL_FVAL && c.fval != nullptr &&
             c.fval->fval != nullptr && v.text == c.fval->fval;
    default:
      return c.val_case == PG_QUERY__A__CONST__VAL_SVAL && c.sval != nullptr &&
             c.sval->sval != nullptr && v.text == c.sval->sval;
  }
}

// The message a field of `m` points to, or the array of a repeated one.
const ProtobufCMessage* field_message(const ProtobufCMessage* m,
                                      const ProtobufCFieldDescriptor& f) {
  return *reinterpret_cast<const ProtobufCMessage* const*>(reinterpret_cast<const char*>(m) +
                                                           f.offset);
}

const ProtobufCMessage* const* field_items(const ProtobufCMessage* m,
                                           const ProtobufCFieldDescriptor& f) {
  return *reinterpret_cast<const ProtobufCMessage* const* const*>(reinterpret_cast<const char*>(m) +
                                                                  f.offset);
}

size_t field_count(const ProtobufCMessage* m, const ProtobufCFieldDescriptor& f) {
  return *reinterpret_cast<const size_t*>(reinterpret_cast<const char*>(m) + f.quantifier_offset);
}

bool field_set(const ProtobufCMessage* m, const ProtobufCFieldDescriptor& f) {
  if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) == 0) return true;
  return *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(m) +
                                            f.quantifier_offset) == f.id;
}

// One message of the parsed tree, where it hangs.
struct Visited {
  const ProtobufCMessage* message;
  int32_t parent;
  const ProtobufCFieldDescriptor* field;  // of the parent
  uint32_t index;                         // in the parent's repeated field
};

}  // namespace

// One message a derived tree copies: its parent among the copies (-1 for
// the root), the parent's field holding it, and for an A_Const the slot
// whose value it takes.
struct TemplateStep {
  const ProtobufCMessage* original;
  int32_t parent;
  const ProtobufCFieldDescriptor* field;
  uint32_t index;
  int32_t slot;
  bool negate;
};

class Template {
 public:
  ParseTreeRef tree;
  std::vector<TemplateStep> steps;  // parents before children
  size_t bytes = 0;                 // the copies, without the new values
};

std::optional<Shape> shape_of(std::string_view text, const std::vector<ScanToken>& tokens) {
  if (text.size() > kMaxShapedText) return std::nullopt;
  Shape shape;
  size_t from = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const ScanToken& t = tokens[i];
    if (t.start < 0 || t.end <= t.start || static_cast<size_t>(t.end) > text.size() ||
        static_cast<size_t>(t.start) < from)
      return std::nullopt;
    const char cls = class_of(text, t);
    if (cls == 0) continue;
    if (shape.slots.size() == kMaxSlots) return std::nullopt;
    Slot slot{t, 0, 0};
    if (i > 0 && (tokens[i - 1].token == '-' || tokens[i - 1].token == '+')) {
      slot.sign = tokens[i - 1].token;
      slot.sign_start = tokens[i - 1].start;
    }
    shape.key.append(text.substr(from, static_cast<size_t>(t.start) - from));
    // The marker holds a NUL, which no text holds, so the key splits one
    // way only.
    shape.key += '\0';
    shape.key += cls;
    shape.key += std::to_string(t.end - t.start);
    shape.key += '\0';
    from = static_cast<size_t>(t.end);
    shape.slots.push_back(slot);
  }
  if (shape.slots.empty()) return std::nullopt;
  shape.key.append(text.substr(from));
  return shape;
}

std::string shape_hint(std::string_view text) {
  std::string key;
  key.reserve(text.size() + 8);
  const auto mark = [&](char cls, size_t length) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    key += '\0';
    key += cls;
    key.append(digits, end);
  };
  size_t i = 0;
  while (i < text.size()) {
    // The bytes up to the next digit or quote go over whole.
    const size_t plain = text.find_first_of("0123456789'", i);
    if (plain != i) {
      key.append(text.substr(i, plain - i));
      if (plain == std::string_view::npos) break;
      i = plain;
    }
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      mark(kIntegerClass, j - i);
      i = j;
    } else {
      size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == '\'') {
          if (j + 1 < text.size() && text[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      mark(kStringClass, j - i);
      i = j;
    }
  }
  return key;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `now` stands where the plain constant `was` of class `cls` stood
// and scans into a token of the same kind and extent.
bool same_class_constant(char cls, std::string_view was, std::string_view now) {
  switch (cls) {
    case kIntegerClass:
      // An integer that no longer fits an int4 scans as a number.
      return all_digits(now) && plain_integer(now).has_value();
    case kNumberClass:
      // The digits may change, the point, exponent and signs may not: they
      // decide where the token ends. A number of digits alone (an integer
      // too wide for an int4) might shrink into an integer, so it is not
      // taken over.
      if (all_digits(was)) return false;
      for (size_t k = 0; k < was.size(); ++k) {
        const bool digit_was = was[k] >= '0' && was[k] <= '9';
        const bool digit_now = now[k] >= '0' && now[k] <= '9';
        if (digit_was != digit_now || (!digit_was && was[k] != now[k])) return false;
      }
      return true;
    case kStringClass:
      // Quoted, inner quotes doubled, no backslash: the closing quote is
      // where it was, as the byte after it is the same and no quote.
      return plain_string(now);
    default:
      return false;
  }
}

}  // namespace

bool same_shape(const Shape& shape, std::string_view shaped, std::string_view text) {
  if (text.size() != shaped.size() || text.find('\0') != std::string_view::npos) return false;
  size_t from = 0;
  for (const Slot& slot : shape.slots) {
    const auto start = static_cast<size_t>(slot.token.start);
    const auto end = static_cast<size_t>(slot.token.end);
    if (shaped.compare(from, start - from, text, from, start - from) != 0) return false;
    const std::string_view was = token_text(shaped, slot.token);
    const char cls = class_of(shaped, slot.token);
    if (!same_class_constant(cls, was, text.substr(start, end - start))) return false;
    from = end;
  }
  return shaped.compare(from, std::string_view::npos, text, from, std::string_view::npos) == 0;
}

std::shared_ptr<const Template> make_template(const ParseTreeRef& tree, std::string_view text,
                                              const Shape& shape) {
  // Every message of the tree, parents first, without recursion.
  std::vector<Visited> seen;
  std::vector<std::pair<int32_t, int32_t>> consts;  // (location, visited index)
  seen.push_back(Visited{&tree->result().base, -1, nullptr, 0});
  for (size_t at = 0; at < seen.size(); ++at) {
    const ProtobufCMessage* m = seen[at].message;
    const ProtobufCMessageDescriptor* desc = m->descriptor;
    const auto parent = static_cast<int32_t>(at);
    if (desc == &pg_query__a__const__descriptor) {
      consts.emplace_back(reinterpret_cast<const PgQuery__AConst*>(m)->location, parent);
      continue;
    }
    auto visit = [&](const ProtobufCFieldDescriptor& f) {
      if (f.type != PROTOBUF_C_TYPE_MESSAGE || !field_set(m, f)) return;
      if (f.label == PROTOBUF_C_LABEL_REPEATED) {
        const size_t n = field_count(m, f);
        const ProtobufCMessage* const* items = field_items(m, f);
        for (size_t i = 0; i < n; ++i)
          if (items[i] != nullptr)
            seen.push_back(Visited{items[i], parent, &f, static_cast<uint32_t>(i)});
      } else if (const ProtobufCMessage* child = field_message(m, f)) {
        seen.push_back(Visited{child, parent, &f, 0});
      }
    };
    if (desc == &pg_query__node__descriptor) {
      // The node union: only its one set member, found by number.
      const auto* node = reinterpret_cast<const PgQuery__Node*>(m);
      if (node->node_case == PG_QUERY__NODE__NODE__NOT_SET) continue;
      if (const ProtobufCFieldDescriptor* f =
              protobuf_c_message_descriptor_get_field(desc, static_cast<unsigned>(node->node_case)))
        visit(*f);
      continue;
    }
    for (unsigned f = 0; f < desc->n_fields; ++f) visit(desc->fields[f]);
  }
  std::sort(consts.begin(), consts.end());
  auto at_location = [&](int32_t location) {
    return std::equal_range(consts.begin(), consts.end(), std::pair<int32_t, int32_t>{location, -1},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  };

  // The A_Const each slot's value goes into.
  std::vector<int32_t> leaf_slot(seen.size(), -1);
  std::vector<bool> leaf_negated(seen.size(), false);
  for (size_t k = 0; k < shape.slots.size(); ++k) {
    const Slot& slot = shape.slots[k];
    const auto own = at_location(slot.token.start);
    const auto signed_at =
        slot.sign != 0 ? at_location(slot.sign_start) : std::pair{own.second, own.second};
    int32_t leaf = -1;
    bool negate = false;
    if (own.second - own.first == 1 && signed_at.second == signed_at.first) {
      leaf = own.first->second;
    } else if (own.second == own.first && signed_at.second - signed_at.first == 1) {
      leaf = signed_at.first->second;
      negate = slot.sign == '-';
    } else {
      return nullptr;
    }
    const SlotValue value = slot_value(text, slot, negate);
    // Zero reads the same negated or not, so it cannot show which the
    // grammar did.
    if (negate && value.kind == kIntegerClass && value.integer == 0) return nullptr;
    if (!aconst_holds(*reinterpret_cast<const PgQuery__AConst*>(seen[leaf].message), value))
      return nullptr;
    if (leaf_slot[leaf] != -1) return nullptr;
    leaf_slot[leaf] = static_cast<int32_t>(k);
    leaf_negated[leaf] = negate;
  }

  // The paths from the root to those A_Const nodes, parents first.
  std::vector<bool> needed(seen.size(), false);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (leaf_slot[i] < 0) continue;
    for (int32_t j = static_cast<int32_t>(i); j >= 0 && !needed[j]; j = seen[j].parent)
      needed[j] = true;
  }
  auto made = std::make_shared<Template>();
  made->tree = tree;
  std::vector<int32_t> step_of(seen.size(), -1);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!needed[i]) continue;
    const Visited& v = seen[i];
    const int32_t parent = v.parent < 0 ? -1 : step_of[v.parent];
    step_of[i] = static_cast<int32_t>(made->steps.size());
    made->steps.push_back(
        TemplateStep{v.message, parent, v.field, v.index, leaf_slot[i], leaf_negated[i]});
    made->bytes += ParseArena::aligned(v.message->descriptor->sizeof_message);
    if (v.field != nullptr && v.field->label == PROTOBUF_C_LABEL_REPEATED)
      made->bytes +=
          ParseArena::aligned(field_count(seen[v.parent].message, *v.field) * sizeof(void*));
  }
  return made;
}

namespace {

char* copy_text(ParseArena& arena, std::string_view s) {
  auto* out = static_cast<char*>(arena.take(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// Puts a slot's value into the copied A_Const.
bool put_value(ParseArena& arena, PgQuery__AConst& c, const SlotValue& v) {
  switch (v.kind) {
    case kIntegerClass: {
      auto* n = static_cast<PgQuery__Integer*>(arena.take(sizeof(PgQuery__Integer)));
      if (n == nullptr) return false;
      *n = PG_QUERY__INTEGER__INIT;
      n->ival = v.integer;
      c.ival = n;
      return true;
    }
    case kNumberClass: {
      auto* n = static_cast<PgQuery__Float*>(arena.take(sizeof(PgQuery__Float)));
      if (n == nullptr) return false;
      *n = PG_QUERY__FLOAT__INIT;
      n->fval = copy_text(arena, v.text);
      c.fval = n;
      return n->fval != nullptr;
    }
    default: {
      auto* n = static_cast<PgQuery__String*>(arena.take(sizeof(PgQuery__String)));
      if (n == nullptr) return false;
      *n = PG_QUERY__STRING__INIT;
      n->sval = copy_text(arena, v.text);
      c.sval = n;
      return n->sval != nullptr;
    }
  }
}

}  // namespace

ParseTreeRef derive(const Template& pattern, std::string_view text, const Shape& shape) {
  std::vector<SlotValue> values;
  values.reserve(shape.slots.size());
  size_t bytes = pattern.bytes;
  for (const TemplateStep& step : pattern.steps) {
    if (step.slot < 0) continue;
    values.push_back(slot_value(text, shape.slots[static_cast<size_t>(step.slot)], step.negate));
    bytes += ParseArena::aligned(sizeof(PgQuery__String)) +
             ParseArena::aligned(values.back().text.size() + 1);
  }
  auto arena = ParseArena::sized(bytes);
  std::vector<ProtobufCMessage*> copies(pattern.steps.size(), nullptr);
  size_t next_value = 0;
  for (size_t i = 0; i < pattern.steps.size(); ++i) {
    const TemplateStep& step = pattern.steps[i];
    const size_t size = step.original->descriptor->sizeof_message;
    auto* copy = static_cast<ProtobufCMessage*>(arena->take(size));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, step.original, size);
    copies[i] = copy;
    if (step.parent >= 0) {
      ProtobufCMessage* parent = copies[static_cast<size_t>(step.parent)];
      const ProtobufCMessage* parent_original =
          pattern.steps[static_cast<size_t>(step.parent)].original;
      char* slot = reinterpret_cast<char*>(parent) + step.field->offset;
      if (step.field->label == PROTOBUF_C_LABEL_REPEATED) {
        auto& items = *reinterpret_cast<ProtobufCMessage***>(slot);
        // The first child copied under this list gives the parent a list
        // of its own.
        if (items == field_items(parent_original, *step.field)) {
          const size_t n = field_count(parent_original, *step.field);
          auto* own = static_cast<ProtobufCMessage**>(arena->take(n * sizeof(void*)));
          if (own == nullptr) return nullptr;
          std::memcpy(own, items, n * sizeof(void*));
          items = own;
        }
        items[step.index] = copy;
      } else {
        *reinterpret_cast<ProtobufCMessage**>(slot) = copy;
      }
    }
    if (step.slot >= 0 &&
        !put_value(*arena, *reinterpret_cast<PgQuery__AConst*>(copy), values[next_value++]))
      return nullptr;
  }
  auto* result = reinterpret_cast<PgQuery__ParseResult*>(copies.front());
  return std::make_shared<const ParseTree>(result, pattern.tree->depth(), std::move(arena),
                                           pattern.tree);
}

}  // namespace morvalen_pgplan::parse_template
