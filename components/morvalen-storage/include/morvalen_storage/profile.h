// The per-database profiler settings, one row per database in
// table:morvalen_profile_settings: the BSON document
// {level: int32, slowms: int32, sampleRate: double}. Reading and writing
// are methods of Storage.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage {

inline constexpr std::string_view kProfileSettingsTable = "table:morvalen_profile_settings";

inline constexpr int32_t kDefaultProfileLevel = 0;
inline constexpr int32_t kDefaultProfileSlowMs = 100;
inline constexpr double kDefaultProfileSampleRate = 1.0;

// The settings in the order level, slowms, sampleRate from a stored
// document: "level" and "slowms" count only as int32, "sampleRate" as a
// double, int32 or int64; anything else takes the default.
morvalen_core::BsonDocument profile_settings(const morvalen_core::BsonDocument& stored);

// BadHint with the message of the first failing check: level 0-2, slowms
// not negative, sampleRate within [0, 1] (NaN fails).
std::expected<void, StorageError> check_profile_settings(int32_t level, int32_t slowms,
                                                         double sample_rate);

}  // namespace morvalen_storage
