/*
 * Routes oplog writes to shard tables and builds the entries stored in them. The shard count is
 * fixed on first use, and a bit mask held by the caller records which shard tables exist, so that
 * each write need not create one. CRUD entries are laid out directly as BSON bytes, while commands
 * and no-ops stay documents until they are encoded. Either form is built without "ts" and "wall",
 * which minting adds once a timestamp has been drawn. The size calculations and the writers that
 * fill the buffers have to agree byte for byte.
 */
#include "morvalen_storage/oplog.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/oplog_ids.h"
#include "morvalen_storage/records.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Anything but an optional sign and digits in range gives the default: missing or empty text, a
// lone sign, "0", a trailing space. "+8" and "08" both give 8.
int64_t parse_oplog_shards(std::optional<std::string_view> text) {
  if (!text) return kDefaultOplogShards;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefaultOplogShards;
  // Digits only; anything above 16 is refused, so overflow needs no care
  // beyond stopping early.
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultOplogShards;
    // Once n passes the maximum it stops growing, but the loop goes on checking for non-digits.
    // "999" stops at 99 and is then refused.
    if (n <= kMaxOplogShards) n = n * 10 + (c - '0');
  }
  if (negative || n < 1 || n > kMaxOplogShards) return kDefaultOplogShards;
  return n;
}

// The environment is read on the first call only, so a later change to the variable cannot reroute
// sequence numbers while the process runs.
int64_t oplog_route_shards() {
  static const int64_t shards = [] {
    const char* v = std::getenv("MORVALEN_OPLOG_SHARDS");
    return parse_oplog_shards(v == nullptr ? std::nullopt : std::optional<std::string_view>(v));
  }();
  return shards;
}

// The shard is an unchecked index. It must not exceed kMaxOplogShards, which itself selects the
// legacy table.
const std::string& oplog_shard_name(uint32_t shard) { return oplog_all_tables()[shard]; }

// A batch is routed by its first sequence number alone: with 8 shards, a batch of three starting
// at 10 goes wholly to shard 2, entries 11 and 12 included. So an entry's own number does not tell
// its shard. The shard count must be positive.
uint32_t oplog_shard_for(int64_t first_seq, int64_t shards) {
  int64_t r = first_seq % shards;
  // The remainder takes the sign of the dividend: -3 % 8 is -3, which becomes shard 5.
  if (r < 0) r += shards;
  return static_cast<uint32_t>(r);
}

// Shard i sits at index i and the legacy table comes last. The strings live as long as the
// process, so references and views to them stay valid.
const std::array<std::string, kMaxOplogShards + 1>& oplog_all_tables() {
  static const std::array<std::string, kMaxOplogShards + 1> tables = [] {
    std::array<std::string, kMaxOplogShards + 1> t;
    for (uint32_t i = 0; i < kMaxOplogShards; ++i) t[i] = fmt::format("{}{}", kOplogShardPrefix, i);
    t[kMaxOplogShards] = std::string(kLegacyOplogTable);
    return t;
  }();
  return tables;
}

namespace {

std::expected<void, StorageError> ensure_shard_table(CreatedShards& mask,
                                                     morvalen_wt::Session& session, uint32_t shard,
                                                     bool oplog_nonlogged) {
  const uint32_t bit = 1U << shard;
  // Threads that find the bit clear together may each go on to create the table; setting the bit
  // twice does no harm.
  if ((mask.load(std::memory_order_acquire) & bit) != 0) return {};
  if (auto r = session.create(oplog_shard_name(shard), oplog_table_cfg(oplog_nonlogged)); !r) {
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  }
  // Set only after the create succeeded, so a failed create is tried again by the next write to
  // this shard.
  mask.fetch_or(bit, std::memory_order_acq_rel);
  return {};
}

}  // namespace

// For a batch, pass its first sequence number and write every entry to the table returned. The
// view points into the static name table and outlives the call.
std::expected<std::string_view, StorageError> ensure_oplog_shard(CreatedShards& mask,
                                                                 morvalen_wt::Session& session,
                                                                 int64_t seq,
                                                                 bool oplog_nonlogged) {
  const uint32_t shard = oplog_shard_for(seq, oplog_route_shards());
  if (auto r = ensure_shard_table(mask, session, shard, oplog_nonlogged); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Every write names its shard: the names are made once.
  return oplog_shard_name(shard);
}

// Stops at the first failure. Shards made before it keep their bits, so a repeated call only
// creates those still lacking.
std::expected<void, StorageError> create_routed_oplog_shards(CreatedShards& mask,
                                                             morvalen_wt::Session& session,
                                                             bool oplog_nonlogged) {
  for (int64_t shard = 0; shard < oplog_route_shards(); ++shard) {
    if (auto r = ensure_shard_table(mask, session, static_cast<uint32_t>(shard), oplog_nonlogged);
        !r) {
      return r;
    }
  }
  return {};
}

// Looks at every possible shard, not just those routed to now, so tables beyond the current shard
// count are found too. Bit i stands for shard i, as in ensure_shard_table; an open that fails for
// whatever reason counts as absent.
uint32_t probe_existing_oplog_shards(morvalen_wt::Session& session) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < kMaxOplogShards; ++i) {
    if (session.open_cursor(oplog_shard_name(i))) mask |= 1U << i;
  }
  return mask;
}

