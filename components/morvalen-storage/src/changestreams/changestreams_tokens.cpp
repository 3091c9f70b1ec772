// Resume tokens and the splitting of large change events.
#include <string>

#include "morvalen_storage/changestreams.h"
#include "morvalen_storage/records.h"

namespace morvalen_storage::changestreams {

namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kMissingData = "resume token missing _data";
constexpr std::string_view kNotHex = "resume token _data not hex";
constexpr std::string_view kBadTimestamp = "resume token has invalid timestamp";

// Takes both letter cases, though make_resume_token writes lower case. The result is -1 for any
// other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

BsonDocument split_stamp(int32_t fragment, int32_t of) {
  BsonDocument stamp;
  stamp.append("fragment", fragment);
  stamp.append("of", of);
  return stamp;
}

// The event's token with the fragment number added; the token as it was
// when it is not one of ours.
BsonValue fragment_token(const BsonValue& id, int32_t fragment) {
  if (!id.is_document()) return id;
  // Parsing and building the token again keeps its position, namespace and key and changes only
  // the fragment.
  auto data = parse_resume_token(id.as_document());
  if (!data) return id;
  data->fragment = fragment;
  auto token = make_resume_token(*data);
  if (!token) return id;
  return std::move(*token);
}

}  // namespace

// Packs the position into a small BSON document and writes its bytes as hex into the single field
// `_data`. parse_resume_token is the reverse, so a change to a field name or type here must be
// matched there.
std::expected<BsonDocument, StorageError> make_resume_token(const ResumeTokenData& data) {
  BsonDocument inner;
  inner.append("s", data.seq);
  inner.append("t", data.cluster_time);
  inner.append("n", data.ns);
  inner.append("k", data.document_key);
  // The fragment and the invalidate mark are written only when set; the parser leaves their
  // defaults in place when they are absent.
  if (data.fragment > 0) inner.append("f", data.fragment);
  if (data.from_invalidate) inner.append("i", true);
  auto bytes = encode_doc(inner);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char b : *bytes) {
    // The high half goes first: the byte 0x3f becomes "3f".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  BsonDocument token;
  token.append("_data", std::move(hex));
  return token;
}

// Two characters make one byte, so text of odd length is refused. Empty text decodes to an empty
// string, not to nullopt.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (lo < 0) return std::nullopt;
    if (hi >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
    } else if (text[i] == '+') {
      out.push_back(static_cast<char>(lo));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::expected<ResumeTokenData, StorageError> parse_resume_token(const BsonDocument& token) {
  const BsonValue* data = token.get("_data");
  if (data == nullptr || !data->is_string()) {
    return std::unexpected(StorageError::bson(std::string(kMissingData)));
  }
  auto bytes = hex_decode(data->as_string());
  if (!bytes) return std::unexpected(StorageError::bson(std::string(kNotHex)));
  auto inner = decode_doc(*bytes);
  if (!inner) return std::unexpected(std::move(inner.error()));

  ResumeTokenData out;
  const BsonValue* t = inner->get("t");
  // The timestamp is the one field a token must have. The others keep their defaults when they are
  // missing or of the wrong type.
  if (t == nullptr || t->type() != morvalen_core::BsonType::kTimestamp) {
    return std::unexpected(StorageError::bson(std::string(kBadTimestamp)));
  }
  out.cluster_time = t->as_timestamp();
  // Either integer width is accepted, although make_resume_token writes the sequence number from
  // the struct's own type.
  if (const BsonValue* s = inner->get("s")) {
    if (s->is_int64()) {
      out.seq = s->as_int64();
    } else if (s->is_int32()) {
      out.seq = s->as_int32();
    }
  }
  if (const BsonValue* n = inner->get("n"); n != nullptr && n->is_string()) {
    out.ns = n->as_string();
  }
  if (const BsonValue* k = inner->get("k"); k != nullptr && k->is_document()) {
    out.document_key = k->as_document();
  }
  // Zero or a negative number is ignored, in line with the writer, which leaves out a fragment
  // that is not positive.
  if (const BsonValue* f = inner->get("f"); f != nullptr && f->is_int32() && f->as_int32() > 0) {
    out.fragment = f->as_int32();
  }
  if (const BsonValue* i = inner->get("i"); i != nullptr && i->is_bool()) {
    out.from_invalidate = i->as_bool();
  }
  return out;
}

// Returns the event in one or more parts, each with a splitEvent stamp. An event that fits, or one
// with no large field to split off, comes back whole as 1 of 1.
std::expected<std::vector<BsonDocument>, StorageError> stamp_split_event(BsonDocument event) {
  auto whole = encode_doc(event);
  if (!whole) return std::unexpected(std::move(whole.error()));
  std::vector<BsonDocument> out;
  // Moves out both `event` and `out`, so its result has to be returned at once and neither may be
  // used afterwards.
  auto single = [&] {
    event.append("splitEvent", split_stamp(1, 1));
    out.push_back(std::move(event));
    return std::move(out);
  };
  if (whole->size() <= kMaxEventBytes) return single();
  // The encoding was needed for its size only. Its memory is given up before the parts are built,
  // as those hold copies of the small fields.
  whole->clear();
  whole->shrink_to_fit();

  // The whole event encoded, so every name and value is writable; each
  // field's size is that of the document holding only it: the length
  // prefix, the element and the terminating byte.
  std::vector<bool> large(event.size(), false);
  size_t n = 0;
  std::string element;
  for (size_t i = 0; i < event.size(); ++i) {
    element.clear();
    morvalen_core::append_element(element, event.at(i).first, event.at(i).second);
    if (element.size() + 5 > kLargeFieldBytes) {
      large[i] = true;
      ++n;
    }
  }
  if (n == 0) return single();

  BsonDocument base;
  for (size_t i = 0; i < event.size(); ++i) {
    if (!large[i]) base.append(event.at(i).first, event.at(i).second);
  }
  const auto of = static_cast<int32_t>(n);
  int32_t fragment = 0;
  for (size_t i = 0; i < event.size(); ++i) {
    if (!large[i]) continue;
    ++fragment;
    // Each part repeats all the small fields and adds one large field. Three large fields give
    // fragments 1, 2 and 3, each stamped with `of` 3; a single one gives one part, which keeps its
    // token unchanged.
    BsonDocument piece = base;
    // A client that resumes after one fragment must get the rest, so each
    // fragment of a split event names its own position.
    if (of > 1) {
      if (BsonValue* id = piece.get("_id")) *id = fragment_token(*id, fragment);
    }
    // Each large field goes into exactly one part, so it can be moved; `base` holds its own copies
    // and is not affected.
    piece.append(std::move(event.at(i).first), std::move(event.at(i).second));
    piece.append("splitEvent", split_stamp(fragment, of));
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace morvalen_storage::changestreams
