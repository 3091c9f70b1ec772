#include "morvalen_server/bridge.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "morvalen_commands/diagnostics_status.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/topstats.h"

namespace morvalen_server {

using morvalen_commands::CommandContext;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

BsonDocument internal_error_reply() {
  return BsonDocument{{"ok", 0.0},
                      {"errmsg", "internal server error"},
                      {"code", int32_t{1}},
                      {"codeName", "InternalError"}};
}

int64_t elapsed_micros(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us < 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(us);
}

std::pair<uint64_t, uint64_t> connection_counts_of(const Shared& shared) {
  return {shared.connections->open.load(std::memory_order_relaxed),
          shared.next_conn_id.load(std::memory_order_relaxed) - 1};
}

bool ok_is_double_one(const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  return ok && ok->is_double() && ok->as_double() == 1.0;
}

// The largest body a connection keeps decoded for its next command, and the
// most elements: a driver's envelope and a point command fit many times.
constexpr size_t kMostKeptBytes = 16 * 1024;
constexpr size_t kMostKeptElements = 64;
// How deep documents are refreshed field by field: an update's
// {u: {$set: {field: value}}} is three deep.
constexpr int kDeepestRefresh = 3;

void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The helpers of the decoder's walk are forced in line: in the component's
// one large translation unit the compiler leaves even a view comparison as
// a call, and the walk is made of little else.
template <typename T>
[[gnu::always_inline]] inline T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The whole element: from its type byte, just ahead of its name, to the
// end of its value.
[[gnu::always_inline]] inline std::string_view element_bytes(const morvalen_core::RawElement& e) {
  return {e.name.data() - 1,
          static_cast<size_t>(e.value.data() + e.value.size() - (e.name.data() - 1))};
}

// A value of a fixed width whose every byte pattern is valid, read the way
// the decoder reads it; false for any other kind. The reader has sized the
// value already.
[[gnu::always_inline]] inline bool read_fixed(const morvalen_core::RawElement& e, BsonValue& out) {
  using morvalen_core::BsonType;
  const char* p = e.value.data();
  switch (e.type) {
    case BsonType::kDouble:
      out = load_le<double>(p);
      return true;
    case BsonType::kInt32:
      out = load_le<int32_t>(p);
      return true;
    case BsonType::kInt64:
      out = load_le<int64_t>(p);
      return true;
    case BsonType::kTimestamp:
      out = morvalen_core::BsonTimestamp{load_le<uint32_t>(p + 4), load_le<uint32_t>(p)};
      return true;
    case BsonType::kDateTime:
      out = morvalen_core::BsonDateTime{load_le<int64_t>(p)};
      return true;
    default:
      return false;
  }
}

// The size of the value of `type` at `v`, with `room` bytes before the
// end; none for the rarer kinds and for lengths that run past `room`.
// Beyond what the store's scans size, only a binary's length is read: a
// signed cluster time carries one.
[[gnu::always_inline]] inline std::optional<size_t> value_size(uint8_t type, const char* v,
                                                               size_t room) {
  if (auto value = morvalen_core::plain_value_size(type, v, room)) return value;
  if (static_cast<morvalen_core::BsonType>(type) != morvalen_core::BsonType::kBinary || room < 5) {
    return std::nullopt;
  }
  const int32_t len = load_le<int32_t>(v);
  if (len < 0 || static_cast<size_t>(len) > room - 5) return std::nullopt;
  return 5 + static_cast<size_t>(len);
}

// The size of the element at `pos`, which must end by `end`, read from its
// type, name and length fields; none when value_size has none.
[[gnu::always_inline]] inline std::optional<size_t> element_size(std::string_view bytes, size_t pos,
                                                                 size_t end) {
  if (end <= pos + 1) return std::nullopt;
  const char* const p = bytes.data() + pos;
  const size_t avail = end - pos;
  const void* nul = std::memchr(p + 1, '\0', avail - 1);
  if (!nul) return std::nullopt;
  const size_t head = static_cast<size_t>(static_cast<const char*>(nul) - p) + 1;
  const auto value = value_size(static_cast<uint8_t>(p[0]), p + head, avail - head);
  if (!value) return std::nullopt;
  return head + *value;
}

// The element of `size` bytes at `p` whose type byte, name and NUL take
// the first `head`.
[[gnu::always_inline]] inline morvalen_core::RawElement element_at(const char* p, size_t head,
                                                                   size_t size) {
  morvalen_core::RawElement e;
  e.type = static_cast<morvalen_core::BsonType>(p[0]);
  e.name = std::string_view(p + 1, head - 2);
  e.value = std::string_view(p + head, size - head);
  return e;
}

// The size of the element at `pos` in `bytes` (which must end by `end`)
// when it starts with the same `head` bytes (type, name and NUL) as the
// element at `like`: the value is then sized without searching for the
// name's end. None when the heads differ or the value does not size.
[[gnu::always_inline]] inline std::optional<size_t> size_with_head(std::string_view bytes,
                                                                   size_t pos, size_t end,
                                                                   const char* like, size_t head) {
  if (end - pos < head || std::memcmp(bytes.data() + pos, like, head) != 0) return std::nullopt;
  const char* const p = bytes.data() + pos;
  const auto value = value_size(static_cast<uint8_t>(p[0]), p + head, end - pos - head);
  if (!value) return std::nullopt;
  return head + *value;
}

// The element `whole` read as the reader reads it.
[[gnu::always_inline]] inline morvalen_core::RawElement element_of(std::string_view whole) {
  morvalen_core::RawElement e;
  e.type = static_cast<morvalen_core::BsonType>(whole[0]);
  // The element was sized, so its name's NUL is within it.
  const auto* nul = static_cast<const char*>(std::memchr(whole.data() + 1, '\0', whole.size() - 1));
  const auto name_end = static_cast<size_t>(nul - whole.data());
  e.name = std::string_view(whole.data() + 1, name_end - 1);
  e.value = std::string_view(nul + 1, whole.size() - name_end - 1);
  return e;
}

// A document's bytes whose header gives their size and which end in NUL.
[[gnu::always_inline]] inline bool whole_document(std::string_view bytes) {
  return bytes.size() >= 5 && bytes.back() == '\0' &&
         static_cast<size_t>(load_le<uint32_t>(bytes.data())) == bytes.size();
}

}  // namespace

