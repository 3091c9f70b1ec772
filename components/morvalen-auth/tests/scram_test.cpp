/*
 * Drives the server side of a SCRAM-SHA-256 login from the client's first message to the server's
 * final reply. A conversation starts with begin_scram, which returns the server-first text and a
 * state; continue_scram then takes that state with the client-final message, which the test client
 * computes as a real client would. The tests pin the exact error texts, what the server leaves
 * unexamined, and how closely an unknown user resembles a known one. The secret behind unknown
 * users' salts is shared by the whole process, so the tests compare such salts with each other and
 * never with fixed values.
 */
#include "morvalen_auth/scram.h"

#include <gtest/gtest.h>

#include "scram_internal.h"
#include "test_client.h"

namespace morvalen_auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Credentials of a known user, cheap to derive.
StoredCredentials user_credentials(std::string_view password) {
  // No salt is passed, so each call draws a new one and two calls with the same password give
  // different credentials. The test client still copes, because it reads salt and count from the
  // server-first message.
  auto creds = derive_credentials(password, 2);
  EXPECT_TRUE(creds.has_value());
  return *creds;
}

// Passing std::nullopt as the credentials takes the path of an unknown user.
ScramStart start(std::string_view client_first, std::optional<StoredCredentials> creds,
                 std::string_view database = "admin") {
  auto started = begin_scram(7, database, client_first, creds);
  EXPECT_TRUE(started.has_value()) << started.error();
  return std::move(*started);
}

std::string error_of(const std::expected<std::string, AuthError>& r) {
  // A success is wrapped in a marker so that it can't equal an expected error text, and a failed
  // comparison then shows the reply.
  return r.has_value() ? "<success " + *r + ">" : r.error().message;
}

