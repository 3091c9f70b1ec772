// Binary hstore: a pair count, then per pair a key length and key, a value
// length (negative for NULL) and value. Keys and values are text in the
// client's encoding; duplicate keys keep their first value, as the text
// input does. A count, key or value the type's reader refuses is 22P02.
#include <utility>

#include "binary_in.h"
#include "morvalen_pgplan/hstore.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver::binary_in {
namespace {

using morvalen_core::BsonValue;

constexpr std::string_view kInvalidTextState = "22P02";
constexpr std::string_view kNullKey = "null value not allowed for hstore key";
constexpr std::string_view kTooManyPairsState = "54000";
// The most pairs one hstore holds.
constexpr int32_t kMaxPairs = 26843545;

halvern::Result<std::string> read_text(Reader& in, int32_t length, encoding::Kind client_encoding) {
  auto bytes = in.take(static_cast<size_t>(length));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return encoding::decode_strict(client_encoding, *bytes);
}

}  // namespace

halvern::Result<BsonValue> hstore_value(std::string_view bytes, encoding::Kind client_encoding) {
  // UTF-8 keys and values are the type's own binary form, read by its own
  // reader; other client encodings convert each text below.
  if (client_encoding == encoding::Kind::Utf8) {
    size_t consumed = 0;
    auto pairs = morvalen_pgplan::hstore::from_binary(bytes, &consumed);
    if (!pairs) return std::unexpected(PgHandler::err(pairs.error()));
    if (consumed != bytes.size()) return std::unexpected(incorrect_format());
    return BsonValue(morvalen_pgplan::hstore::render(*pairs));
  }
  Reader in(bytes);
  auto count = in.int32();
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count < 0)
    return std::unexpected(
        user_error(kInvalidTextState, "invalid number of pairs " + std::to_string(*count)));
  if (*count > kMaxPairs)
    return std::unexpected(user_error(kTooManyPairsState, "number of pairs (" +
                                                              std::to_string(*count) +
                                                              ") exceeds the maximum allowed (" +
                                                              std::to_string(kMaxPairs) + ")"));
  // Every pair takes at least its key's length word: a count the bytes
  // cannot hold fails before anything is reserved for it.
  if (static_cast<size_t>(*count) > in.remaining() / 4) return std::unexpected(insufficient_data());
  morvalen_pgplan::hstore::Pairs pairs;
  pairs.reserve(static_cast<size_t>(*count));
  for (int32_t i = 0; i < *count; ++i) {
    auto key_length = in.int32();
    if (!key_length) return std::unexpected(std::move(key_length.error()));
    if (*key_length < 0)
      return std::unexpected(user_error(kInvalidTextState, std::string(kNullKey)));
    auto key = read_text(in, *key_length, client_encoding);
    if (!key) return std::unexpected(std::move(key.error()));
    morvalen_pgplan::hstore::Pair pair{std::move(*key), std::nullopt};
    auto value_length = in.int32();
    if (!value_length) return std::unexpected(std::move(value_length.error()));
    if (*value_length >= 0) {
      auto value = read_text(in, *value_length, client_encoding);
      if (!value) return std::unexpected(std::move(value.error()));
      pair.value = std::move(*value);
    }
    pairs.push_back(std::move(pair));
  }
  if (!in.at_end()) return std::unexpected(incorrect_format());
  return BsonValue(
      morvalen_pgplan::hstore::render(morvalen_pgplan::hstore::unique(std::move(pairs))));
}

}  // namespace morvalen_pgserver::binary_in
