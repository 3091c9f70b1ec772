// The envelope fields dispatch reads of every command, found in one pass
// over the body instead of a lookup each, and the checks that take them
// found.
#pragma once

#include <string_view>

#include "morvalen_commands/lib.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::envelope {

// Each field is its first occurrence in the body, as a lookup by name
// finds it; null when the body has none.
struct EnvelopeFields {
  const morvalen_core::BsonValue* lsid = nullptr;
  const morvalen_core::BsonValue* max_time_ms = nullptr;
  const morvalen_core::BsonValue* txn_number = nullptr;
  const morvalen_core::BsonValue* api_strict = nullptr;
  const morvalen_core::BsonValue* autocommit = nullptr;
  const morvalen_core::BsonValue* api_version = nullptr;
  const morvalen_core::BsonValue* read_concern = nullptr;
  const morvalen_core::BsonValue* write_concern = nullptr;
};

inline EnvelopeFields scan(const morvalen_core::BsonDocument& body) {
  using std::string_view_literals::operator""sv;
  EnvelopeFields f;
  // The name's length picks the one to three candidates; most fields of
  // a command match none and cost a compare of lengths.
  auto first = [](const morvalen_core::BsonValue*& slot, const morvalen_core::BsonValue& value) {
    if (!slot) slot = &value;
  };
  for (const auto& [field, value] : body) {
    const std::string_view name = field;
    switch (name.size()) {
      case 4:
        if (name == "lsid"sv) first(f.lsid, value);
        break;
      case 9:
        if (name == "maxTimeMS"sv) {
          first(f.max_time_ms, value);
        } else if (name == "txnNumber"sv) {
          first(f.txn_number, value);
        } else if (name == "apiStrict"sv) {
          first(f.api_strict, value);
        }
        break;
      case 10:
        if (name == "autocommit"sv) {
          first(f.autocommit, value);
        } else if (name == "apiVersion"sv) {
          first(f.api_version, value);
        }
        break;
      case 11:
        if (name == "readConcern"sv) first(f.read_concern, value);
        break;
      case 12:
        if (name == "writeConcern"sv) first(f.write_concern, value);
        break;
      default:
        break;
    }
  }
  return f;
}

// validate_write_concern and write_concern_wants_journal on the body's
// writeConcern field, found.
std::expected<void, CommandError> validate_write_concern(const morvalen_core::BsonValue* wc,
                                                         std::string_view name);
bool write_concern_wants_journal(const morvalen_core::BsonValue* wc);

// run_with_txn_envelope with the body's envelope fields found.
morvalen_core::BsonDocument run_with_txn_envelope(std::string_view name, Handler handler,
                                                  const morvalen_core::BsonDocument& body,
                                                  CommandContext& ctx,
                                                  const EnvelopeFields& fields);

}  // namespace morvalen_commands::envelope
