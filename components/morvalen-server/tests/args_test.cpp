/*
 * Pins the server's command line at three levels. parse_args turns the arguments into an error, a
 * help text, a version text or a run with overrides; CliArgs::from_resolved checks merged settings
 * and fills in derived ones; load_settings joins both with a config file and yields either
 * settings or an exit with status and texts. Messages are compared in full, so rewording one in
 * the program means changing it here. The fixture gives each file-based test its own directory, so
 * no real config file takes part.
 */
#include "morvalen_server/args.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace morvalen_server::args;
using morvalen_server::config::ConfigOverrides;
using morvalen_server::config::ResolvedConfig;

namespace {

using Argv = std::vector<std::string>;

// The list holds the arguments alone, without a program name in front: its first element is
// already parsed as an option.
ArgsOutcome parse(const Argv& argv) { return parse_args(argv); }

// For command lines that should be accepted. An error or a help or version outcome is recorded as
// a failure, and empty overrides are returned so that the calling test runs on instead of reading
// a missing value.
ConfigOverrides run_overrides(const Argv& argv) {
  auto out = parse(argv);
  if (const auto* err = std::get_if<ArgsError>(&out)) {
    ADD_FAILURE() << "unexpected error: " << err->message;
    return {};
  }
  const auto* run = std::get_if<ParsedRun>(&out);
  EXPECT_NE(run, nullptr);
  return run ? run->overrides : ConfigOverrides{};
}

// One refused command line with its complete message. argv must not be empty, since the loop
// prints argv[0] to name the failing case.
struct BadArgs {
  Argv argv;
  const char* message;
};

// The outcome has to be an ArgsError, which covers syntax, ranges and the TLS pairing rules alike.
TEST(ParseArgs, RefusedCommandLinesGiveTheirMessage) {
  // Several rows sit one step past a limit: 65536 for a port, 4294967296 (2^32) for the session
  // count and 18446744073709551616 (2^64) for the oplog entries. Others fix the quoting: a tab, a
  // quote and a backslash in a value come back as \t, \" and \\. An unknown long option is named
  // without its value, so "--bogus=1" gives "--bogus", but "-h=1" is reported whole.
  const BadArgs cases[] = {
      {{"--port="}, "--port expects an integer in 0..=65535, got \"\""},
      {{"--port", "65536"}, "--port expects an integer in 0..=65535, got \"65536\""},
      {{"--port", "-1"}, "--port expects an integer in 0..=65535, got \"-1\""},
      {{"--port", " 80"}, "--port expects an integer in 0..=65535, got \" 80\""},
      {{"--port", "+"}, "--port expects an integer in 0..=65535, got \"+\""},
      {{"--port", "a\tb\"\\"}, "--port expects an integer in 0..=65535, got \"a\\tb\\\"\\\\\""},
      {{"--port"}, "--port requires a value"},
      {{"--auth=yes"}, "--auth does not take a value"},
      {{"--auth="}, "--auth does not take a value"},
      {{"--bogus=1"}, "unknown argument: --bogus"},
      {{"data"}, "unknown argument: data"},
      {{"-h=1"}, "unknown argument: -h=1"},
      {{"-x"}, "unknown argument: -x"},
      {{"--"}, "unknown argument: --"},
      {{"--=x"}, "unknown argument: --"},
      {{"--PORT", "1"}, "unknown argument: --PORT"},
      {{"restore"}, "unknown argument: restore"},
      {{"--log-level", "debug"},
       "--log-level must be one of DEBUG/INFO/WARNING/ERROR, got \"debug\""},
      {{"--session-max", "4294967296"},
       "--session-max expects a non-negative integer, got \"4294967296\""},
      {{"--write-tickets", "1_000"}, "--write-tickets: \"1_000\" is not a number"},
      {{"--checkpoint-seconds", "1.5"},
       "--checkpoint-seconds expects a non-negative integer, got \"1.5\""},
      {{"--oplog-max-entries", "18446744073709551616"},
       "--oplog-max-entries expects a non-negative integer, got \"18446744073709551616\""},
      {{"--oplog-retention-seconds", "1_000"},
       "--oplog-retention-seconds expects a number, got \"1_000\""},
      {{"--noop-heartbeat-seconds", "0x10"},
       "--noop-heartbeat-seconds expects a number, got \"0x10\""},
      {{"--noop-heartbeat-seconds", "."}, "--noop-heartbeat-seconds expects a number, got \".\""},
      {{"--noop-heartbeat-seconds", "1e"}, "--noop-heartbeat-seconds expects a number, got \"1e\""},
      // Negative, infinite and NaN periods would empty the oplog or overflow
      // the interval deadline; they are refused.
      {{"--noop-heartbeat-seconds", "-5"},
       "--noop-heartbeat-seconds must be a number of seconds from 0 to 1000000000, got \"-5\""},
      {{"--noop-heartbeat-seconds", "inf"},
       "--noop-heartbeat-seconds must be a number of seconds from 0 to 1000000000, got \"inf\""},
      {{"--noop-heartbeat-seconds", "1e300"},
       "--noop-heartbeat-seconds must be a number of seconds from 0 to 1000000000, got \"1e300\""},
      {{"--oplog-retention-seconds", "nan"},
       "--oplog-retention-seconds must be a finite number of seconds, 0 or more, got \"nan\""},
      {{"--oplog-retention-seconds", "-Infinity"},
       "--oplog-retention-seconds must be a finite number of seconds, 0 or more, got "
       "\"-Infinity\""},
      {{"--oplog-retention-seconds", "-0.5"},
       "--oplog-retention-seconds must be a finite number of seconds, 0 or more, got \"-0.5\""},
      {{"--cache-size", "1G,in_memory=true"},
       "--cache-size expects a size: digits with an optional unit K, M, G, T or P and an optional "
       "B, such as 256M or 2GB; got \"1G,in_memory=true\""},
      {{"--cache-size="},
       "--cache-size expects a size: digits with an optional unit K, M, G, T or P and an optional "
       "B, such as 256M or 2GB; got \"\""},
      {{"--log-file-max", "1.5GB"},
       "--log-file-max expects a size: digits with an optional unit K, M, G, T or P and an "
       "optional B, such as 256M or 2GB; got \"1.5GB\""},
      // TLS pairing sees the command line alone.
      {{"--tls-key-file", "k.pem"}, "--tls-cert-file and --tls-key-file must be passed together"},
      {{"--tls-cert-file", "c.pem", "--tls-ca-file", "ca.pem"},
       "--tls-cert-file and --tls-key-file must be passed together"},
      {{"--tls-cert-file", "c", "--tls-key-file", "k", "--tls-require-client-cert"},
       "--tls-require-client-cert requires --tls-ca-file"},
      {{"--tls-ca-file", "ca.pem"}, "--tls-ca-file requires --tls-cert-file and --tls-key-file"},
      {{"--tls-ca-file", "ca", "--tls-require-client-cert"},
       "--tls-ca-file requires --tls-cert-file and --tls-key-file"},
      {{"--tls-require-client-cert"},
       "--tls-require-client-cert requires --tls-cert-file and --tls-key-file"},
      {{"--tls-require-client-cert=1"}, "--tls-require-client-cert does not take a value"},
      // The first error ends parsing, before a later --help is seen.
      {{"--bogus", "--help"}, "unknown argument: --bogus"},
      {{"--port", "x", "--bogus"}, "--port expects an integer in 0..=65535, got \"x\""},
  };
  for (const auto& c : cases) {
    auto out = parse(c.argv);
    const auto* err = std::get_if<ArgsError>(&out);
    // err is dereferenced next, so a wrong outcome has to end the test here. A wrong message only
    // marks its row, and the remaining rows still run.
    ASSERT_NE(err, nullptr) << c.argv[0];
    EXPECT_EQ(err->message, c.message) << c.argv[0];
  }
}

// Equality with a default ParsedRun covers its fields together: a default value written by the
// parser, instead of a field left unset, would show up here.
TEST(ParseArgs, NoArgumentsSetNothing) {
  auto out = parse({});
  const auto* run = std::get_if<ParsedRun>(&out);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(*run, ParsedRun{});
}

// The accepted side of the limits in the refused table, plus repeated options: with "--port 1
// --port 2" the result is 2, not an error.
TEST(ParseArgs, ValuesConvertAndTheLastOneWins) {
  EXPECT_EQ(run_overrides({"--port=8080"}).port, 8080);
  EXPECT_EQ(run_overrides({"--port", "8080"}).port, 8080);
  // A leading plus sign is part of a valid number, whereas a lone "+" is in the refused table.
  EXPECT_EQ(run_overrides({"--port", "+80"}).port, 80);
  EXPECT_EQ(run_overrides({"--port", "0"}).port, 0);
  EXPECT_EQ(run_overrides({"--port", "65535"}).port, 65535);
  EXPECT_EQ(run_overrides({"--port", "1", "--port", "2"}).port, 2);
  // 4294967295 is 2^32 - 1, the largest accepted session count; the next line does the same for 64
  // bits with 2^64 - 1.
  EXPECT_EQ(run_overrides({"--session-max", "4294967295"}).session_max, 4294967295U);
  EXPECT_EQ(run_overrides({"--write-tickets", "18446744073709551615"}).write_tickets,
            18446744073709551615ULL);
  // Periods take a fraction or an exponent, so 1e1 is 10.0, while --checkpoint-seconds refuses
  // "1.5". Exact comparison works because the text and the literal round to the same double.
  EXPECT_EQ(run_overrides({"--noop-heartbeat-seconds", "1e1"}).noop_heartbeat_seconds, 10.0);
  EXPECT_EQ(run_overrides({"--noop-heartbeat-seconds", ".5"}).noop_heartbeat_seconds, 0.5);
  EXPECT_EQ(run_overrides({"--oplog-retention-seconds=+3600.9"}).retention_seconds, 3600.9);
  EXPECT_EQ(run_overrides({"--oplog-max-entries", "7"}).max_entries, 7U);
  EXPECT_EQ(run_overrides({"--checkpoint-seconds", "0"}).checkpoint_seconds, 0U);
  EXPECT_EQ(run_overrides({"--log-level", "WARNING"}).log_level, "WARNING");
  // Sizes are checked for their form but stay text, with the unit as typed.
  EXPECT_EQ(run_overrides({"--cache-size", "512M"}).cache_size, "512M");
  EXPECT_EQ(run_overrides({"--log-file-max=2GB"}).log_file_max, "2GB");
  // Text options take any value, even an empty one or one with '='.
  EXPECT_EQ(run_overrides({"--host="}).host, "");
  EXPECT_EQ(run_overrides({"--storage-path=/a=b"}).storage_path, "/a=b");
  EXPECT_EQ(run_overrides({"--oplog-archive-dir", "arch"}).oplog_archive_dir, "arch");

  // A valued option takes the next argument whatever it is.
  const auto o = run_overrides({"--host", "--auth"});
  // The text that looks like a switch became the host, so it must not have set auth as well.
  EXPECT_EQ(o.host, "--auth");
  EXPECT_FALSE(o.auth.has_value());

  // The config path lies beside the overrides in ParsedRun, not among them, so the outcome is
  // inspected directly here.
  auto out = parse({"--config", "a.toml", "--config=b.toml"});
  ASSERT_TRUE(std::holds_alternative<ParsedRun>(out));
  EXPECT_EQ(std::get<ParsedRun>(out).config_path, "b.toml");
}

// Passing all six together also shows that none of them takes the next argument as its value.
TEST(ParseArgs, SwitchesSetTheirField) {
  const auto o = run_overrides({"--auth", "--standalone", "--sync-on-commit", "--oplog-async",
                                "--oplog-nonlogged", "--data-nonlogged"});
  EXPECT_EQ(o.auth, true);
  EXPECT_EQ(o.standalone, true);
  EXPECT_EQ(o.sync_on_commit, true);
  EXPECT_EQ(o.oplog_async, true);
  EXPECT_EQ(o.oplog_nonlogged, true);
  EXPECT_EQ(o.data_nonlogged, true);
  // No switch given here sets this field; LayersResolveIntoCliArgs sets it through the config
  // file.
  EXPECT_FALSE(o.ttl_sweep_seconds.has_value());
}

// The TLS options that were not given have to stay unset, rather than become an empty path or
// false, so that absence can be told from a given value.
TEST(ParseArgs, TlsPathsAreStoredWhenTheyPair) {
  auto o = run_overrides({"--tls-cert-file", "c", "--tls-key-file", "k"});
  EXPECT_EQ(o.cert_file, "c");
  EXPECT_EQ(o.key_file, "k");
  EXPECT_FALSE(o.ca_file.has_value());
  EXPECT_FALSE(o.require_client_cert.has_value());
  o = run_overrides({"--tls-cert-file", "c", "--tls-key-file", "k", "--tls-ca-file", "ca",
                     "--tls-require-client-cert"});
  EXPECT_EQ(o.ca_file, "ca");
  EXPECT_EQ(o.require_client_cert, true);
}

// Parsing ends at the first help or version option. In the last help row the invalid second port
// is never reached, while "--bogus --help" in the refused table fails because the error comes
// first. A value attached to --help or --version is ignored.
TEST(ParseArgs, HelpAndVersionStopParsing) {
  for (const Argv& argv : {Argv{"-h"}, Argv{"--help"}, Argv{"--help=x"}, Argv{"--help", "--bogus"},
                           Argv{"--port", "1", "--help", "--port", "x"}}) {
    auto out = parse(argv);
    ASSERT_TRUE(std::holds_alternative<HelpText>(out)) << argv[0];
    EXPECT_EQ(std::get<HelpText>(out).text, help_text());
  }
  for (const Argv& argv : {Argv{"--version"}, Argv{"--version=x"}, Argv{"--version", "--bogus"}}) {
    auto out = parse(argv);
    ASSERT_TRUE(std::holds_alternative<VersionText>(out)) << argv[0];
    EXPECT_EQ(std::get<VersionText>(out).text, version_text("morvald"));
  }
}

// The expected form is the program name, a space and a version, then a line "tree: " with 40
// lowercase hex digits and a newline.
TEST(Texts, VersionIsTwoLines) {
  const std::string text = version_text("morvald");
  const std::string version = text.substr(0, text.find('\n'));
  EXPECT_TRUE(version.starts_with("morvald ")) << text;
  EXPECT_GT(version.size(), std::string("morvald ").size());
  const std::string tree = text.substr(version.size() + 1);
  // The second line is 6 + 40 + 1 = 47 characters long. The length is settled before the digit
  // search below relies on it.
  ASSERT_EQ(tree.size(), std::string("tree: ").size() + 40 + 1) << text;
  EXPECT_TRUE(tree.starts_with("tree: "));
  EXPECT_TRUE(tree.ends_with("\n"));
  // The search starts after the 6 characters of "tree: ", and the first character that is not a
  // hex digit has to be the newline at index 46.
  EXPECT_EQ(tree.find_first_not_of("0123456789abcdef", 6), tree.size() - 1) << tree;
  EXPECT_TRUE(version_text("other").starts_with("other "));
}

// Fixes the wording at the start, at two sample options and at the end, then checks the order of
// the options and the line widths over the whole text.
TEST(Texts, HelpLayout) {
  const std::string& help = help_text();
  const std::string first = help.substr(0, help.find('\n'));
  EXPECT_TRUE(first.starts_with("morvald ")) << first;
  // The dash is written as an escape and takes three bytes in UTF-8, which is why the width check
  // below counts characters rather than bytes.
  EXPECT_NE(first.find(" \u2014 "), std::string::npos);
  EXPECT_TRUE(first.ends_with("(Core)"));
  const std::string head = help.substr(help.find('\n') + 1);
  EXPECT_TRUE(head.starts_with(
      "\n"
      "Flags override values in morvald.toml; morvald.toml overrides built-in\n"
      "defaults.\n"
      "\n"
      "USAGE:\n"
      "    morvald [OPTIONS]\n"
      "\n"
      "OPTIONS:\n"
      "    --config PATH                Path to a morvald.toml config file. When\n"
      "                                 omitted, auto-discovers ./morvald.toml,\n"))
      << head;
  EXPECT_NE(help.find("    --host HOST                  Bind address (default: 127.0.0.1)\n"),
            std::string::npos);
  EXPECT_NE(help.find("    --tls-require-client-cert    Reject clients without a valid X.509 "
                      "cert;\n                                 requires --tls-ca-file\n"),
            std::string::npos);
  EXPECT_TRUE(help.ends_with("    -h, --help                   Print this help and exit\n"));

  // Every option is listed once, in table order, and no line runs past 80
  // columns.
  size_t at = 0;
  // Entries carry their value placeholder, as shown in the help, and have to follow the order of
  // the help text.
  for (const char* option : {"--config PATH",
                             "--host HOST",
                             "--port PORT",
                             "--storage-path PATH",
                             "--log-level LEVEL",
                             "--auth",
                             "--standalone",
                             "--cache-size SIZE",
                             "--log-file-max SIZE",
                             "--session-max N",
                             "--write-tickets N",
                             "--sync-on-commit",
                             "--oplog-async",
                             "--oplog-nonlogged",
                             "--data-nonlogged",
                             "--checkpoint-seconds S",
                             "--noop-heartbeat-seconds S",
                             "--oplog-retention-seconds S",
                             "--oplog-max-entries N",
                             "--oplog-archive-dir DIR",
                             "--tls-cert-file PATH",
                             "--tls-key-file PATH",
                             "--tls-ca-file PATH",
                             "--tls-require-client-cert",
                             "--version",
                             "-h, --help"}) {
    // Searching from `at` makes an entry that is out of order fail. The line break and four spaces
    // tie the match to the start of an entry, so a mention inside a description does not count,
    // and the closing space stops a match on a longer name.
    const size_t found = help.find("\n    " + std::string(option) + " ", at);
    ASSERT_NE(found, std::string::npos) << option;
    at = found + 1;
  }
  size_t start = 0;
  // The walk needs the last line to end in a newline too: find then gives size() - 1 and start
  // becomes size(), which ends the loop.
  while (start < help.size()) {
    const size_t end = help.find('\n', start);
    std::string line = help.substr(start, end - start);
    size_t width = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out. The dash E2 80 94
    // therefore adds 1 to the width, not 3.
    for (unsigned char c : line) width += (c & 0xC0) != 0x80;
    // Lines that begin with the program name, such as the title, are exempt from the limit.
    if (!line.starts_with("morvald ")) {
      EXPECT_LE(width, 80U) << line;
    }
    start = end + 1;
  }
}

// An empty ResolvedConfig has to give a complete set of values, among them a replica set name,
// which only standalone mode removes.
TEST(FromResolved, DefaultsAndReplicaSetName) {
  auto a = CliArgs::from_resolved(ResolvedConfig{});
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a
  // result that holds a value.
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 27017);
  EXPECT_EQ(a->storage_path, "./morvalen-data");
  EXPECT_EQ(a->log_level, "INFO");
  EXPECT_EQ(a->cache_size, "4G");
  EXPECT_EQ(a->log_file_max, "2GB");
  EXPECT_EQ(a->session_max, 1000U);
  EXPECT_EQ(a->noop_heartbeat_seconds, 0.0);
  EXPECT_EQ(a->retention_seconds, 3600.0);
  EXPECT_EQ(a->max_entries, 100000U);
  EXPECT_EQ(a->ttl_sweep_seconds, 60.0);
  EXPECT_EQ(a->replica_set_name, "morvalen");
  EXPECT_FALSE(a->tls.has_value());
  // Each operand is converted to bool, so a single one that is set or true fails the line. These
  // settings have to reach the caller as not chosen.
  EXPECT_FALSE(a->write_tickets || a->checkpoint_seconds || a->oplog_async || a->oplog_nonlogged ||
               a->data_nonlogged || a->oplog_archive_dir);

