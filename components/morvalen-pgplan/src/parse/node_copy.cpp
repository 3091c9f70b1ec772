// Copying a protobuf-c message field by field: the descriptor names each
// field's place, label and type, and the copy allocates exactly the parts
// that protobuf_c_message_free_unpacked frees, so that a copy and a tree
// unpacked from bytes are owned and freed the same way. This replaces
// packing a tree and unpacking the bytes again, which costs several times
// as much and recursed once per level.
#include "parse/node_copy.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace morvalen_pgplan {
namespace {

void* copy_alloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) std::abort();
  return p;
}

template <typename T>
T& member_at(void* message, unsigned offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(message) + offset);
}

template <typename T>
const T& member_at(const void* message, unsigned offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(message) + offset);
}

char* copy_string(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(copy_alloc(n));
  std::memcpy(out, s, n);
  return out;
}

uint8_t* copy_bytes(const uint8_t* data, size_t len) {
  auto* out = static_cast<uint8_t*>(copy_alloc(len));
  if (len != 0) std::memcpy(out, data, len);
  return out;
}

size_t element_size(ProtobufCType type) {
  switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_ENUM:
      return 4;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      return 8;
    case PROTOBUF_C_TYPE_FLOAT:
      return sizeof(float);
    case PROTOBUF_C_TYPE_DOUBLE:
      return sizeof(double);
    case PROTOBUF_C_TYPE_BOOL:
      return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
      return sizeof(char*);
    case PROTOBUF_C_TYPE_BYTES:
      return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE:
      return sizeof(ProtobufCMessage*);
  }
  // A type this protobuf-c does not know: the descriptor is broken.
  std::abort();
}

// A message allocated and filled bit for bit from its original; its
// pointers still point into the original until fill_copy replaces them.
struct PendingCopy {
  const ProtobufCMessage* from;
  ProtobufCMessage* to;
};

ProtobufCMessage* shallow_copy(const ProtobufCMessage* from, std::vector<PendingCopy>& pending) {
  const size_t size = from->descriptor->sizeof_message;
  auto* to = static_cast<ProtobufCMessage*>(copy_alloc(size));
  std::memcpy(to, from, size);
  pending.push_back({from, to});
  return to;
}

void copy_repeated(const ProtobufCFieldDescriptor& field, const ProtobufCMessage* from,
                   ProtobufCMessage* to, std::vector<PendingCopy>& pending) {
  const size_t n = member_at<size_t>(from, field.quantifier_offset);
  const void* source = member_at<void*>(from, field.offset);
  void*& target = member_at<void*>(to, field.offset);
  if (source == nullptr || n == 0) {
    target = nullptr;
    return;
  }
  const size_t size = element_size(field.type);
  target = copy_alloc(n * size);
  std::memcpy(target, source, n * size);
  switch (field.type) {
    case PROTOBUF_C_TYPE_STRING: {
      auto* items = static_cast<char**>(target);
      for (size_t i = 0; i < n; ++i)
        if (items[i] != nullptr) items[i] = copy_string(items[i]);
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      auto* items = static_cast<ProtobufCBinaryData*>(target);
      for (size_t i = 0; i < n; ++i)
        if (items[i].data != nullptr) items[i].data = copy_bytes(items[i].data, items[i].len);
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      auto* items = static_cast<ProtobufCMessage**>(target);
      for (size_t i = 0; i < n; ++i)
        if (items[i] != nullptr) items[i] = shallow_copy(items[i], pending);
      break;
    }
    default:
      break;
  }
}

// Gives `to` (a shallow copy of `from`) its own copy of one field's parts,
// in the places and on the same conditions as free_unpacked frees them:
// what that leaves alone (defaults) stays shared.
void fill_field(const ProtobufCFieldDescriptor& field, const ProtobufCMessage* from,
                ProtobufCMessage* to, std::vector<PendingCopy>& pending) {
  if (field.label == PROTOBUF_C_LABEL_REPEATED) {
    copy_repeated(field, from, to, pending);
    return;
  }
  switch (field.type) {
    case PROTOBUF_C_TYPE_STRING: {
      const char* s = member_at<const char*>(from, field.offset);
      if (s != nullptr && s != field.default_value)
        member_at<char*>(to, field.offset) = copy_string(s);
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto& b = member_at<ProtobufCBinaryData>(from, field.offset);
      const auto* def = static_cast<const ProtobufCBinaryData*>(field.default_value);
      if (b.data != nullptr && (def == nullptr || def->data != b.data))
        member_at<ProtobufCBinaryData>(to, field.offset).data = copy_bytes(b.data, b.len);
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const auto* m = member_at<const ProtobufCMessage*>(from, field.offset);
      if (m != nullptr && m != field.default_value)
        member_at<ProtobufCMessage*>(to, field.offset) = shallow_copy(m, pending);
      break;
    }
    default:
      break;
  }
}

