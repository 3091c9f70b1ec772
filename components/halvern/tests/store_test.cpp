#include "halvern/api/store.h"

#include <gtest/gtest.h>

#include "halvern/messages/frontend.h"
#include "wire_bytes.h"

namespace halvern::api {
namespace {

using halvern::testing::be16;
using halvern::testing::be32;
using halvern::testing::cstr;
using halvern::testing::tagged;
using portal::FieldFormat;
using portal::Format;

// A stand-in for the session's statement value.
struct TestStatement {
  using Type = int;
  std::string text;
  std::vector<int> known_types;
};

using Store = store::MemPortalStore<TestStatement>;
using Stored = stmt::StoredStatement<TestStatement>;
using TestPortal = portal::Portal<TestStatement>;

std::shared_ptr<const Stored> statement(std::string name, std::string text) {
  return std::make_shared<const Stored>(
      Stored{std::move(name), TestStatement{std::move(text), {}}, {}, {}});
}

messages::extendedquery::Bind decode_bind(const std::string& body) {
  ReadBuffer buf;
  buf.append(tagged('B', body));
  auto r = messages::HalvernFrontendMessage::decode(buf, {});
  EXPECT_TRUE(r && *r);
  return *(*r)->get<messages::extendedquery::Bind>();
}

TEST(FormatSelector, FromBindCodes) {
  struct Case {
    std::vector<int16_t> codes;
    Format::Kind kind;
    std::string formats;  // positions 0..3: t(ext) or b(inary)
  };
  const Case cases[] = {
      {{}, Format::Kind::UnifiedText, "tttt"},
      {{1}, Format::Kind::UnifiedBinary, "bbbb"},
      {{0}, Format::Kind::UnifiedText, "tttt"},
      {{2}, Format::Kind::UnifiedText, "tttt"},    // unknown codes are text
      {{0, 1}, Format::Kind::Individual, "tbtt"},  // beyond the list: text
      {{1, -1, 1}, Format::Kind::Individual, "btbt"},
  };
  for (const Case& c : cases) {
    Format f = Format::from_codes(c.codes);
    EXPECT_EQ(f.kind(), c.kind);
    std::string got;
    for (size_t i = 0; i < 4; ++i) got += f.format_for(i) == FieldFormat::Binary ? 'b' : 't';
    EXPECT_EQ(got, c.formats) << ::testing::PrintToString(c.codes);
  }
}

TEST(PortalStoreTest, UnnamedEntriesUseTheDefaultName) {
  EXPECT_EQ(DEFAULT_NAME, "POSTGRESQL_DEFAULT_NAME");
  EXPECT_EQ(DEFAULT_NAME.size(), 23u);
  Store store;
  // Parse without a name, then Bind without a statement name.
  store.store_statement(statement(name_or_default(std::nullopt), "SELECT 1"));
  auto bind = decode_bind(cstr("") + cstr("") + be16(0) + be16(0) + be16(0));
  auto stmt = store.get_statement(name_or_default(bind.statement_name));
  ASSERT_NE(stmt, nullptr);
  EXPECT_EQ(stmt->statement.text, "SELECT 1");
  store.store_portal(std::make_shared<const TestPortal>(TestPortal::from_bind(bind, stmt)));
  auto p = store.get_portal("POSTGRESQL_DEFAULT_NAME");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "POSTGRESQL_DEFAULT_NAME");
}

// Sync removes the unnamed portal after every group and the next Bind
// stores it again: each removal reads as missing and lets the entry go,
// however often the name comes and goes, for statements as for portals.
TEST(PortalStoreTest, UnnamedEntriesComeAndGoRepeatedly) {
  Store store;
  const std::string unnamed(DEFAULT_NAME);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto stmt = statement(unnamed, "SELECT " + std::to_string(round));
    std::weak_ptr<const Stored> stmt_seen = stmt;
    store.store_statement(stmt);
    auto portal = std::make_shared<const TestPortal>(TestPortal{unnamed, stmt, {}, {}, {}, {}});
    std::weak_ptr<const TestPortal> portal_seen = portal;
    store.store_portal(std::move(portal));
    stmt.reset();
    ASSERT_NE(store.get_portal(unnamed), nullptr);
    EXPECT_EQ(store.get_portal(unnamed)->statement->statement.text,
              "SELECT " + std::to_string(round));

    store.rm_portal(unnamed);
    EXPECT_EQ(store.get_portal(unnamed), nullptr);
    EXPECT_TRUE(portal_seen.expired());
    store.rm_portal(unnamed);  // twice is no error
    EXPECT_EQ(store.get_portal(unnamed), nullptr);
    EXPECT_FALSE(stmt_seen.expired());  // still the stored statement

    store.remove_statement(unnamed);
    EXPECT_EQ(store.get_statement(unnamed), nullptr);
    EXPECT_TRUE(stmt_seen.expired());
  }
}

