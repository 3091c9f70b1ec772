/*
 * Runs SCRAM-SHA-256 and MONGODB-X509 logins as whole commands and compares both the replies and
 * the state they leave on the connection. A test first stores a user, then takes a CommandContext
 * and sends login commands over it. The context's auth object carries the login from one command
 * to the next: the open conversation first, then the principals and roles that later commands are
 * checked against. The order of calls on one context therefore matters.
 */
#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace morvalen_commands::testing {
namespace {

class ScramTest : public AuthTest {};

TEST_F(ScramTest, LoginGrantsTheUsersRoles) {
  expect_ok(
      admin("sales",
            BsonDocument{{"createUser", "ann"}, {"pwd", "secret"}, {"roles", BsonArray{"read"}}}));
  CommandContext ctx = connection();
  // Nobody has logged in yet, so find is stopped before roles come into it: the message asks for
  // authentication and names no action. The hello below is answered on the same connection, as a
  // client has to talk to the server before it can log in.
  expect_error(run(ctx, "sales", BsonDocument{{"find", "orders"}}), 13, "Unauthorized",
               "command find requires authentication");
  expect_ok(run(ctx, "sales", BsonDocument{{"hello", 1}}));

  BsonDocument reply = login(ctx, "sales", "ann", "secret");
  expect_ok(reply);
  EXPECT_EQ(*reply.get("done"), BsonValue(true));
  EXPECT_TRUE(reply.get("payload")->as_binary().bytes.starts_with("v="));
  EXPECT_EQ(ctx.auth->principals, (std::vector<auth::PrincipalPair>{{"sales", "ann"}}));
  // The user was created with the bare name read, so the role is bound to the database of the
  // command: read on sales. A completed login also clears the conversation.
  EXPECT_EQ(ctx.auth->roles, (std::vector<auth::RolePair>{{"read", "sales"}}));
  EXPECT_FALSE(ctx.auth->conversation);

  expect_ok(run(ctx, "sales", BsonDocument{{"find", "orders"}}));
  expect_error(run(ctx, "hr", BsonDocument{{"find", "staff"}}), 13, "Unauthorized",
               "not authorized on hr to execute command (action: find)");

  // Logging in again adds nothing twice.
  expect_ok(login(ctx, "sales", "ann", "secret"));
  EXPECT_EQ(ctx.auth->principals.size(), 1u);
  EXPECT_EQ(ctx.auth->roles.size(), 1u);
}

TEST_F(ScramTest, WrongPasswordAndUnknownUserFailAlikeAtTheProof) {
  create_user("admin", "ann", "secret");
  CommandContext ctx = connection();
  expect_error(login(ctx, "admin", "ann", "wrong"), 18, "AuthenticationFailed",
               "authentication failed");
  EXPECT_TRUE(ctx.auth->principals.empty());
  // The failed step ended the conversation.
  expect_error(run(ctx, "admin",
                   BsonDocument{{"saslContinue", 1},
                                {"conversationId", 1},
                                {"payload", BsonBinary{0, "c=biws,r=x,p=AAAA"}}}),
               18, "AuthenticationFailed", "No SCRAM conversation in progress");

  // An unknown user gets a normal-looking first reply.
  BsonDocument start = run(ctx, "admin",
                           BsonDocument{{"saslStart", 1},
                                        {"mechanism", "SCRAM-SHA-256"},
                                        {"payload", BsonBinary{0, "n,,n=nobody,r=abc"}}});
  // The reply must not reveal that nobody is unknown: it is ok, not done, and its nonce begins
  // with the client's abc as SCRAM demands. The refusal comes with the proof, with the same code
  // 18 and text as for a wrong password.
  expect_ok(start);
  EXPECT_EQ(*start.get("done"), BsonValue(false));
  EXPECT_TRUE(start.get("payload")->as_binary().bytes.starts_with("r=abc"));
  expect_error(login(ctx, "admin", "nobody", "secret"), 18, "AuthenticationFailed",
               "authentication failed");
}

TEST_F(ScramTest, ConversationIds) {
  create_user("admin", "ann", "secret");
  CommandContext ctx = connection();
  auto start = [&] {
    return run(ctx, "",
               BsonDocument{{"saslStart", 1},
                            {"mechanism", "SCRAM-SHA-256"},
                            {"payload", BsonBinary{0, "n,,n=ann,r=nonce"}}});
  };
  BsonDocument first = start();
  BsonDocument second = start();
  EXPECT_EQ(first.get("conversationId")->as_int32() + 1, second.get("conversationId")->as_int32());
  // The first id no longer matches; the second conversation stays usable.
  expect_error(run(ctx, "",
                   BsonDocument{{"saslContinue", 1},
                                {"conversationId", *first.get("conversationId")},
                                {"payload", BsonBinary{0, "c=biws"}}}),
               18, "AuthenticationFailed", "SCRAM conversation id mismatch");
  expect_error(run(ctx, "", BsonDocument{{"saslContinue", 1}, {"payload", BsonBinary{0, ""}}}), 18,
               "AuthenticationFailed", "SCRAM conversation id mismatch");
  // A wrong id must leave the pending conversation alone, unlike a failed proof, which ends it.
  // The rest of the test finishes this conversation.
  ASSERT_TRUE(ctx.auth->conversation);
  const std::string server_first = second.get("payload")->as_binary().bytes;
  // The proof covers the client's first message without its GS2 header, so the middle argument is
  // the payload sent by start minus the leading n,, part. If the user or nonce in start changes,
  // it has to change here too.
  BsonDocument done =
      run(ctx, "",
          BsonDocument{{"saslContinue", 1},
                       {"conversationId", *second.get("conversationId")},
                       {"payload", BsonBinary{0, morvalen_auth::testing::client_final(
                                                     "secret", "n=ann,r=nonce", server_first)}}});
  expect_ok(done);
  // An empty database name authenticates against admin.
  EXPECT_EQ(ctx.auth->principals, (std::vector<auth::PrincipalPair>{{"admin", "ann"}}));
}

TEST_F(ScramTest, RefusedStarts) {
  CommandContext ctx = connection();
  // No payload is sent here, yet the complaint is about the mechanism, so that is checked first.
  expect_error(run(ctx, "admin", BsonDocument{{"saslStart", 1}, {"mechanism", "PLAIN"}}), 18,
               "AuthenticationFailed",
               "Unsupported SASL mechanism: 'PLAIN' (supported: SCRAM-SHA-256, MONGODB-X509)");
  expect_error(run(ctx, "admin", BsonDocument{{"saslStart", 1}}), 18, "AuthenticationFailed",
               "Unsupported SASL mechanism: '' (supported: SCRAM-SHA-256, MONGODB-X509)");
  expect_error(run(ctx, "admin",
                   BsonDocument{{"saslStart", 1},
                                {"mechanism", "SCRAM-SHA-256"},
                                {"payload", BsonBinary{0, "y,,n=a,r=b"}}}),
               18, "AuthenticationFailed", "invalid SCRAM client-first: expected GS2 header 'n,,'");
  // Without an auth object there is nowhere to keep the conversation between start and continue,
  // so a well-formed start fails with code 1 and not as a login error.
  ctx.auth = nullptr;
  expect_error(run(ctx, "admin",
                   BsonDocument{{"saslStart", 1},
                                {"mechanism", "SCRAM-SHA-256"},
                                {"payload", BsonBinary{0, "n,,n=a,r=b"}}}),
               1, "InternalError", "connection auth state not configured");
}

TEST_F(ScramTest, MalformedStoredCredentialsReadAsUnknownUser) {
  create_user("admin", "ann", "secret");
  // The double dereference unwraps the store's result and then the record in it, so the user has
  // to exist by now. The get chain below edits the decoded copy; the stored user changes when that
  // copy is encoded and put back.
  auto record = *morvalen_core::decode_document(**store_->get_user("admin", "ann"));
  record.get("credentials")
      ->as_document()
      .get("SCRAM-SHA-256")
      ->as_document()
      .set("storedKey", "!!");
  store_->put_raw_user("admin", "ann", morvalen_core::encode_document(record));
  CommandContext ctx = connection();
  expect_error(login(ctx, "admin", "ann", "secret"), 18, "AuthenticationFailed",
               "authentication failed");
}

// Covers certificate logins without a TLS handshake: tls_connection puts the subject straight into
// client_subject, and a plain connection() acts as a client without a certificate. The subject
// string doubles as the name of the user, which is how the two are matched.
class X509Test : public AuthTest {
 protected:
  const std::string subject_ = "CN=client,OU=apps,O=Example";

