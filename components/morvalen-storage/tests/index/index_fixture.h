// Index catalog rows, collection rows and index entries written and read
// the way the store lays them out, for the index tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../../../morvalen-core/tests/query/query_test_literal.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/tables.h"
#include "morvalen_storage/unique_claims.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage::testing {

using morvalen_core::testlit::doc;
using morvalen_core::testlit::val;

// Registers (db, coll) in the collection catalog with empty options.
inline void put_collection(morvalen_wt::Session& s, std::string_view db, std::string_view coll) {
  auto c = s.open_cursor(kCollectionsTable);
  ASSERT_TRUE(c);
  c->set_key_ss(db, coll);
  c->set_value_u(*encode_doc(morvalen_core::BsonDocument{}));
  ASSERT_TRUE(c->insert());
  note_catalog_write(s);
}

// Writes a catalog row with the given key pattern and options (shell text).
inline void put_index_row(morvalen_wt::Session& s, std::string_view db, std::string_view coll,
                          std::string_view name, std::string_view key,
                          std::string_view options = "{entryFormat: 3}") {
  morvalen_core::BsonDocument row;
  row.append("key", doc(key));
  row.append("options", doc(options));
  auto c = s.open_cursor(kIndexesTable);
  ASSERT_TRUE(c);
  c->set_key_sss(db, coll, name);
  c->set_value_u(*encode_doc(row));
  ASSERT_TRUE(c->insert());
  note_catalog_write(s);
}

// A description as the catalog would give it for this key and options.
inline IndexDesc desc(std::string_view name, std::string_view key,
                      std::string_view options = "{}") {
  return index_desc_of(IndexRow{std::string(name), doc(key), doc(options)});
}

// (index name, key bytes, record id) of each entry of (db, coll), in order.
struct StoredEntry {
  std::string index;
  std::string escaped_key;
  std::optional<int64_t> record_id;
  friend bool operator==(const StoredEntry&, const StoredEntry&) = default;
};
inline std::vector<StoredEntry> stored_entries(morvalen_wt::Session& s, std::string_view db,
                                               std::string_view coll) {
  std::vector<StoredEntry> out;
  auto c = s.open_cursor(kIndexEntriesTable);
  EXPECT_TRUE(c);
  while (true) {
    auto more = c->next();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    auto [k_db, k_coll, k_index, entry] = *c->get_key_sssu();
    if (k_db != db || k_coll != coll) continue;
    EntryParts parts = split_entry(entry);
    out.push_back({k_index, std::string(parts.escaped_key), parts.record_id});
  }
  return out;
}

// (index name, unescaped-key-as-escaped bytes, holder) of each claim.
struct StoredClaim {
  std::string index;
  std::string escaped_key;
  int64_t record_id = 0;
  friend bool operator==(const StoredClaim&, const StoredClaim&) = default;
};
inline std::vector<StoredClaim> stored_claims(morvalen_wt::Session& s) {
  std::vector<StoredClaim> out;
  auto c = s.open_cursor(kUniqueKeysTable);
  EXPECT_TRUE(c);
  while (true) {
    auto more = c->next();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    auto [k_db, k_coll, k_index, key] = *c->get_key_sssu();
    out.push_back({k_index, key, *c->get_value_q()});
  }
  return out;
}

// The escaped ascending key of one value.
inline std::string ekey(std::string_view value) {
  return escape_kb(*morvalen_core::sortkey::encode_value(val(value)));
}

}  // namespace morvalen_storage::testing