bool BodyDecoder::split(std::string_view bytes) {
  next_.clear();
  if (bytes.size() > kMostKeptBytes || !whole_document(bytes)) return false;
  const size_t end = bytes.size() - 1;
  for (size_t pos = 4; pos < end;) {
    const auto size = element_size(bytes, pos, end);
    if (!size || next_.size() == kMostKeptElements) {
      next_.clear();
      return false;
    }
    next_.push_back(Span{static_cast<uint32_t>(pos), static_cast<uint32_t>(*size)});
    pos += *size;
  }
  return true;
}

bool BodyDecoder::refresh(BsonValue& value, const morvalen_core::RawElement& before,
                          const morvalen_core::RawElement& now, int level) {
  if (before.type == now.type) {
    if (read_fixed(now, value)) return true;
    // The envelope's documents change in one field (the cluster time's
    // time, not its signature), a statement's in its values: their other
    // fields stay.
    if (now.type == morvalen_core::BsonType::kDocument && level < kDeepestRefresh &&
        value.is_document()) {
      return refresh_document(value.as_document(), before.as_document(), now.as_document(),
                              level + 1);
    }
  }
  // The element alone, as a document of one field inside as many documents
  // as it stands deep: decoded at its own depth, with every check the whole
  // body's decode makes of it.
  const std::string_view bytes = element_bytes(now);
  const size_t size = 4 * static_cast<size_t>(level + 1) + 3 * static_cast<size_t>(level) +
                      bytes.size() + static_cast<size_t>(level + 1);
  scratch_.resize(size);
  char* at = scratch_.data();
  for (int i = 0; i <= level; ++i) {
    put_u32(at, static_cast<uint32_t>(size - static_cast<size_t>(at - scratch_.data()) -
                                      static_cast<size_t>(i)));
    at += 4;
    if (i < level) {
      *at++ = static_cast<char>(morvalen_core::BsonType::kDocument);
      *at++ = 'x';
      *at++ = '\0';
    }
  }
  std::memcpy(at, bytes.data(), bytes.size());
  at += bytes.size();
  for (int i = 0; i <= level; ++i) *at++ = '\0';
  auto framed = morvalen_core::decode_document(scratch_);
  if (!framed) return false;
  BsonDocument* doc = &*framed;
  for (int i = 0; i < level; ++i) {
    if (doc->size() != 1 || !doc->at(0).second.is_document()) return false;
    doc = &doc->at(0).second.as_document();
  }
  if (doc->size() != 1) return false;
  value = std::move(doc->at(0).second);
  return true;
}