std::string OplogEntry::encoded() const {
  if (const auto* doc = std::get_if<BsonDocument>(&form))
    return morvalen_core::encode_document(*doc);
  return std::get<std::string>(form);
}

// The entry itself is left unchanged. The document form sets the two fields on a copy, whereas the
// byte form appends them blindly, so encoded bytes must not already hold "ts" or "wall".
std::string OplogEntry::minted(morvalen_core::BsonTimestamp ts, int64_t wall_millis) const {
  if (const auto* doc = std::get_if<BsonDocument>(&form)) {
    BsonDocument stamped = *doc;
    stamped.set("ts", ts);
    stamped.set("wall", morvalen_core::BsonDateTime{wall_millis});
    return morvalen_core::encode_document(stamped);
  }
  std::string out = std::get<std::string>(form);
  mint_encoded(out, ts, wall_millis);
  return out;
}

// Changes the bytes in place. "ts" takes 1 + 3 + 8 = 12 bytes, "wall" 1 + 5 + 8 = 14 and the new
// final 0 one more: 27 written, a net growth of 26.
void mint_encoded(std::string& bytes, morvalen_core::BsonTimestamp ts, int64_t wall_millis) {
  // Encoded bytes end with the document's terminating 0: the two elements
  // go before it and the length is patched.
  if (!bytes.empty()) bytes.pop_back();
  char tail[kMintedBytes];
  char* p = tail;
  auto put = [&p](const void* from, size_t n) {
    std::memcpy(p, from, n);
    p += n;
  };
  const auto le32 = [](uint32_t v) {
    std::array<char, 4> b{};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  *p++ = static_cast<char>(morvalen_core::BsonType::kTimestamp);
  // The count of 3 takes in the name's terminating 0, as does the 5 for "wall".
  put("ts", 3);
  // BSON stores a timestamp as a little-endian 64-bit number with the seconds in the high half, so
  // the increment goes first. peek_entry_ts reads it back in the same order.
  put(le32(ts.increment).data(), 4);
  put(le32(ts.seconds).data(), 4);
  *p++ = static_cast<char>(morvalen_core::BsonType::kDateTime);
  put("wall", 5);
  const auto wall = static_cast<uint64_t>(wall_millis);
  put(le32(static_cast<uint32_t>(wall)).data(), 4);
  put(le32(static_cast<uint32_t>(wall >> 32)).data(), 4);
  *p++ = '\0';
  bytes.append(tail, static_cast<size_t>(p - tail));
  if (bytes.size() >= 4) put_le32(bytes, 0, static_cast<uint32_t>(bytes.size()));
}

// Checks both documents before their bytes are copied verbatim into the entry; malformed input is
// returned as an error.
std::expected<OplogEntry, StorageError> oplog_entry_crud(
    std::string_view op, std::string_view ns, const std::optional<std::array<uint8_t, 16>>& ui,
    std::string_view o, std::string_view o2) {
  for (std::string_view part : {o, o2}) {
    if (auto r = morvalen_core::validate_document(part); !r) {
      return std::unexpected(StorageError::bson(std::move(r.error().message)));
    }
  }
  return oplog_entry_crud_valid(op, ns, ui, o, o2);
}

namespace {

// The bytes of a CRUD entry after its length through the name of "o":
// "op", "ns" and, when given, "ui".
size_t crud_head_size(std::string_view op, std::string_view ns,
                      const std::optional<std::array<uint8_t, 16>>& ui) {
  // Type byte, name and its 0, a 4-byte length, then the value and its 0. For "op" with value "i"
  // that is 1 + 2 + 1 + 4 + 1 + 1 = 10.
  const auto string_size = [](std::string_view name, std::string_view value) {
    return 1 + name.size() + 1 + 4 + value.size() + 1;
  };
  // Must match what put_crud_head writes, since the buffer is sized from this sum. "ui" adds 25
  // bytes, and the last term is the type byte and name of "o".
  return string_size("op", op) + string_size("ns", ns) + (ui ? 1 + 3 + 4 + 1 + ui->size() : 0) +
         (1 + 2);
}

// Returns the position just after the name of "o", where the bytes of that document have to
// follow.
char* put_crud_head(char* p, std::string_view op, std::string_view ns,
                    const std::optional<std::array<uint8_t, 16>>& ui) {
  auto put = [&p](std::string_view bytes) {
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  auto le32 = [&p](uint32_t v) {
    for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((v >> (8 * b)) & 0xFF);
  };
  auto string_element = [&](std::string_view name_and_nul, std::string_view value) {
    *p++ = static_cast<char>(morvalen_core::BsonType::kString);
    put(name_and_nul);
    // A BSON string's length counts its terminating 0.
    le32(static_cast<uint32_t>(value.size() + 1));
    put(value);
    *p++ = '\0';
  };
  string_element(std::string_view("op\0", 3), op);
  string_element(std::string_view("ns\0", 3), ns);
  if (ui) {
    // "ui": binary of subtype 4 (a UUID).
    *p++ = static_cast<char>(morvalen_core::BsonType::kBinary);
    put(std::string_view("ui\0", 3));
    // The binary's length covers the 16 data bytes but not the subtype byte that follows.
    le32(16);
    *p++ = '\x04';
    put(std::string_view(reinterpret_cast<const char*>(ui->data()), ui->size()));
  }
  *p++ = static_cast<char>(morvalen_core::BsonType::kDocument);
  put(std::string_view("o\0", 2));
  return p;
}

// The explicit length keeps the name's terminating 0, which a view made from the bare literal
// would drop.
constexpr std::string_view kO2Element{"\x03o2\0", 4};

// An entry: its length, the head `put_head` writes (head_size bytes), `o`
// and `o2` (left as zeros when null), then the final 0. Every write logs
// one entry, so its bytes are sized first and written in one pass, with
// room left for the "ts" and "wall" that minting adds.
template <typename PutHead>
std::string crud_entry(size_t head_size, const PutHead& put_head, size_t o_size, const char* o,
                       size_t o2_size, const char* o2) {
  // With op "i", ns "a.b", no "ui" and two empty 5-byte documents, the head is 10 + 12 + 3 = 25
  // and the entry 4 + 25 + 5 + 4 + 5 + 1 = 44.
  const size_t size = 4 + head_size + o_size + kO2Element.size() + o2_size + 1;
  std::string out;
  // One byte less than minting writes, because minting first drops the final 0. The reserve lets
  // it append without reallocating.
  out.reserve(size + kMintedBytes - 1);
  out.resize_and_overwrite(size, [&](char* start, size_t) {
    for (int b = 0; b < 4; ++b) start[b] = static_cast<char>((size >> (8 * b)) & 0xFF);
    char* p = put_head(start + 4);
    if (o != nullptr) {
      std::memcpy(p, o, o_size);
    } else {
      std::memset(p, 0, o_size);
    }
    p += o_size;
    std::memcpy(p, kO2Element.data(), kO2Element.size());
    p += kO2Element.size();
    if (o2 != nullptr) {
      std::memcpy(p, o2, o2_size);
    } else {
      std::memset(p, 0, o2_size);
    }
    p += o2_size;
    *p++ = '\0';
    return static_cast<size_t>(p - start);
  });
  return out;
}

}  // namespace

// Performs no validation: the caller must already know that both parts are well-formed BSON
// documents.
OplogEntry oplog_entry_crud_valid(std::string_view op, std::string_view ns,
                                  const std::optional<std::array<uint8_t, 16>>& ui,
                                  std::string_view o, std::string_view o2) {
  return OplogEntry{crud_entry(
      crud_head_size(op, ns, ui), [&](char* p) { return put_crud_head(p, op, ns, ui); },
      o.size(), o.data(), o2.size(), o2.data())};
}

// Encodes the head once, so that entries sharing the same op, namespace and "ui" only copy it.
CrudEntryWriter::CrudEntryWriter(std::string_view op, std::string_view ns,
                                 const std::optional<std::array<uint8_t, 16>>& ui) {
  head_.resize_and_overwrite(crud_head_size(op, ns, ui), [&](char* p, size_t) {
    return static_cast<size_t>(put_crud_head(p, op, ns, ui) - p);
  });
}

OplogEntry CrudEntryWriter::entry(std::string_view o, std::string_view o2) const {
  return OplogEntry{crud_entry(
      head_.size(),
      [&](char* p) {
        std::memcpy(p, head_.data(), head_.size());
        return p + head_.size();
      },
      o.size(), o.data(), o2.size(), o2.data())};
}

// Where the first byte of "o2" lies in an entry whose "o" has the given size. In the 44-byte
// example "o" starts at 29, so "o2" starts at 29 + 5 + 4 = 38.
size_t CrudEntryWriter::o2_at(size_t o_size) const {
  return o_at() + o_size + kO2Element.size();
}

// The length, head and final 0 are in place, but both documents are zeros, so the result is not a
// valid entry until the caller has filled them in.
std::string CrudEntryWriter::frame(size_t o_size, size_t o2_size) const {
  return crud_entry(
      head_.size(),
      [&](char* p) {
        std::memcpy(p, head_.data(), head_.size());
        return p + head_.size();
      },
      o_size, nullptr, o2_size, nullptr);
}

// Builds {_id: value} from an element's raw value bytes, for three fixed-width types only. On
// false, the output string is left untouched.
bool raw_id_doc_of(std::string& out, morvalen_core::BsonType type, std::string_view value) {
  using morvalen_core::BsonType;
  if (type != BsonType::kInt32 && type != BsonType::kInt64 && type != BsonType::kObjectId) {
    return false;
  }
  // An ObjectId's 12 bytes give 4 + 1 + 4 + 12 + 1 = 22; an int32 gives 14.
  const size_t size = 4 + 1 + 4 + value.size() + 1;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<char>((size >> (8 * b)) & 0xff);
    p[4] = static_cast<char>(type);
    std::memcpy(p + 5, "_id", 4);
    std::memcpy(p + 9, value.data(), value.size());
    p[size - 1] = '\0';
    return size;
  });
  return true;
}

