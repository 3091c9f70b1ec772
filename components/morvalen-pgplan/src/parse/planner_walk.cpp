// Generic protobuf-c tree access for the planners.
#include "planner_walk.h"

namespace morvalen_pgplan::walk {

// A Node wrapper is recognized by the address of its descriptor, so a message of another type, or
// null, comes back as it was given. One wrapper is taken off, not several, and a Node whose case
// is set while its member pointer is null also gives null.
const ProtobufCMessage* unwrap(const ProtobufCMessage* message) {
  if (message == nullptr || message->descriptor != &pg_query__node__descriptor) return message;
  const auto* node = reinterpret_cast<const PgQuery__Node*>(message);
  if (node->node_case == PG_QUERY__NODE__NODE__NOT_SET) return nullptr;
  // The union's members are numbered from 1 without gaps, so a member's
  // number is as a rule its place; the search is for a grammar where not.
  const auto number = static_cast<unsigned>(node->node_case);
  const ProtobufCFieldDescriptor* field =
      number >= 1 && number <= pg_query__node__descriptor.n_fields &&
              pg_query__node__descriptor.fields[number - 1].id == number
          ? &pg_query__node__descriptor.fields[number - 1]
          : protobuf_c_message_descriptor_get_field(&pg_query__node__descriptor, number);
  if (field == nullptr) return nullptr;
  // The union's members share storage and the descriptor holds their offset, so one pointer read
  // here serves whichever message type is set.
  return *reinterpret_cast<const ProtobufCMessage* const*>(reinterpret_cast<const char*>(message) +
                                                           field->offset);
}

// For a oneof member, quantifier_offset locates the case word, which holds the id of the active
// member. Without this test another member's pointer would be read under the wrong type. Fields
// outside a oneof pass even when their pointer is null, so callers still check it.
bool field_present(const ProtobufCMessage* message, const ProtobufCFieldDescriptor& field) {
  if ((field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) == 0) return true;
  const auto* base = reinterpret_cast<const char*>(message);
  return *reinterpret_cast<const uint32_t*>(base + field.quantifier_offset) == field.id;
}

size_t scalar_size(const ProtobufCFieldDescriptor& field) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
      return 8;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_MESSAGE:
      return sizeof(void*);
    case PROTOBUF_C_TYPE_BYTES:
      return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_BOOL:
      return sizeof(protobuf_c_boolean);
    // What remains is four bytes wide in protobuf-c's structs: the 32-bit integers, float and
    // enums.
    default:
      return 4;
  }
}

const char* string_of(const PgQuery__Node* node) {
  if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_STRING ||
      node->string == nullptr) {
    return nullptr;
  }
  // A String node without text reads as "", which leaves null to mean that the node is no String.
  return node->string->sval != nullptr ? node->string->sval : "";
}

void breadth_first(const ProtobufCMessage* root,
                   const std::function<void(const ProtobufCMessage&)>& visit) {
  // Messages are queued in visiting order and never dropped, so one
  // vector read from the front serves as the queue.
  std::vector<const ProtobufCMessage*> queue;
  if ((root = unwrap(root)) == nullptr) return;
  queue.reserve(64);
  queue.push_back(root);
  for (size_t next = 0; next < queue.size(); ++next) {
    // The pointer is copied out because the pushes below may reallocate the queue, and a reference
    // into it would dangle.
    const ProtobufCMessage* m = queue[next];
    visit(*m);
    const ProtobufCMessageDescriptor* desc = m->descriptor;
    const auto* base = reinterpret_cast<const char*>(m);
    for (unsigned f = 0; f < desc->n_fields; ++f) {
      const ProtobufCFieldDescriptor& field = desc->fields[f];
      if (field.type != PROTOBUF_C_TYPE_MESSAGE || !field_present(m, field)) continue;
      if (field.label == PROTOBUF_C_LABEL_REPEATED) {
        // In a repeated field, quantifier_offset locates the element count and offset locates the
        // pointer to the array.
        const size_t n = *reinterpret_cast<const size_t*>(base + field.quantifier_offset);
        const auto* items =
            *reinterpret_cast<const ProtobufCMessage* const* const*>(base + field.offset);
        for (size_t i = 0; i < n; ++i) {
          if (const ProtobufCMessage* child = unwrap(items[i])) queue.push_back(child);
        }
      } else {
        const auto* child = *reinterpret_cast<const ProtobufCMessage* const*>(base + field.offset);
        if ((child = unwrap(child)) != nullptr) queue.push_back(child);
      }
    }
  }
}

}  // namespace morvalen_pgplan::walk