  ResolvedConfig r;
  r.standalone = true;
  a = CliArgs::from_resolved(r);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->replica_set_name.has_value());
}

// The same pairing rule as on the command line, applied after the layers are merged: a CA file
// alone is refused, and adding the certificate and key to the same settings makes them valid.
TEST(FromResolved, TlsIsCheckedOnTheMergedSettings) {
  ResolvedConfig r;
  r.ca_file = "ca.pem";
  auto a = CliArgs::from_resolved(r);
  ASSERT_FALSE(a.has_value());
  // The bare message, without the program name that load_settings puts in front of it.
  EXPECT_EQ(a.error(), "--tls-ca-file requires --tls-cert-file and --tls-key-file");

  r.cert_file = "c.pem";
  r.key_file = "k.pem";
  r.require_client_cert = true;
  r.auth = true;
  a = CliArgs::from_resolved(r);
  ASSERT_TRUE(a.has_value()) << a.error();
  // The values stand in the order certificate, key, CA file, client certificate required.
  EXPECT_EQ(a->tls, (CliTls{"c.pem", "k.pem", "ca.pem", true}));

  // The second conversion, to the server's own settings. It has to carry over the TLS fields and
  // auth, here named require_auth, and sets a message time-out of 600 seconds that nothing in this
  // test configured.
  const auto sc = a->server_config();
  EXPECT_EQ(sc.replica_set_name, "morvalen");
  ASSERT_TRUE(sc.tls.has_value());
  EXPECT_EQ(sc.tls->cert_file, "c.pem");
  EXPECT_EQ(sc.tls->key_file, "k.pem");
  EXPECT_EQ(sc.tls->ca_file, "ca.pem");
  EXPECT_TRUE(sc.tls->require_client_cert);
  EXPECT_EQ(sc.message_timeout, std::chrono::seconds(600));
  EXPECT_TRUE(sc.require_auth);
}