  CommandContext tls_connection() {
    CommandContext ctx = connection();
    ctx.client_subject = subject_;
    return ctx;
  }
  // The user has no password and MONGODB-X509 as its sole mechanism. The role is bound to admin
  // whatever db is, since readAnyDatabase counts when held there.
  void create_cert_user(std::string_view db) {
    expect_ok(admin(db, BsonDocument{{"createUser", subject_},
                                     {"mechanisms", BsonArray{"MONGODB-X509"}},
                                     {"roles", BsonArray{role("readAnyDatabase", "admin")}}}));
  }
};

TEST_F(X509Test, AuthenticateAgainstExternal) {
  create_cert_user("$external");
  CommandContext ctx = tls_connection();
  BsonDocument reply =
      run(ctx, "$external", BsonDocument{{"authenticate", 1}, {"mechanism", "MONGODB-X509"}});
  expect_ok(reply);
  EXPECT_EQ(*reply.get("dbname"), BsonValue("$external"));
  EXPECT_EQ(*reply.get("user"), BsonValue(subject_));
  EXPECT_EQ(ctx.auth->roles, (std::vector<auth::RolePair>{{"readAnyDatabase", "admin"}}));
  expect_ok(run(ctx, "hr", BsonDocument{{"find", "staff"}}));
}

TEST_F(X509Test, SaslStartWithSubjectPayload) {
  create_cert_user("$external");
  CommandContext ctx = tls_connection();
  BsonDocument reply = run(ctx, "$external",
                           BsonDocument{{"saslStart", 1},
                                        {"mechanism", "MONGODB-X509"},
                                        {"payload", BsonBinary{0, "n,," + subject_}}});
  // One message is enough here: done is already true in the reply to saslStart, so no saslContinue
  // follows.
  expect_ok(reply);
  EXPECT_EQ(*reply.get("done"), BsonValue(true));
  EXPECT_EQ(*reply.get("payload"), BsonValue(BsonBinary{0, ""}));
  EXPECT_EQ(ctx.auth->principals, (std::vector<auth::PrincipalPair>{{"$external", subject_}}));

  // Without connection state the login still succeeds and records nothing.
  CommandContext stateless = tls_connection();
  stateless.auth = nullptr;
  BsonDocument again =
      run(stateless, "", BsonDocument{{"saslStart", 1}, {"mechanism", "MONGODB-X509"}});
  expect_ok(again);
  EXPECT_EQ(*again.get("conversationId"), BsonValue(int32_t{1}));
}

TEST_F(X509Test, UserOnlyOnAdmin) {
  create_cert_user("admin");
  CommandContext ctx = tls_connection();
  BsonDocument reply =
      run(ctx, "$external",
          BsonDocument{{"authenticate", 1}, {"mechanism", "MONGODB-X509"}, {"user", subject_}});
  expect_ok(reply);
  // The lookup also finds a user kept on admin, and dbname reports where the user was found:
  // admin, though the command ran on $external.
  EXPECT_EQ(*reply.get("dbname"), BsonValue("admin"));
}

TEST_F(X509Test, Refusals) {
  CommandContext plain = connection();
  const BsonDocument x509{{"authenticate", 1}, {"mechanism", "MONGODB-X509"}};
  expect_error(run(plain, "$external", x509), 18, "AuthenticationFailed",
               "MONGODB-X509 requires the client to present a verified TLS cert (connection is "
               "plaintext or no client cert was offered)");
  // From here the refusals follow the order of the checks on one context. The claimed name is
  // compared with the certificate before the lookup, which is why CN=other fails as a mismatch
  // although no user is stored yet.
  CommandContext ctx = tls_connection();
  expect_error(
      run(ctx, "$external",
          BsonDocument{{"authenticate", 1}, {"mechanism", "MONGODB-X509"}, {"user", "CN=other"}}),
      18, "AuthenticationFailed",
      "MONGODB-X509: claimed user 'CN=other' doesn't match cert DN '" + subject_ + "'");
  expect_error(run(ctx, "$external", x509), 18, "AuthenticationFailed",
               "MONGODB-X509: no user found with name '" + subject_ + "' on '$external'");
  // Now the name exists on admin, but with a password and no certificate mechanism, so the same
  // command gets past the lookup and fails one check later.
  expect_ok(admin("admin", BsonDocument{{"createUser", subject_}, {"pwd", "pw"}}));
  expect_error(run(ctx, "$external", x509), 18, "AuthenticationFailed",
               "MONGODB-X509: user '" + subject_ + "' on 'admin' is not configured for X509 auth");
  expect_error(
      run(ctx, "$external", BsonDocument{{"authenticate", 1}, {"mechanism", "SCRAM-SHA-256"}}), 2,
      "BadValue",
      "authenticate: only 'MONGODB-X509' is supported on this command path; use "
      "saslStart for 'SCRAM-SHA-256'");
  EXPECT_TRUE(ctx.auth->principals.empty());
}

TEST_F(X509Test, NewPasswordKeepsCertificateLogin) {
  expect_ok(
      admin("admin", BsonDocument{{"createUser", "both"},
                                  {"pwd", "one"},
                                  {"mechanisms", BsonArray{"SCRAM-SHA-256", "MONGODB-X509"}}}));
  // A new password replaces the SCRAM entry and must carry the MONGODB-X509 entry over, since
  // losing it would end certificate logins for this user.
  expect_ok(admin("admin", BsonDocument{{"updateUser", "both"}, {"pwd", "two"}}));
  auto record = *morvalen_core::decode_document(**store_->get_user("admin", "both"));
  const BsonDocument& credentials = record.get("credentials")->as_document();
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials.at(0).first, "SCRAM-SHA-256");
  EXPECT_EQ(*credentials.get("MONGODB-X509"), BsonValue("external"));
  EXPECT_EQ(*record.get("mechanisms"), BsonValue(BsonArray{"SCRAM-SHA-256", "MONGODB-X509"}));
  CommandContext ctx = connection();
  expect_ok(login(ctx, "admin", "both", "two"));
}

}  // namespace
}  // namespace morvalen_commands::testing
