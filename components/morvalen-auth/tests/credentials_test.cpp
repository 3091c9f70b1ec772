/*
 * Checks the way from a password to the stored credentials and back from their stored form. HMAC
 * is compared with known digests first, because the derived keys rest on it, and the derivation is
 * then held to fixed keys under a given salt. The other tests cover password preparation, the
 * exact refusal messages, and the trip through a document and base64 text.
 */
#include "morvalen_auth/credentials.h"

#include <gtest/gtest.h>

namespace morvalen_auth {
namespace {

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    // The high half of the byte goes first, so 0xb0 becomes "b0"; the expected digests are written
    // that way.
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

TEST(Hmac, MatchesKnownDigestsForEveryKeyLength) {
  const Bytes key(20, 0x0b);
  EXPECT_EQ(hex(hmac(key, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // An empty key with an empty message is valid input and has a digest of its own.
  EXPECT_EQ(hex(hmac({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Keys longer than a block are hashed first; the result is still 32 bytes.
  EXPECT_EQ(hmac(Bytes(200, 0xaa), as_bytes("x")).size(), 32u);
}

TEST(DeriveCredentials, RfcExampleSaltGivesTheKeysTheExchangeChecks) {
  auto salt = base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  ASSERT_TRUE(salt.has_value());
  // Passing the salt makes the result repeatable; the RFC exchange in the SCRAM tests starts from
  // the same password, salt and count.
  auto creds = derive_credentials("pencil", 4096, ByteView(*salt));
  ASSERT_TRUE(creds.has_value()) << creds.error();
  EXPECT_EQ(creds->iteration_count, 4096u);
  EXPECT_EQ(creds->salt, *salt);
  EXPECT_EQ(base64_encode(creds->stored_key), "WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=");
  EXPECT_EQ(base64_encode(creds->server_key), "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
}

TEST(DeriveCredentials, DefaultsToFifteenThousandRoundsAndAFreshSalt) {
  auto a = derive_credentials("secret");
  auto b = derive_credentials("secret");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->iteration_count, kDefaultIterationCount);
  EXPECT_EQ(kDefaultIterationCount, 15000u);
  EXPECT_EQ(a->salt.size(), 28u);
  // 28 bytes encode to (28 + 2) / 3 * 4 = 40 characters.
  EXPECT_EQ(base64_encode(a->salt).size(), 40u);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->stored_key, b->stored_key);
  EXPECT_EQ(a->stored_key.size(), 32u);
  EXPECT_EQ(a->server_key.size(), 32u);
}

TEST(DeriveCredentials, PreparesThePasswordFirst) {
  const Bytes salt(16, 7);
  auto plain = derive_credentials("pen cil", 2, ByteView(salt));
  // Both variants must reduce to "pen cil": the no-break space becomes a space and the soft hyphen
  // disappears. The shared salt matters, since random salts would make the results differ whatever
  // the preparation did.
  auto spaced = derive_credentials("pen\u00A0cil", 2, ByteView(salt));
  auto hyphen = derive_credentials("pen\u00AD cil", 2, ByteView(salt));
  ASSERT_TRUE(plain.has_value() && spaced.has_value() && hyphen.has_value());
  EXPECT_EQ(*plain, *spaced);
  EXPECT_EQ(*plain, *hyphen);

  auto refused = derive_credentials("bell\u0007", 2, ByteView(salt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "SASLprep: prohibited character");
}

TEST(DeriveCredentials, RefusesAZeroIterationCount) {
  auto creds = derive_credentials("pencil", 0u);
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().message, "invalid iteration count");
}

TEST(StoredCredentials, DecodesFromBase64AndNamesTheFirstBadField) {
  auto ok = StoredCredentials::from_b64(4096, "c2FsdA==", "AAEC", "");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->iteration_count, 4096u);
  EXPECT_EQ(ok->salt, (Bytes{'s', 'a', 'l', 't'}));
  EXPECT_EQ(ok->stored_key, (Bytes{0, 1, 2}));  // lengths are not checked here
  EXPECT_TRUE(ok->server_key.empty());

  struct Case {
    std::string_view salt, stored, server, error;
  };
  // Every field after the expected culprit is bad too, so a row passes only if the fields are
  // checked in the order salt, stored key, server key.
  const Case cases[] = {
      {"c2FsdA=", "!!!!", "!!!!", "invalid stored salt base64"},
      {"c2FsdA==", "AAE", "!!!!", "invalid storedKey base64"},
      {"c2FsdA==", "AAEC", "AA==AA==", "invalid serverKey base64"},
  };
  for (const auto& c : cases) {
    auto got = StoredCredentials::from_b64(1, c.salt, c.stored, c.server);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(StoredCredentials, StoredFormHasTheFieldsInOrderAndDecodesBack) {
  const Bytes salt(28, 3);
  auto creds = derive_credentials("pencil", 3, ByteView(salt));
  ASSERT_TRUE(creds.has_value());
  morvalen_core::BsonDocument doc = creds->to_document();
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc.at(0).first, "iterationCount");
  EXPECT_EQ(doc.at(1).first, "salt");
  EXPECT_EQ(doc.at(2).first, "storedKey");
  EXPECT_EQ(doc.at(3).first, "serverKey");
  ASSERT_TRUE(doc.at(0).second.is_int32());
  EXPECT_EQ(doc.at(0).second.as_int32(), 3);
  // The document holds the three byte fields as base64 strings, so they can go straight back
  // through the decoder.
  auto back = StoredCredentials::from_b64(
      3, doc.at(1).second.as_string(), doc.at(2).second.as_string(), doc.at(3).second.as_string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *creds);
}

TEST(AuthError, DisplayAndDebugForms) {
  AuthError e{"say \"no\" \\ twice"};
  EXPECT_EQ(e.to_string(), "say \"no\" \\ twice");
  // The debug form adds outer quotes and puts a backslash before each inner quote and backslash.
  EXPECT_EQ(e.debug_string(), "AuthError(\"say \\\"no\\\" \\\\ twice\")");
}

}  // namespace
}  // namespace morvalen_auth
