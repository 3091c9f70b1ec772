/*
 * Reads and writes the profile settings of a database: a level, a slow-operation threshold and a
 * sample rate. A read asks the catalog cache first and on a miss hands read_profile_settings to
 * cached_profile as the loader, so what the loader yields already has its defaults filled in. A
 * write checks and encodes the values before it takes ddl_mutex_, inserts the row through its own
 * session, and then reports the change with note_catalog_write. A database without a row is not an
 * error: it reads as an empty document, which profile_settings turns into the defaults.
 */
#include "morvalen_storage/profile.h"

#include <cmath>
#include <mutex>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kLevelText = "level must be 0, 1, or 2";
constexpr std::string_view kSlowMsText = "slowms must be non-negative";
constexpr std::string_view kSampleRateText = "sampleRate must be in [0, 1]";

std::unexpected<StorageError> bad_setting(std::string_view text) {
  return std::unexpected(StorageError(StorageError::BadHint{std::string(text)}));
}

// A value of another numeric type counts as absent: a level stored as the int64 1 gives the
// fallback, not 1.
int32_t int32_or(const BsonValue* v, int32_t fallback) {
  return v != nullptr && v->is_int32() ? v->as_int32() : fallback;
}

// Wider than int32_or: a whole rate such as 1 may be stored as an integer, and it still reads as
// 1.0.
double rate_or(const BsonValue* v, double fallback) {
  if (v == nullptr) return fallback;
  if (v->is_double()) return v->as_double();
  if (v->is_int32()) return v->as_int32();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  return fallback;
}

// The stored settings row of `db`; the empty document when there is none.
std::expected<BsonDocument, StorageError> read_profile_row(morvalen_wt::Session& session,
                                                           std::string_view db) {
  auto cursor = session.open_cursor(kProfileSettingsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_s(db);
  BsonDocument stored;
  if (auto r = cursor->search(); r) {
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    // An empty value is handled like a missing row, because a BSON document takes at least five
    // bytes and there is nothing to decode.
    if (!value->empty()) {
      auto doc = decode_doc(*value);
      if (!doc) return std::unexpected(std::move(doc.error()));
      stored = std::move(*doc);
    }
  } else if (r.error().code != morvalen_wt::kNotFound) {
    // Not found leaves `stored` empty and falls through to the normal return; other engine errors
    // go to the caller.
    return wt_failure(std::move(r.error()));
  }
  return stored;
}

// The settings of `db` with their defaults filled in, as the cache keeps
// them: a hit is answered without working them out again.
std::expected<BsonDocument, StorageError> read_profile_settings(morvalen_wt::Session& session,
                                                                std::string_view db) {
  auto stored = read_profile_row(session, db);
  if (!stored) return stored;
  return profile_settings(*stored);
}

}  // namespace

// Builds a new document, so the three fields come out in a fixed order and other stored fields are
// dropped. A stored {slowms: 50} gives the default level, 50 and the default sample rate.
BsonDocument profile_settings(const BsonDocument& stored) {
  BsonDocument out;
  out.append("level", int32_or(stored.get("level"), kDefaultProfileLevel));
  out.append("slowms", int32_or(stored.get("slowms"), kDefaultProfileSlowMs));
  out.append("sampleRate", rate_or(stored.get("sampleRate"), kDefaultProfileSampleRate));
  return out;
}

// The first rule broken decides the error text, in the order level, slowms, sample rate. Both ends
// of the rate's range are valid.
std::expected<void, StorageError> check_profile_settings(int32_t level, int32_t slowms,
                                                         double sample_rate) {
  if (level < 0 || level > 2) return bad_setting(kLevelText);
  if (slowms < 0) return bad_setting(kSlowMsText);
  // Written so that NaN fails too.
  if (!(sample_rate >= 0.0 && sample_rate <= 1.0)) return bad_setting(kSampleRateText);
  return {};
}

std::expected<BsonDocument, StorageError> Storage::get_profile(std::string_view db) {
  // Read before every command: the catalog cache keeps the settings in
  // memory, so a hit takes no engine session at all; a miss reads through a
  // pooled session, which keeps its cursor cached, and fills the cache.
  if (auto hit = profile_if_cached(conn_.get(), db)) return *hit;
  auto op = own_session();
  if (!op) return std::unexpected(std::move(op.error()));
  return cached_profile(op->get(), db, &read_profile_settings);
}

// A hit returns the pointer the cache lookup gave. After a miss, the result of get_profile is
// moved into a new shared document, so callers should compare contents, not pointers.
std::expected<std::shared_ptr<const BsonDocument>, StorageError> Storage::shared_profile(
    std::string_view db) {
  if (auto hit = profile_if_cached(conn_.get(), db)) return hit;
  auto settings = get_profile(db);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_shared<const BsonDocument>(std::move(*settings));
}

std::expected<void, StorageError> Storage::set_profile(std::string_view db, int32_t level,
                                                       int32_t slowms, double sample_rate) {
  if (auto r = check_profile_settings(level, slowms, sample_rate); !r) return r;
  BsonDocument settings;
  settings.append("level", level);
  settings.append("slowms", slowms);
  settings.append("sampleRate", sample_rate);
  auto bytes = encode_doc(settings);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Taken after the checks and the encoding, so rejected settings return without waiting for the
  // lock.
  std::lock_guard ddl(ddl_mutex_);
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(kProfileSettingsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_s(db);
  cursor->set_value_u(*bytes);
  if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
  // Reached only once the insert has succeeded; each failure above returns before a catalog write
  // is noted.
  note_catalog_write(*session);
  return {};
}

}  // namespace morvalen_storage
