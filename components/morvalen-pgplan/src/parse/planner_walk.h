// Generic, iterative access to libpg_query's protobuf-c trees: the node
// union is looked through, fields are read by their descriptors. Walks
// keep their own queue or stack, so a deep tree never deepens the C++
// stack.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

namespace morvalen_pgplan::walk {

// The message a Node wraps (the node itself for other messages); null for
// an unset node.
const ProtobufCMessage* unwrap(const ProtobufCMessage* message);

// Whether a field is to be read: not an inactive member of a oneof.
bool field_present(const ProtobufCMessage* message, const ProtobufCFieldDescriptor& field);

// The size of one element of a repeated scalar field.
size_t scalar_size(const ProtobufCFieldDescriptor& field);

// The text of a String node, else null.
const char* string_of(const PgQuery__Node* node);

// Visits `root` and every message below it breadth-first: the root, the
// messages one level below it in field order (list items in list order),
// then two levels below, and so on. Node wrappers are looked through.
void breadth_first(const ProtobufCMessage* root,
                   const std::function<void(const ProtobufCMessage&)>& visit);

}  // namespace morvalen_pgplan::walk