bool BodyDecoder::refresh_document(BsonDocument& doc, const morvalen_core::RawDocument& before,
                                   const morvalen_core::RawDocument& now, int level) {
  // Both walked by their length fields alone: `before` decoded whole once,
  // and what changed in `now` is decoded below with every check.
  const std::string_view was = before.bytes();
  const std::string_view is = now.bytes();
  const size_t was_end = was.size() - 1;
  const size_t is_end = is.size() - 1;
  size_t a_pos = 4;
  size_t b_pos = 4;
  for (size_t i = 0; i < doc.size(); ++i) {
    // The decoded field's name gives where the element's value starts;
    // the bytes before it, in both, are its type, that name and the NUL.
    const std::string& name = doc.at(i).first;
    const size_t head = name.size() + 2;
    const char* const a_at = was.data() + a_pos;
    if (was_end - a_pos < head || a_at[head - 1] != '\0' ||
        std::memcmp(a_at + 1, name.data(), name.size()) != 0) {
      return false;
    }
    const auto a_value =
        value_size(static_cast<uint8_t>(a_at[0]), a_at + head, was_end - a_pos - head);
    if (!a_value) return false;
    const size_t a_size = head + *a_value;
    const auto b_size = size_with_head(is, b_pos, is_end, a_at, head);
    if (!b_size) {
      // Another type or another name: sized the long way, then the type
      // change is decoded below and a new name refused.
      const auto sized = element_size(is, b_pos, is_end);
      if (!sized) return false;
      const morvalen_core::RawElement a = element_at(a_at, head, a_size);
      const morvalen_core::RawElement b = element_of(std::string_view(is.data() + b_pos, *sized));
      a_pos += a_size;
      b_pos += *sized;
      if (!same_bytes(a.name, b.name)) return false;
      if (!refresh(doc.at(i).second, a, b, level)) return false;
      continue;
    }
    const char* const b_at = is.data() + b_pos;
    a_pos += a_size;
    b_pos += *b_size;
    if (a_size == *b_size && std::memcmp(a_at + head, b_at + head, a_size - head) == 0) continue;
    if (!refresh(doc.at(i).second, element_at(a_at, head, a_size), element_at(b_at, head, *b_size),
                 level)) {
      return false;
    }
  }
  // As many elements as before, and nothing after them.
  return a_pos == was_end && b_pos == is_end;
}

bool BodyDecoder::reuse(std::string_view bytes) {
  next_.clear();
  if (!have_kept_ || kept_.size() != spans_.size() || bytes.size() > kMostKeptBytes ||
      !whole_document(bytes)) {
    return false;
  }
  const size_t end = bytes.size() - 1;
  size_t pos = 4;
  next_.resize(spans_.size());
  for (size_t i = 0; i < spans_.size(); ++i) {
    const Span was = spans_[i];
    // The same bytes where the element stood are the same element: its
    // type, name and length fields are among them.
    if (end - pos >= was.size &&
        std::memcmp(bytes.data() + pos, bytes_.data() + was.offset, was.size) == 0) {
      next_[i] = Span{static_cast<uint32_t>(pos), was.size};
      pos += was.size;
      continue;
    }
    // A field keeps its name where it stands; another name, and the body
    // is decoded anew. The same type and name as before, the usual change,
    // are seen in one comparison of the bytes ahead of the value.
    const char* const old = bytes_.data() + was.offset;
    const std::string& name = kept_.at(i).first;
    const size_t head = name.size() + 2;
    if (head > was.size || old[head - 1] != '\0' ||
        std::memcmp(old + 1, name.data(), name.size()) != 0) {
      return false;
    }
    const morvalen_core::RawElement a = element_at(old, head, was.size);
    auto size = size_with_head(bytes, pos, end, old, head);
    morvalen_core::RawElement b;
    if (size) {
      b = element_at(bytes.data() + pos, head, *size);
    } else {
      size = element_size(bytes, pos, end);
      if (!size) return false;
      b = element_of(std::string_view(bytes.data() + pos, *size));
      if (!same_bytes(a.name, b.name)) return false;
    }
    if (!refresh(kept_.at(i).second, a, b, 0)) return false;
    next_[i] = Span{static_cast<uint32_t>(pos), static_cast<uint32_t>(*size)};
    pos += *size;
  }
  // As many elements as before, and nothing after them.
  return pos == end;
}