// The unnamed portal's storage is filled again by the next Bind only once
// nothing holds it: a portal an Execute still runs is never overwritten,
// and what a removed portal bound is let go even while its storage waits.
TEST(PortalStoreTest, UnnamedPortalStorageIsReusedOnlyWhenFree) {
  Store store;
  const std::string unnamed(DEFAULT_NAME);
  auto bind_one = [](std::string_view value) {
    return decode_bind(cstr("") + cstr("") + be16(0) + be16(1) + be32(value.size()) +
                       std::string(value) + be16(0));
  };
  auto bind = [&](std::string_view value, std::shared_ptr<const Stored> stmt) {
    auto portal = store.portal_to_fill(unnamed);
    portal->assign_bind(bind_one(value), std::move(stmt));
    const TestPortal* raw = portal.get();
    store.store_portal(std::move(portal));
    return raw;
  };
  auto value_of = [](const TestPortal& p) { return p.parameters.at(0)->view(); };

  const TestPortal* first = bind("a", statement(unnamed, "SELECT $1"));
  auto held = store.get_portal(unnamed);  // an Execute still running it
  store.rm_portal(unnamed);
  auto stmt = statement(unnamed, "SELECT $1 + 1");
  std::weak_ptr<const Stored> stmt_seen = stmt;
  const TestPortal* second = bind("b", std::move(stmt));
  EXPECT_NE(second, first);
  EXPECT_EQ(value_of(*held), "a");
  EXPECT_EQ(held->statement->statement.text, "SELECT $1");
  held.reset();

  store.get_portal(unnamed)->state->phase = portal::PortalExecutionState::Phase::Finished;
  store.rm_portal(unnamed);
  EXPECT_TRUE(stmt_seen.expired());
  const TestPortal* third = bind("c", statement(unnamed, "SELECT $1 + 2"));
  EXPECT_EQ(third, second);
  auto now = store.get_portal(unnamed);
  EXPECT_EQ(now->name, unnamed);
  EXPECT_EQ(value_of(*now), "c");
  EXPECT_EQ(now->statement->statement.text, "SELECT $1 + 2");
  EXPECT_EQ(now->state->phase, portal::PortalExecutionState::Phase::NotStarted);

  // A named portal is never the unnamed one's storage.
  EXPECT_NE(store.portal_to_fill("p").get(), third);
}

TEST(PortalStoreTest, PortalFromBind) {
  // Three parameters with the codes 0 and 1: only the second is binary.
  auto bind = decode_bind(cstr("p") + cstr("s") + be16(2) + be16(0) + be16(1) + be16(3) + be32(1) +
                          "a" + be32(0xFFFFFFFF) + be32(1) + "c" + be16(1) + be16(1));
  auto p = TestPortal::from_bind(bind, statement("s", "SELECT $1, $2, $3"));
  EXPECT_EQ(p.name, "p");
  EXPECT_FALSE(p.parameter_format.is_binary(0));
  EXPECT_TRUE(p.parameter_format.is_binary(1));
  EXPECT_FALSE(p.parameter_format.is_binary(2));
  EXPECT_TRUE(p.result_format.is_binary(5));
  ASSERT_EQ(p.parameters.size(), 3u);
  EXPECT_EQ(p.parameters[1], std::nullopt);
  ASSERT_NE(p.state, nullptr);
  EXPECT_EQ(p.state->phase, portal::PortalExecutionState::Phase::NotStarted);
}

TEST(PortalStoreTest, ReplacedStatementLivesOnInItsPortals) {
  Store store;
  store.store_statement(statement("s", "SELECT 'first'"));
  auto first = store.get_statement("s");
  store.store_portal(std::make_shared<const TestPortal>(TestPortal{"p", first, {}, {}, {}, {}}));
  first.reset();

  store.store_statement(statement("s", "SELECT 'second'"));
  EXPECT_EQ(store.get_statement("s")->statement.text, "SELECT 'second'");
  EXPECT_EQ(store.get_portal("p")->statement->statement.text, "SELECT 'first'");

  // Closing the statement leaves the portal bound to it usable.
  store.remove_statement("s");
  EXPECT_EQ(store.get_statement("s"), nullptr);
  EXPECT_EQ(store.get_portal("p")->statement->statement.text, "SELECT 'first'");
}

TEST(PortalStoreTest, ReplacedPortalLivesOnForItsHolder) {
  Store store;
  auto stmt = statement("s", "x");
  store.store_portal(std::make_shared<const TestPortal>(TestPortal{"p", stmt, {}, {}, {}, {}}));
  auto running = store.get_portal("p");  // an Execute still holding it
  store.store_portal(std::make_shared<const TestPortal>(
      TestPortal{"p", stmt, Format::from_codes(std::vector<int16_t>{1}), {}, {}, {}}));
  EXPECT_EQ(running->parameter_format.kind(), Format::Kind::UnifiedText);
  EXPECT_EQ(store.get_portal("p")->parameter_format.kind(), Format::Kind::UnifiedBinary);
}

TEST(PortalStoreTest, NamesAreIndependentAndRemovalIsLenient) {
  Store store;
  auto stmt = statement("same", "x");
  store.store_statement(stmt);
  store.store_portal(std::make_shared<const TestPortal>(TestPortal{"same", stmt, {}, {}, {}, {}}));
  store.rm_portal("same");
  EXPECT_EQ(store.get_portal("same"), nullptr);
  EXPECT_NE(store.get_statement("same"), nullptr);

  // Removing names that are not there changes nothing.
  store.rm_portal("same");
  store.remove_statement("missing");
  store.rm_portal("");
  EXPECT_NE(store.get_statement("same"), nullptr);
  EXPECT_EQ(store.get_statement("missing"), nullptr);
  EXPECT_EQ(store.get_portal(""), nullptr);

  // Names are compared byte for byte.
  store.store_statement(statement("S\xC3\xA9", "y"));
  EXPECT_EQ(store.get_statement("s\xC3\xA9"), nullptr);
  EXPECT_EQ(store.get_statement("S\xC3\xA9")->statement.text, "y");
}

}  // namespace
}  // namespace halvern::api