// Calls `fn` with each field of `m` that is set: every field but the
// unselected members of a oneof. A Node is one oneof of a few hundred
// members, of which only the selected one is looked at: walking them all
// cost more than the rest of a small tree's copy or free.
template <typename Fn>
void for_each_chosen_field(const ProtobufCMessage* m, Fn&& fn) {
  const ProtobufCMessageDescriptor* desc = m->descriptor;
  if (desc == &pg_query__node__descriptor) {
    const auto node_case =
        static_cast<unsigned>(reinterpret_cast<const PgQuery__Node*>(m)->node_case);
    if (const ProtobufCFieldDescriptor* field =
            node_case != 0 ? protobuf_c_message_descriptor_get_field(desc, node_case) : nullptr)
      fn(*field);
    return;
  }
  for (unsigned f = 0; f < desc->n_fields; ++f) {
    const ProtobufCFieldDescriptor& field = desc->fields[f];
    if ((field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0 &&
        member_at<uint32_t>(m, field.quantifier_offset) != field.id)
      continue;
    fn(field);
  }
}

// The fields of `from` that free_unpacked frees, given parts of their own
// in `to`; unselected members of a oneof stay shared.
void fill_copy(const ProtobufCMessage* from, ProtobufCMessage* to,
               std::vector<PendingCopy>& pending) {
  for_each_chosen_field(
      from, [&](const ProtobufCFieldDescriptor& field) { fill_field(field, from, to, pending); });
  if (from->unknown_fields == nullptr || from->n_unknown_fields == 0) {
    to->unknown_fields = nullptr;
    return;
  }
  const size_t n = from->n_unknown_fields;
  auto* fields = static_cast<ProtobufCMessageUnknownField*>(
      copy_alloc(n * sizeof(ProtobufCMessageUnknownField)));
  std::memcpy(fields, from->unknown_fields, n * sizeof(ProtobufCMessageUnknownField));
  for (size_t i = 0; i < n; ++i) fields[i].data = copy_bytes(fields[i].data, fields[i].len);
  to->unknown_fields = fields;
}

// Queues the parts of one field of `message` for free_message, or frees
// them, as free_unpacked does.
void release_field(const ProtobufCFieldDescriptor& field, ProtobufCMessage* message,
                   std::vector<ProtobufCMessage*>& pending) {
  if (field.label == PROTOBUF_C_LABEL_REPEATED) {
    const size_t n = member_at<size_t>(message, field.quantifier_offset);
    void* items = member_at<void*>(message, field.offset);
    if (items == nullptr) return;
    if (field.type == PROTOBUF_C_TYPE_STRING) {
      for (size_t i = 0; i < n; ++i) std::free(static_cast<char**>(items)[i]);
    } else if (field.type == PROTOBUF_C_TYPE_BYTES) {
      for (size_t i = 0; i < n; ++i) std::free(static_cast<ProtobufCBinaryData*>(items)[i].data);
    } else if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
      for (size_t i = 0; i < n; ++i)
        if (auto* m = static_cast<ProtobufCMessage**>(items)[i]) pending.push_back(m);
    }
    std::free(items);
    return;
  }
  switch (field.type) {
    case PROTOBUF_C_TYPE_STRING: {
      char* s = member_at<char*>(message, field.offset);
      if (s != nullptr && s != field.default_value) std::free(s);
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      void* data = member_at<ProtobufCBinaryData>(message, field.offset).data;
      const auto* def = static_cast<const ProtobufCBinaryData*>(field.default_value);
      if (data != nullptr && (def == nullptr || def->data != data)) std::free(data);
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      auto* m = member_at<ProtobufCMessage*>(message, field.offset);
      if (m != nullptr && m != field.default_value) pending.push_back(m);
      break;
    }
    default:
      break;
  }
}

}  // namespace

ProtobufCMessage* copy_message(const ProtobufCMessage& message) {
  std::vector<PendingCopy> pending;
  pending.reserve(32);
  ProtobufCMessage* root = shallow_copy(&message, pending);
  while (!pending.empty()) {
    const PendingCopy next = pending.back();
    pending.pop_back();
    fill_copy(next.from, next.to, pending);
  }
  return root;
}

PgQuery__Node* copy_node(const PgQuery__Node& node) {
  return reinterpret_cast<PgQuery__Node*>(copy_message(node.base));
}

void free_message(ProtobufCMessage* message) {
  if (message == nullptr) return;
  std::vector<ProtobufCMessage*> pending;
  pending.push_back(message);
  while (!pending.empty()) {
    ProtobufCMessage* next = pending.back();
    pending.pop_back();
    for_each_chosen_field(
        next, [&](const ProtobufCFieldDescriptor& field) { release_field(field, next, pending); });
    for (unsigned i = 0; i < next->n_unknown_fields; ++i) std::free(next->unknown_fields[i].data);
    std::free(next->unknown_fields);
    std::free(next);
  }
}

void free_node(PgQuery__Node* node) {
  if (node != nullptr) free_message(&node->base);
}

}  // namespace morvalen_pgplan