std::expected<BsonDocument, morvalen_core::BsonError> BodyDecoder::decode(std::string_view bytes,
                                                                          size_t room) {
  std::expected<BsonDocument, morvalen_core::BsonError> out;
  bool keepable = reuse(bytes);
  if (keepable) {
    out = std::move(kept_);
    out->reserve(out->size() + room);
  } else {
    out = morvalen_core::decode_document(bytes, room);
    keepable = out && split(bytes);
  }
  // Whatever was kept is now the caller's, or stale.
  kept_.clear();
  have_kept_ = false;
  if (keepable) {
    bytes_.assign(bytes);
    spans_.swap(next_);
  } else {
    bytes_.clear();
    spans_.clear();
  }
  next_.clear();
  return out;
}

void BodyDecoder::keep(BsonDocument body, size_t fields) {
  if (spans_.empty() || fields != spans_.size() || body.size() < fields) return;
  while (body.size() > fields) body.remove_at(body.size() - 1);
  kept_ = std::move(body);
  have_kept_ = true;
}

CommandContext make_context(const ConnectionData& conn, Shared& shared) {
  CommandContext ctx;
  ctx.db = "admin";
  ctx.storage = shared.storage;
  ctx.conn_id = conn.conn_id;
  ctx.cursors = shared.cursors;
  ctx.transactions = shared.transactions;
  ctx.fail_points = shared.fail_points;
  ctx.auth = conn.auth;
  ctx.killer = shared.killer;
  ctx.log_buffer = shared.log_buffer;
  ctx.top_stats = shared.top_stats;
  ctx.operations = shared.operations;
  ctx.operation_slot = conn.operation_slot.get();
  ctx.server_facts = shared.server_facts;
  ctx.connection_counts = connection_counts_of(shared);
  ctx.server_address = shared.local_addr.ip;
  ctx.port = shared.local_addr.port;
  ctx.repl_set_name = shared.config.replica_set_name;
  ctx.require_auth = shared.config.require_auth;
  ctx.client_subject = conn.client_subject;
  return ctx;
}

CommandContext& command_context(ConnectionData& conn, Shared& shared) {
  if (!conn.context) return conn.context.emplace(make_context(conn, shared));
  // What a command may set (its database, its pending batch, the close
  // request) or brings with it (its raw documents and bytes) starts anew.
  CommandContext& ctx = *conn.context;
  ctx.db.assign("admin");
  ctx.connection_counts = connection_counts_of(shared);
  ctx.pending.reset();
  ctx.raw_sequences.reset();
  ctx.raw_body = {};
  ctx.close_connection = false;
  return ctx;
}

BsonDocument guarded_dispatch(Shared& shared, const BsonDocument& body, CommandContext& ctx,
                              std::optional<morvalen_commands::ClusterTimeFields>* cluster_time) {
  try {
    if (shared.options.dispatch) return shared.options.dispatch(body, ctx);
    if (cluster_time) {
      return morvalen_commands::dispatch_deferring_cluster_time(body, ctx, *cluster_time);
    }
    return morvalen_commands::dispatch(body, ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvalen-server: command failed with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "morvalen-server: command failed with an unknown exception\n");
  }
  // The error reply is whole: nothing a failed dispatch left stands.
  if (cluster_time) cluster_time->reset();
  return internal_error_reply();
}