TEST(Scram, Rfc7677ExampleThroughTheServerSide) {
  auto salt = base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  ASSERT_TRUE(salt.has_value());
  auto creds = derive_credentials("pencil", 4096, ByteView(*salt));
  ASSERT_TRUE(creds.has_value());

  // The server nonce has to be fixed here: the proof and the server signature below cover both
  // nonces, so a drawn one would match neither.
  auto started = detail::begin_scram_with_nonce(1, "admin", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
                                                *creds, "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->server_first,
            "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,"
            "i=4096");
  ScramState& state = started->state;
  EXPECT_EQ(state.database, "admin");
  EXPECT_EQ(state.user, "user");
  EXPECT_EQ(state.conversation_id, 1u);
  EXPECT_TRUE(state.user_known);
  EXPECT_EQ(state.client_first_bare, "n=user,r=rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(state.server_nonce, "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");

  // "biws" is base64 for "n,,", the header the first message opened with.
  auto final_reply = continue_scram(state,
                                    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  ASSERT_TRUE(final_reply.has_value()) << final_reply.error();
  EXPECT_EQ(*final_reply, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  EXPECT_EQ(state.phase, ScramPhase::kDone);

  // This nonce ends in the right server part and the proof is well-formed base64, so the finished
  // phase is what causes the refusal. A conversation can't be continued after success.
  auto again = continue_scram(state, "c=biws,r=x%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=AAAA");
  EXPECT_EQ(error_of(again), "SCRAM conversation out of order");
}

TEST(Scram, KnownUserLogsInWithGeneratedNonce) {
  auto creds = user_credentials("hunter2");
  ScramStart s = start("n,,n=ann,r=clientnonce", creds);
  AttrMap attrs = parse_attrs(s.server_first);
  ASSERT_TRUE(attrs.contains("r") && attrs.contains("s") && attrs.contains("i"));
  EXPECT_EQ(attrs["i"], "2");
  EXPECT_EQ(s.state.server_nonce.size(), 32u);
  EXPECT_EQ(s.state.server_nonce.find_first_not_of(kAlphabet), std::string::npos);
  // The client's nonce comes first and the server's part is appended; the later nonce check relies
  // on that order.
  EXPECT_EQ(attrs["r"], "clientnonce" + s.state.server_nonce);

  auto reply = continue_scram(
      s.state, testing::client_final("hunter2", s.state.client_first_bare, s.server_first));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->starts_with("v="));
  // The signature is 32 bytes, which encode to (32 + 2) / 3 * 4 = 44 characters after the "v=".
  EXPECT_EQ(reply->size(), 2u + 44u);

  // A second conversation draws a different server nonce.
  ScramStart other = start("n,,n=ann,r=clientnonce", creds);
  EXPECT_NE(other.state.server_nonce, s.state.server_nonce);
}

TEST(Scram, ClientFirstMessageErrors) {
  struct Case {
    std::string_view message, error;
  };
  // The header is judged before the attributes: "n,a=admin" starts correctly but has no second
  // comma, so it is malformed rather than short of a user. An empty name or nonce counts as
  // missing.
  const Case cases[] = {
      {"", "invalid SCRAM client-first: expected GS2 header 'n,,'"},
      {"y,,n=user,r=abc", "invalid SCRAM client-first: expected GS2 header 'n,,'"},
      {"p=tls-unique,,n=user,r=abc", "invalid SCRAM client-first: expected GS2 header 'n,,'"},
      {"n=user,r=abc", "invalid SCRAM client-first: expected GS2 header 'n,,'"},
      {"n,", "invalid SCRAM client-first: malformed GS2 header"},
      {"n,a=admin", "invalid SCRAM client-first: malformed GS2 header"},
      {"n,,", "invalid SCRAM client-first: missing user or nonce"},
      {"n,,r=abc", "invalid SCRAM client-first: missing user or nonce"},
      {"n,,n=user", "invalid SCRAM client-first: missing user or nonce"},
      {"n,,n=,r=abc", "invalid SCRAM client-first: missing user or nonce"},
      {"n,,n=user,r=", "invalid SCRAM client-first: missing user or nonce"},
  };
  for (const auto& c : cases) {
    // The same text must come back with and without credentials, so a malformed message doesn't
    // tell whether the user exists.
    for (bool known : {true, false}) {
      std::optional<StoredCredentials> creds;
      if (known) creds = user_credentials("pw");
      auto got = begin_scram(1, "admin", c.message, creds);
      ASSERT_FALSE(got.has_value()) << c.message;
      EXPECT_EQ(got.error().message, c.error) << c.message;
    }
  }
}

TEST(Scram, AuthorizationIdentityAndExtensionsAreIgnored) {
  const std::string_view accepted[] = {
      "n,a=admin,n=ann,r=abc",
      "n,,m=ext,n=ann,r=abc",
      "n,,n=ann,r=abc,x=1",
  };
  for (std::string_view message : accepted) {
    auto got = begin_scram(1, "admin", message, user_credentials("pw"));
    ASSERT_TRUE(got.has_value()) << message << ": " << got.error();
    // "a=admin" sits in the header and doesn't change who logs in; the name is taken from the "n"
    // attribute.
    EXPECT_EQ(got->state.user, "ann");
    EXPECT_TRUE(got->server_first.starts_with("r=abc"));
  }
}

TEST(Scram, ClientFinalMessageErrors) {
  auto creds = user_credentials("pw");
  ScramStart s = start("n,,n=ann,r=abc", creds);
  const std::string combined = "abc" + s.state.server_nonce;

  struct Case {
    std::string message;
    std::string_view error;
  };
  // "AAAA" is valid base64 for three bytes, so the rows that pair it with a bad nonce show that
  // the nonce is judged before the proof is compared. Adding "x" after the combined nonce breaks
  // the match because the server's part must come last. "AB==" fails as encoding, since B leaves
  // unused bits set.
  const Case cases[] = {
      {"c=biws,r=" + combined, "invalid SCRAM client-final: missing proof"},
      {"c=biws,r=" + combined + ",p=", "invalid SCRAM client-final: missing proof"},
      {"c=biws,p=AAAA", "invalid SCRAM nonce"},
      {"c=biws,r=" + combined + "x,p=AAAA", "invalid SCRAM nonce"},
      {"c=biws,r=abc,p=AAAA", "invalid SCRAM nonce"},
      {"c=biws,r=" + combined + ",p=not*base64", "invalid SCRAM client proof encoding"},
      {"c=biws,r=" + combined + ",p=AAA", "invalid SCRAM client proof encoding"},
      {"c=biws,r=" + combined + ",p=AB==", "invalid SCRAM client proof encoding"},
      // 31 bytes, then 33 bytes: well-formed but the wrong length.
      {"c=biws,r=" + combined + ",p=" + base64_encode(Bytes(31, 1)), "authentication failed"},
      {"c=biws,r=" + combined + ",p=" + base64_encode(Bytes(33, 1)), "authentication failed"},
      {"c=biws,r=" + combined + ",p=" + base64_encode(Bytes(32, 1)), "authentication failed"},
  };
  for (const auto& c : cases) {
    // All rows share one state, so each depends on the failures before it not having moved the
    // phase.
    EXPECT_EQ(error_of(continue_scram(s.state, c.message)), c.error) << c.message;
    EXPECT_EQ(s.state.phase, ScramPhase::kAwaitingClientFinal);
  }
  // Failures left the conversation where it was: the right proof still works.
  auto reply = continue_scram(
      s.state, testing::client_final("pw", s.state.client_first_bare, s.server_first));
  EXPECT_TRUE(reply.has_value()) << reply.error();
}

TEST(Scram, WrongPasswordFails) {
  ScramStart s = start("n,,n=ann,r=abc", user_credentials("right"));
  // The client uses the salt and count the server sent, so the password is the one thing that
  // differs.
  auto reply = continue_scram(
      s.state, testing::client_final("wrong", s.state.client_first_bare, s.server_first));
  EXPECT_EQ(error_of(reply), "authentication failed");
}

TEST(Scram, OnlyTheServerPartOfTheNonceIsChecked) {
  auto creds = user_credentials("pw");
  // The first message still says "r=abc" while the final one carries another prefix, or none. The
  // login succeeds because the proof is computed over the nonce as sent, and the server must check
  // it over that same text.
  for (std::string_view client_part : {"abc", "zzz", "", "prefixabc"}) {
    ScramStart s = start("n,,n=ann,r=abc", creds);
    std::string nonce = std::string(client_part) + s.state.server_nonce;
    auto reply = continue_scram(s.state, testing::client_final("pw", s.state.client_first_bare,
                                                               s.server_first, "biws", nonce));
    EXPECT_TRUE(reply.has_value()) << client_part << ": " << reply.error();
  }
}

TEST(Scram, ChannelBindingIsNotExaminedButSigned) {
  auto creds = user_credentials("pw");
  ScramStart s = start("n,,n=ann,r=abc", creds);
  // Any `c` value passes, as long as the proof covers it as sent.
  auto reply = continue_scram(
      s.state, testing::client_final("pw", s.state.client_first_bare, s.server_first, "eSws"));
  EXPECT_TRUE(reply.has_value()) << reply.error();

  // A proof computed over one `c` value fails when another is sent.
  ScramStart t = start("n,,n=ann,r=abc", creds);
  std::string final_msg =
      testing::client_final("pw", t.state.client_first_bare, t.server_first, "biws");
  // Both values are six characters long, so the nonce and the proof stay as they were and the
  // signed text alone no longer matches.
  final_msg.replace(0, 6, "c=eSws");
  EXPECT_EQ(error_of(continue_scram(t.state, final_msg)), "authentication failed");
}

TEST(Scram, UnknownUserLooksLikeAKnownOneUntilTheProof) {
  ScramStart s = start("n,,n=ghost,r=abc", std::nullopt);
  EXPECT_FALSE(s.state.user_known);
  AttrMap attrs = parse_attrs(s.server_first);
  EXPECT_EQ(attrs["r"], "abc" + s.state.server_nonce);
  EXPECT_EQ(s.state.server_nonce.size(), 32u);
  EXPECT_EQ(attrs["s"].size(), 40u);  // as a generated 28-byte salt
  // This is the default count, so an unknown user looks like one whose credentials were derived
  // with the defaults.
  EXPECT_EQ(attrs["i"], "15000");

  // The salt is stable per database and user, so that asking twice does not
  // tell an unknown user from a known one.
  EXPECT_EQ(parse_attrs(start("n,,n=ghost,r=xyz", std::nullopt).server_first)["s"], attrs["s"]);
  EXPECT_NE(parse_attrs(start("n,,n=ghost2,r=abc", std::nullopt).server_first)["s"], attrs["s"]);
  EXPECT_NE(parse_attrs(start("n,,n=ghost,r=abc", std::nullopt, "test").server_first)["s"],
            attrs["s"]);

  // Whatever the client sends, the answer is the plain failure.
  for (std::string_view password : {"", "pw", "ghost"}) {
    ScramStart t = start("n,,n=ghost,r=abc", std::nullopt);
    auto reply = continue_scram(
        t.state, testing::client_final(password, t.state.client_first_bare, t.server_first));
    EXPECT_EQ(error_of(reply), "authentication failed");
  }
}

TEST(Scram, UnknownUserSaltFollowsTheServerSecret) {
  EXPECT_EQ(set_unknown_user_secret({}).error().message, "unknown-user secret must not be empty");

  // Going back to the first secret must bring back the first salt, which shows that it is computed
  // from secret, database and user and not drawn. The first secret stays set when the test ends.
  const Bytes first(32, 1), second(32, 2);
  ASSERT_TRUE(set_unknown_user_secret(first).has_value());
  auto a = detail::unknown_user_credentials("admin", "ghost");
  ASSERT_TRUE(set_unknown_user_secret(second).has_value());
  auto b = detail::unknown_user_credentials("admin", "ghost");
  ASSERT_TRUE(set_unknown_user_secret(first).has_value());
  auto c = detail::unknown_user_credentials("admin", "ghost");
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  EXPECT_NE(a->salt, b->salt);
  EXPECT_EQ(a->salt, c->salt);
  EXPECT_EQ(a->salt.size(), 28u);
  EXPECT_EQ(a->stored_key.size(), 32u);
  EXPECT_EQ(a->iteration_count, kDefaultIterationCount);
  // Database and user are kept apart: ("ad", "minghost") is another user.
  auto d = detail::unknown_user_credentials("ad", "minghost");
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(a->salt, d->salt);
}

TEST(Scram, ParseAttrs) {
  struct Case {
    std::string_view message;
    AttrMap want;
  };
  // Empty parts and parts without a key are dropped, a key without "=" gets an empty value, and a
  // part is split at its first "=", so "x==y" gives "=y". The last duplicate wins. Bytes that
  // aren't UTF-8 become U+FFFD: one for a cut-off sequence such as e2 82, three for e0 80 af.
  const Case cases[] = {
      {"n=user,r=abc", {{"n", "user"}, {"r", "abc"}}},
      {",,a=1,,b=2,", {{"a", "1"}, {"b", "2"}}},
      {"=skipped,k", {{"k", ""}}},
      {"s=YWJj==,x==y", {{"s", "YWJj=="}, {"x", "=y"}}},
      {"a=1,a=2", {{"a", "2"}}},
      {"long=1,n", {{"long", "1"}, {"n", ""}}},
      {"n=\xffz,\xe2\x82=x", {{"n", "\uFFFDz"}, {"\uFFFD", "x"}}},
      {"n=\xf0\x9f\x98\x80,v=\xe0\x80\xaf", {{"n", "\U0001F600"}, {"v", "\uFFFD\uFFFD\uFFFD"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_attrs(c.message), c.want) << c.message;
  }
}

TEST(Scram, PeekUsername) {
  EXPECT_EQ(peek_username("n,,n=ann,r=abc"), "ann");
  EXPECT_EQ(peek_username("n,a=x,r=abc,n=bob"), "bob");
  // An empty name is returned as such, unlike a missing one, although begin_scram refuses both.
  EXPECT_EQ(peek_username("n,,n=,r=abc"), "");
  EXPECT_EQ(peek_username("n,,r=abc"), std::nullopt);
  EXPECT_EQ(peek_username("y,,n=ann,r=abc"), std::nullopt);
  // With one comma, "n=ann" is still part of the header, so no attributes follow it.
  EXPECT_EQ(peek_username("n,n=ann"), std::nullopt);
  // Escapes are not decoded: the name is used as sent.
  EXPECT_EQ(peek_username("n,,n=a=2Cb,r=abc"), "a=2Cb");
}

}  // namespace
}  // namespace morvalen_auth