// The first "_id" decides. Malformed BSON, no "_id" or one of another type, such as a string, all
// give none.
std::optional<std::string> raw_id_doc(std::string_view bson) {
  auto raw = morvalen_core::RawDocument::from(bson);
  if (!raw) return std::nullopt;
  morvalen_core::RawElement e;
  auto it = raw->iter();
  while (it.next(e)) {
    if (e.name != "_id") continue;
    std::string out;
    if (!raw_id_doc_of(out, e.type, e.value)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

OplogEntry oplog_entry_command(std::string_view db,
                               const std::optional<std::array<uint8_t, 16>>& ui,
                               BsonDocument command) {
  BsonDocument doc;
  doc.append("op", "c");
  doc.append("ns", fmt::format("{}.$cmd", db));
  if (ui) {
    doc.append("ui", morvalen_core::BsonBinary{
                         4, std::string(reinterpret_cast<const char*>(ui->data()), 16)});
  }
  doc.append("o", std::move(command));
  return OplogEntry{std::move(doc)};
}

// Takes a sequence number and a timestamp like any other entry when emitted.
OplogEntry oplog_entry_noop() {
  BsonDocument doc;
  doc.append("op", "n");
  doc.append("ns", "");
  doc.append("o", BsonDocument{{"msg", "periodic noop"}});
  return OplogEntry{std::move(doc)};
}

// Walks the raw elements without decoding the whole document. The first "ts" decides: one of the
// wrong type gives none, and the search does not go on.
std::optional<morvalen_core::BsonTimestamp> peek_entry_ts(std::string_view entry) {
  auto raw = morvalen_core::RawDocument::from(entry);
  if (!raw) return std::nullopt;
  auto it = raw->iter();
  morvalen_core::RawElement e;
  while (it.next(e)) {
    if (e.name != "ts") continue;
    if (e.type != morvalen_core::BsonType::kTimestamp || e.value.size() != 8) return std::nullopt;
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int b = 0; b < 4; ++b) {
        // Without the unsigned step, a byte of 0x80 or above could be sign-extended and set all
        // the higher bits.
        v |= static_cast<uint32_t>(static_cast<unsigned char>(e.value[at + b])) << (8 * b);
      }
      return v;
    };
    return morvalen_core::BsonTimestamp{u32(4), u32(0)};
  }
  return std::nullopt;
}

// Only a failed read of the options is an error. Missing options or a value of the wrong type mean
// false, so an "enabled" of 1 rather than true does not count.
std::expected<bool, StorageError> pre_post_images_enabled(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll) {
  auto options = coll_options(session, db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  if (!*options) return false;
  const BsonValue* images = (*options)->get("changeStreamPreAndPostImages");
  if (images == nullptr || !images->is_document()) return false;
  const BsonValue* enabled = images->as_document().get("enabled");
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

}  // namespace morvalen_storage