DispatchOutcome run_dispatch(const BsonDocument& body,
                             std::optional<std::vector<std::string>> raw_documents,
                             ConnectionData& conn, Shared& shared,
                             morvalen_commands::RawBody raw, bool defer_cluster_time) {
  CommandContext& ctx = command_context(conn, shared);
  ctx.raw_sequences = std::move(raw_documents);
  ctx.raw_body = std::move(raw);
  if (const BsonValue* db = body.get("$db"); db && db->is_string()) ctx.db = db->as_string();

  // Counted on arrival, refused commands included, so that a command sees
  // itself in serverStatus's opcounters.
  if (!body.empty() && shared.server_facts) shared.server_facts->count(body.at(0).first);
  const auto start = std::chrono::steady_clock::now();
  std::optional<morvalen_commands::ClusterTimeFields> cluster_time;
  BsonDocument reply =
      guarded_dispatch(shared, body, ctx, defer_cluster_time ? &cluster_time : nullptr);
  if (!body.empty() && shared.top_stats) {
    // Refused and unknown commands count too: the table shows what
    // clients asked for, not only what succeeded.
    const std::string& name = body.at(0).first;
    if (auto target = morvalen_commands::topstats::namespace_target(name, body)) {
      const std::string ns = ctx.db + "." + *target;
      shared.top_stats->record(ns, name, elapsed_micros(start));
      if (name == "drop" && ok_is_double_one(reply)) shared.top_stats->forget(ns);
    }
  }
  return DispatchOutcome{std::move(reply), ctx.close_connection, std::move(ctx.pending),
                         cluster_time};
}

std::string db_from_namespace(std::string_view ns) {
  const std::string_view db = ns.substr(0, ns.find('.'));
  return db.empty() ? std::string("admin") : std::string(db);
}

std::expected<MergedBody, std::string> merge_op_msg_body(const morvalen_wire::OpMsg& msg,
                                                         BodyDecoders* decoders) {
  // Each sequence becomes one more field of the body.
  auto decoded = decoders ? decoders->section.decode(msg.body, msg.sequences.size())
                          : morvalen_core::decode_document(msg.body, msg.sequences.size());
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  MergedBody out{std::move(*decoded), std::nullopt, {}};
  out.raw.bytes = msg.body;
  out.section_fields = out.body.size();
  const bool is_insert = !out.body.empty() && out.body.at(0).first == "insert";
  for (const morvalen_wire::DocumentSequence& seq : msg.sequences) {
    if (is_insert && seq.identifier == "documents") {
      // Kept as received: the insert path stores them without a decode and
      // re-encode, and a later such sequence replaces an earlier one.
      std::vector<std::string> raw;
      raw.reserve(seq.documents.size());
      for (std::string_view doc : seq.documents) raw.emplace_back(doc);
      out.raw_documents = std::move(raw);
      continue;
    }
    // One statement alone, the point path's, goes through its own decoder.
    const bool statement = decoders && msg.sequences.size() == 1 && seq.documents.size() == 1;
    BsonArray docs;
    docs.reserve(seq.documents.size());
    for (std::string_view doc : seq.documents) {
      auto d = statement ? decoders->statement.decode(doc, 0) : morvalen_core::decode_document(doc);
      if (!d) return std::unexpected(std::move(d.error().message));
      docs.emplace_back(std::move(*d));
    }
    // A sequence that replaces a field of the section leaves a body that
    // is no longer the section's decode. The field's place, looked up
    // once, serves the replacement too.
    if (const auto at = out.body.index_of(seq.identifier)) {
      if (*at < out.section_fields) out.section_fields = 0;
      out.body.at(*at).second = BsonValue(std::move(docs));
    } else {
      out.body.append(std::string(seq.identifier), BsonValue(std::move(docs)));
    }
    out.raw.merged.emplace_back(seq.identifier, std::span<const std::string_view>(seq.documents));
    if (statement && out.section_fields != 0) out.statement_field = out.body.size() - 1;
  }
  return out;
}

void keep_merged(BodyDecoders& decoders, MergedBody merged) {
  if (merged.statement_field && *merged.statement_field < merged.body.size()) {
    BsonValue& field = merged.body.at(*merged.statement_field).second;
    if (field.is_array() && field.as_array().size() == 1 && field.as_array()[0].is_document()) {
      BsonDocument& statement = field.as_array()[0].as_document();
      const size_t fields = statement.size();
      decoders.statement.keep(std::move(statement), fields);
    }
  }
  decoders.section.keep(std::move(merged.body), merged.section_fields);
}

}  // namespace morvalen_server