// The start-up front end: files in a private directory stand in for the
// discovery candidates.
class LoadSettings : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so it needs the writable, NUL-terminated
  // buffer that data() gives. dir_ is assigned only afterwards, when tmpl holds the real name. The
  // unique name keeps tests that run at the same time apart.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "morvalen-args-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    candidates_ = {(dir_ / "morvald.toml").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_config(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next load. A second call replaces the earlier content.
    std::ofstream(dir_ / "morvald.toml", std::ios::binary) << text;
  }
  // Passing candidates_ keeps discovery inside the private directory, whatever files lie in the
  // working directory.
  StartupOutcome load(const Argv& argv) { return load_settings(argv, candidates_); }

  fs::path dir_;
  std::vector<std::string> candidates_;
};

// Help and version exit with status 0 and write to out; a refused command line or setting exits
// with 2 and writes to err. The other text stays empty.
TEST_F(LoadSettings, ExitTextsAndStatuses) {
  auto out = load({"--help"});
  ASSERT_TRUE(std::holds_alternative<StartupExit>(out));
  EXPECT_EQ(std::get<StartupExit>(out).status, 0);
  EXPECT_EQ(std::get<StartupExit>(out).out, help_text());
  EXPECT_EQ(std::get<StartupExit>(out).err, "");

  out = load({"--version"});
  // std::get throws when the outcome is not an exit, which fails the test without a separate
  // check.
  EXPECT_EQ(std::get<StartupExit>(out).status, 0);
  EXPECT_EQ(std::get<StartupExit>(out).out, version_text("morvald"));

  out = load({"--auth=yes"});
  EXPECT_EQ(std::get<StartupExit>(out).status, 2);
  EXPECT_EQ(std::get<StartupExit>(out).out, "");
  EXPECT_EQ(std::get<StartupExit>(out).err,
            "morvald: --auth does not take a value\nTry 'morvald --help' for usage.\n");

  // Settings errors carry no usage hint.
  out = load({"--config", (dir_ / "none.toml").string()});
  EXPECT_EQ(std::get<StartupExit>(out).status, 2);
  EXPECT_EQ(std::get<StartupExit>(out).err,
            "morvald: config file not found: " + (dir_ / "none.toml").string() + "\n");

  // The arguments are empty, so this contradiction is found only after the merge. The sentence is
  // the one the command line gives, but without the hint.
  write_config("[tls]\nca_file = \"ca.pem\"\n");
  out = load({});
  EXPECT_EQ(std::get<StartupExit>(out).status, 2);
  EXPECT_EQ(std::get<StartupExit>(out).err,
            "morvald: --tls-ca-file requires --tls-cert-file and --tls-key-file\n");

  // 70000 is above 65535. An error inside the file names the file and the setting, so the reader
  // knows where to look.
  write_config("[server]\nport = 70000\n");
  out = load({});
  EXPECT_EQ(std::get<StartupExit>(out).err,
            "morvald: " + candidates_[0] + ": [server].port out of range for a port (0..=65535)\n");
}

