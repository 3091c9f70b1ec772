// Deep copies of parse trees, made from the messages' descriptors.
#pragma once

#include <pg_query/pg_query.pb-c.h>

namespace morvalen_pgplan {

// A deep copy of `message` that shares nothing with it, allocated part by
// part as protobuf-c's default allocator does (malloc), so that
// protobuf_c_message_free_unpacked(copy, nullptr) frees it, and parts
// rewritten in place with malloc'ed nodes are freed alike. It walks the
// tree with a list of its own, never recursing, so any depth of nesting
// costs no stack. Running out of memory aborts, as unpacking does.
ProtobufCMessage* copy_message(const ProtobufCMessage& message);

// The same for a node; free with pg_query__node__free_unpacked(copy, nullptr)
// or free_node.
PgQuery__Node* copy_node(const PgQuery__Node& node);

// Frees what protobuf_c_message_free_unpacked(message, nullptr) frees, the
// same parts on the same conditions, for a tree allocated with malloc (a
// copy above, or one unpacked with the default allocator). A Node's
// members are looked up by its selected case instead of walked, and the
// tree is walked with a list of its own, so any depth costs no stack.
// Null is allowed.
void free_message(ProtobufCMessage* message);
void free_node(PgQuery__Node* node);

}  // namespace morvalen_pgplan
