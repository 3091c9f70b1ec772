// aclitem entries read against the session user.
#include "morvalen_pgplan/acl.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

// Feeds aclitem texts to acl::parse and compares the normalized entry, or the error, with what is
// expected. The parser depends on state outside its arguments: it resolves role names against the
// session user and queues warnings for take_plan_warnings(). The AclTest fixture therefore sets
// the user before each test and clears the registries and the queue after it. A row with an output
// must parse; a row with nullptr must fail with exactly its kind and message.
struct AclCase {
  const char* input;
  const char* output;  // nullptr when the entry fails
  ErrorKind kind = ErrorKind::InvalidText;
  const char* message = "";
};

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override { set_session_user("alice"); }
  void TearDown() override {
    clear_registries();
    (void)take_plan_warnings();
  }
};

// Letters come out in the fixed order arwdDxtXUCTcsA whatever their input order, so "wr" gives
// "rw". A star belongs to the letter before it: in "*r**w*" the leading star has no letter and is
// dropped, the doubled one counts once, and "r*w*" remains.
TEST_F(AclTest, Entries) {
  const AclCase cases[] = {
      {"alice=rw/alice", "alice=rw/alice"},
      {"alice=wr/alice", "alice=rw/alice"},
      {"=r/alice", "=r/alice"},
      {"alice=r*w/alice", "alice=r*w/alice"},
      {"alice=*r**w*/alice", "alice=r*w*/alice"},
      {"alice=AsTcCUXtxDdwra/alice", "alice=arwdDxtXUCTcsA/alice"},
      {"user alice=r/alice", "alice=r/alice"},
      {"group alice=r/alice", "alice=r/alice"},
      {"  alice=r/ alice  ", "alice=r/alice"},
      {"alice = r/alice", nullptr, ErrorKind::InvalidText,
       "extra garbage at the end of the ACL specification"},
      {"\"alice\"=r/alice", "alice=r/alice"},
      {"alice=m/alice", nullptr, ErrorKind::InvalidText,
       "invalid mode character: must be one of \"arwdDxtXUCTcsA\""},
      // The name before "=" is the grantee even when it is a key word.
      {"user =r", nullptr, ErrorKind::UndefinedObject, "role \"user\" does not exist"},
      {"user ", nullptr, ErrorKind::InvalidText,
       "missing name\nHint: A name must follow the \"group\" or \"user\" key word."},
      {"user alice r", nullptr, ErrorKind::InvalidText, "missing \"=\" sign"},
      {"bob=r/alice", nullptr, ErrorKind::UndefinedObject, "role \"bob\" does not exist"},
      {"alice=r/bob", nullptr, ErrorKind::UndefinedObject, "role \"bob\" does not exist"},
      {"alice=r/", nullptr, ErrorKind::InvalidText, "a name must follow the \"/\" sign"},
      {"alice=r/alice x", nullptr, ErrorKind::InvalidText,
       "extra garbage at the end of the ACL specification"},
      {"role alice=r", nullptr, ErrorKind::InvalidText,
       "unrecognized key word: \"role\"\nHint: ACL key word must be \"group\" or \"user\"."},
      {"USER alice=r/alice", nullptr, ErrorKind::InvalidText,
       "unrecognized key word: \"USER\"\nHint: ACL key word must be \"group\" or \"user\"."},
  };
  for (const AclCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = acl::parse(c.input);
    if (c.output != nullptr) {
      // ASSERT leaves the whole test at the first row with the wrong outcome, because *r and
      // r.error() below are valid in just one state each.
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(*r, c.output);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      // A hint is part of the message, after a newline, so it is compared too.
      EXPECT_EQ(r.error(), Error(c.kind, c.message));
    }
  }
}

TEST_F(AclTest, DefaultGrantorWarns) {
  (void)take_plan_warnings();
  // With no "/grantor" part the session user is filled in, and this adds one warning.
  EXPECT_EQ(acl::parse("alice=r"), "alice=r/alice");
  EXPECT_EQ(take_plan_warnings(),
            (std::vector<PlanWarning>{{"0L000", "defaulting grantor to user ID 10"}}));
  // The warning is added before the trailing text is checked.
  EXPECT_FALSE(acl::parse("alice=r x").has_value());
  // Taking the warnings also empties the queue: the count is 1, not 2, after a second defaulted
  // grantor.
  EXPECT_EQ(take_plan_warnings().size(), 1u);
  EXPECT_TRUE(acl::parse("alice=r/alice").has_value());
  EXPECT_TRUE(take_plan_warnings().empty());
}

// Without a session user even "alice" is unknown. An entry with an empty grantee names no role, so
// it still parses, and its defaulted grantor prints as nothing.
TEST_F(AclTest, NoSessionUser) {
  set_session_user(std::nullopt);
  EXPECT_EQ(acl::parse("alice=r/alice").error().kind(), ErrorKind::UndefinedObject);
  EXPECT_EQ(acl::parse("=r"), "=r/");
}

// A space or a quote in a name forces quotes on output, with inner quotes doubled: a"b prints as
// "a""b". An empty name stays empty, and non-ASCII letters, digits and underscores need no quotes.
TEST_F(AclTest, QuotedNames) {
  set_session_user("al ice");
  EXPECT_EQ(acl::parse("\"al ice\"=r/\"al ice\""), "\"al ice\"=r/\"al ice\"");
  set_session_user("a\"b");
  EXPECT_EQ(acl::parse("\"a\"\"b\"=w/\"a\"\"b\""), "\"a\"\"b\"=w/\"a\"\"b\"");
  EXPECT_EQ(acl::putid(""), "");
  EXPECT_EQ(acl::putid("Ünïcode_1"), "Ünïcode_1");
}

}  // namespace
}  // namespace morvalen_pgplan