// The file holds a complete TLS setup, so both refusals below can only come from the arguments.
TEST_F(LoadSettings, TlsPairingSeesTheCommandLineAlone) {
  write_config("[tls]\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\nca_file = \"ca.pem\"\n");
  // The file completes the pair, but the command line is checked first.
  auto out = load({"--tls-ca-file", "ca.pem"});
  ASSERT_TRUE(std::holds_alternative<StartupExit>(out));
  EXPECT_EQ(std::get<StartupExit>(out).err,
            "morvald: --tls-ca-file requires --tls-cert-file and --tls-key-file\nTry 'morvald "
            "--help' for usage.\n");
  // The CA file is missing from the arguments, and the one in the config file does not make up for
  // it.
  out = load({"--tls-cert-file", "c2", "--tls-key-file", "k2", "--tls-require-client-cert"});
  ASSERT_TRUE(std::holds_alternative<StartupExit>(out));
  EXPECT_EQ(std::get<StartupExit>(out).status, 2);

  // Without a contradiction, the file's settings give TLS.
  out = load({});
  ASSERT_TRUE(std::holds_alternative<StartupSettings>(out));
  // The last value is false because the file does not mention client certificates being required.
  EXPECT_EQ(std::get<StartupSettings>(out).args.tls, (CliTls{"c.pem", "k.pem", "ca.pem", false}));
}

// Follows the port through the layers: 1 from the option, 2 from the file once the option is gone,
// and 27017 as the default once the file is gone as well.
TEST_F(LoadSettings, LayersResolveIntoCliArgs) {
  write_config("[server]\nport = 2\nstandalone = true\n[storage]\nttl_sweep_seconds = 0\n");
  auto out = load({"--port", "1", "--oplog-archive-dir", "arch"});
  ASSERT_TRUE(std::holds_alternative<StartupSettings>(out));
  // s refers into out, so it must not be used after the next load assigns a new outcome.
  const auto& s = std::get<StartupSettings>(out);
  EXPECT_EQ(s.config_path, candidates_[0]);
  EXPECT_EQ(s.args.port, 1);
  EXPECT_FALSE(s.args.replica_set_name.has_value());
  // A zero in the file is a chosen value and must not fall back to the default of 60.
  EXPECT_EQ(s.args.ttl_sweep_seconds, 0.0);
  EXPECT_EQ(s.args.oplog_archive_dir, "arch");

  out = load({});
  ASSERT_TRUE(std::holds_alternative<StartupSettings>(out));
  EXPECT_EQ(std::get<StartupSettings>(out).args.port, 2);

  fs::remove(dir_ / "morvald.toml");
  out = load({});
  ASSERT_TRUE(std::holds_alternative<StartupSettings>(out));
  EXPECT_EQ(std::get<StartupSettings>(out).args.port, 27017);
  // With no candidate file present the load still succeeds and reports no path, unlike a missing
  // file named with --config, which is an error.
  EXPECT_FALSE(std::get<StartupSettings>(out).config_path.has_value());
}

}  // namespace
