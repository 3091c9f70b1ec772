/*
 * Checks how TOML config text becomes server settings, and what is said when it cannot. parse_str
 * turns text into a ConfigOverrides, where a key that is absent leaves its field unset, or into
 * one error message that starts with the label it was given. resolve picks a file, either the
 * explicit path or the first usable candidate, and lays the command line's overrides over the
 * file's values and those over the defaults. The parse tests work on strings alone. The resolve
 * tests write real files in a temporary directory and pass their own candidates, so config files
 * installed on the machine do not take part.
 */
#include "morvalen_server/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using morvalen_server::config::auto_discovery_paths;
using morvalen_server::config::ConfigOverrides;
using morvalen_server::config::DiscoveryEnv;
using morvalen_server::config::parse_str;
using morvalen_server::config::quoted_text;
using morvalen_server::config::resolve;
using morvalen_server::config::ResolvedConfig;

namespace {

// Stands at the front of each expected parse error. The text under test comes from the case
// itself, so no file of this name has to exist.
constexpr const char* kLabel = "/etc/m.toml";

// Each case is a file's text and the exact message it must fail with.
struct BadFile {
  const char* text;
  // Compared as a whole, label included, so rewording a message or changing the list of valid
  // names in config means changing it here as well.
  const char* message;
};

// The cases pin down types as well as ranges. An integer key refuses a float even when it is
// whole, as with 27017.0 for the port, while a seconds key takes integers and floats alike. Upper
// bounds are inclusive: session_max fails at 4294967296, one past the largest 32-bit unsigned
// value. Numbers quoted back are written plainly, so 1e10 is reported as 10000000000.
TEST(ConfigParse, RefusedFilesGiveTheirMessage) {
  const BadFile cases[] = {
      {"[server]\nport = 70000", "/etc/m.toml: [server].port out of range for a port (0..=65535)"},
      {"[server]\nport = -1", "/etc/m.toml: [server].port out of range for a port (0..=65535)"},
      {"[server]\nport = \"27017\"", "/etc/m.toml: [server].port must be an integer"},
      {"[server]\nport = 27017.0", "/etc/m.toml: [server].port must be an integer"},
      {"[server]\nhost = 1", "/etc/m.toml: [server].host must be a string"},
      {"[server]\nauth = 1", "/etc/m.toml: [server].auth must be a boolean"},
      // Keys are checked in byte order: auth before hots.
      {"[server]\nhots = 1\nauth = 1", "/etc/m.toml: [server].auth must be a boolean"},
      {"[server]\nhots = 1\nauth = true", "/etc/m.toml: unknown key [server].\"hots\""},
      {"[server]\nlog_level = \"debug\"",
       "/etc/m.toml: invalid log_level \"debug\" (valid: [\"DEBUG\", \"INFO\", \"WARNING\", "
       "\"ERROR\"])"},
      {"[server.extra]\nx = 1", "/etc/m.toml: unknown key [server].\"extra\""},
      {"[server]\n\"a\\tb\\\"\" = 1", "/etc/m.toml: unknown key [server].\"a\\tb\\\"\""},
      {"[oplog]\nmax_entries = -1",
       "/etc/m.toml: [oplog].max_entries must be a non-negative integer"},
      {"[oplog]\nretention_seconds = \"10\"",
       "/etc/m.toml: [oplog].retention_seconds must be a number"},
      {"[oplog]\nretention_seconds = nan",
       "/etc/m.toml: [oplog].retention_seconds must be a finite number of seconds, 0 or more, got "
       "nan"},
      {"[oplog]\nretention_seconds = -1",
       "/etc/m.toml: [oplog].retention_seconds must be a finite number of seconds, 0 or more, got "
       "-1"},
      {"[oplog]\nretention_seconds = inf",
       "/etc/m.toml: [oplog].retention_seconds must be a finite number of seconds, 0 or more, got "
       "inf"},
      {"[oplog]\nnoop_heartbeat_seconds = -5",
       "/etc/m.toml: [oplog].noop_heartbeat_seconds must be a number of seconds from 0 to "
       "1000000000, got -5"},
      {"[oplog]\nnoop_heartbeat_seconds = 1e10",
       "/etc/m.toml: [oplog].noop_heartbeat_seconds must be a number of seconds from 0 to "
       "1000000000, got 10000000000"},
      {"[storage]\nttl_sweep_seconds = inf",
       "/etc/m.toml: [storage].ttl_sweep_seconds must be at most 1000000000 seconds (0 or less "
       "turns the sweep off), got inf"},
      {"[storage]\nsession_max = 4294967296",
       "/etc/m.toml: [storage].session_max out of range (0..=4294967295)"},
      {"[storage]\nsession_max = -1",
       "/etc/m.toml: [storage].session_max out of range (0..=4294967295)"},
      {"[storage]\nwrite_tickets = -3",
       "/etc/m.toml: [storage].write_tickets must be a non-negative integer"},
      {"[storage]\ncheckpoint_seconds = 1.5",
       "/etc/m.toml: [storage].checkpoint_seconds must be an integer"},
      {"[storage]\ncache_size = 5", "/etc/m.toml: [storage].cache_size must be a string"},
      {"[storage]\ncache_size = \"1G,in_memory=true\"",
       "/etc/m.toml: [storage].cache_size must be a size: digits with an optional unit K, M, G, T "
       "or P and an optional B, such as 256M or 2GB; got \"1G,in_memory=true\""},
      {"[storage]\nlog_file_max = \"1.5GB\"",
       "/etc/m.toml: [storage].log_file_max must be a size: digits with an optional unit K, M, G, "
       "T or P and an optional B, such as 256M or 2GB; got \"1.5GB\""},
      {"[storage]\noplog_async = \"yes\"", "/etc/m.toml: [storage].oplog_async must be a boolean"},
      {"[tls]\nrequire_client_cert = 1",
       "/etc/m.toml: [tls].require_client_cert must be a boolean"},
      {"[tls]\ncrl_file = \"x\"", "/etc/m.toml: unknown key [tls].\"crl_file\""},
      // A stray table is reported before any key of a known one is read.
      {"[net]\n[server]\nport = \"x\"",
       "/etc/m.toml: unknown top-level table(s): [\"net\"] (valid: [\"oplog\", \"server\", "
       "\"storage\", \"tls\"])"},
      {"mode = 1\n[net]\n",
       "/etc/m.toml: unknown top-level table(s): [\"mode\", \"net\"] (valid: [\"oplog\", "
       "\"server\", \"storage\", \"tls\"])"},
      {"tls = \"x\"", "/etc/m.toml: [tls] must be a table, not string"},
      {"server = 5", "/etc/m.toml: [server] must be a table, not integer"},
      {"oplog = 1.5", "/etc/m.toml: [oplog] must be a table, not float"},
      {"storage = true", "/etc/m.toml: [storage] must be a table, not boolean"},
      {"storage = 2024-01-01T00:00:00Z", "/etc/m.toml: [storage] must be a table, not datetime"},
      {"storage = 2024-01-01", "/etc/m.toml: [storage] must be a table, not datetime"},
      {"tls = [1]", "/etc/m.toml: [tls] must be a table, not array"},
  };
  for (const auto& c : cases) {
    auto got = parse_str(c.text, kLabel);
    // Stops the whole test at the first text that is wrongly accepted, because error() may be read
    // only when there is no value. A wrong message, checked on the next line, lets the remaining
    // cases run.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

TEST(ConfigParse, SyntaxErrorsCarryTheParserDescription) {
  // A repeated key, a table header left open and a key without a value: each is malformed TOML, so
  // it fails before any key is checked against the known ones.
  for (const char* text : {"[server]\nport = 1\nport = 2", "[server", "x = "}) {
    auto got = parse_str(text, kLabel);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().starts_with("/etc/m.toml: invalid TOML: ")) << got.error();
    // The words after the prefix belong to the TOML parser, so the test asks only that there are
    // some and does not fix their text.
    EXPECT_GT(got.error().size(), std::string("/etc/m.toml: invalid TOML: ").size());
  }
}

TEST(ConfigParse, EmptyAndCommentOnlyFilesSetNothing) {
  // The last text has known tables without keys. An empty table must give the same result as no
  // table at all, so that it overrides nothing.
  for (const char* text : {"", "# nothing here\n\n", "[server]\n[oplog]\n"}) {
    auto got = parse_str(text, kLabel);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, ConfigOverrides{});
  }
}

// Several values sit at the edge of what is accepted: port 0, session_max at 2^32 - 1, and
// max_entries at 2^63 - 1, the largest integer TOML has to support. The seconds keys are written
// as integers and must arrive as doubles, 10 becoming 10.0.
TEST(ConfigParse, EveryKeyReachesItsField) {
  auto got = parse_str(R"(
[server]
host = "0.0.0.0"
port = 0
auth = true
log_level = "WARNING"
storage_path = "/data"
standalone = true

[oplog]
noop_heartbeat_seconds = 1
retention_seconds = 10
max_entries = 9223372036854775807

[storage]
cache_size = "256M"
log_file_max = "128MB"
session_max = 4294967295
write_tickets = 0
sync_on_commit = false
oplog_async = true
oplog_nonlogged = false
data_nonlogged = true
checkpoint_seconds = 30
ttl_sweep_seconds = 0

[tls]
cert_file = "c.pem"
key_file = "k.pem"
ca_file = "ca.pem"
require_client_cert = true
)",
                       kLabel);
  ASSERT_TRUE(got.has_value()) << got.error();
  ConfigOverrides want;
  want.host = "0.0.0.0";
  want.port = 0;
  want.auth = true;
  want.log_level = "WARNING";
  want.storage_path = "/data";
  want.standalone = true;
  want.noop_heartbeat_seconds = 1.0;
  want.retention_seconds = 10.0;
  want.max_entries = 9223372036854775807ULL;
  want.cache_size = "256M";
  want.log_file_max = "128MB";
  want.session_max = 4294967295U;
  want.write_tickets = 0;
  want.sync_on_commit = false;
  want.oplog_async = true;
  want.oplog_nonlogged = false;
  want.data_nonlogged = true;
  want.checkpoint_seconds = 30;
  want.ttl_sweep_seconds = 0.0;
  want.cert_file = "c.pem";
  want.key_file = "k.pem";
  want.ca_file = "ca.pem";
  want.require_client_cert = true;
  // Compares the whole struct, so a field that was missed and a field that was set by mistake both
  // fail. A new key needs a line in the text and one in the expected value.
  EXPECT_EQ(*got, want);
}

// Unlike retention_seconds, which refuses nan and negative numbers, this key accepts both. Only
// its upper bound is enforced: 1000000000 itself passes, while inf is refused in the table of bad
// files above.
TEST(ConfigParse, TtlSweepMayTurnTheSweepOff) {
  for (const char* text :
       {"[storage]\nttl_sweep_seconds = -1", "[storage]\nttl_sweep_seconds = nan",
        "[storage]\nttl_sweep_seconds = 1000000000"}) {
    auto got = parse_str(text, kLabel);
    EXPECT_TRUE(got.has_value()) << text;
  }
}

TEST(ConfigValues, SizeText) {
  // Units are powers of 1024 and the result must fit a signed 64-bit integer. 8191P is 2^63 - 2^50
  // and fits, while 8192P is exactly 2^63 and is refused below, as is the same number written out
  // in digits. Letters may be in either case, and B may follow a unit or stand alone.
  for (const char* ok : {"0", "4G", "4g", "256M", "2GB", "128mb", "1024", "100B", "1K", "1kB", "1T",
                         "1P", "8191P"}) {
    EXPECT_TRUE(morvalen_server::config::is_size_text(ok)) << ok;
  }
  // Signs, fractions and blanks are refused wherever they stand, and so is anything after the
  // unit. That last rule keeps a text such as 1G,in_memory=true from passing as a size with a
  // further setting attached.
  for (const char* bad :
       {"", "G", "1.5G", "-1G", "+1G", " 1G", "1G ", "1 G", "1GG", "1BB", "1X", "1G,in_memory=true",
        "8192P", "99999999999999999999", "9223372036854775808"}) {
    EXPECT_FALSE(morvalen_server::config::is_size_text(bad)) << bad;
  }
}

TEST(ConfigValues, QuotedFormEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_text(""), "\"\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length of 4 is needed because a string built from the bare literal would end
  // before the NUL byte.
  EXPECT_EQ(quoted_text(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(quoted_text("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  // The two bytes are the UTF-8 form of U+0085, a control character. Escaping therefore works on
  // decoded characters, not on single bytes, and writes the code point in lowercase hex without
  // padding.
  EXPECT_EQ(quoted_text("\xc2\x85"), "\"\\u{85}\"");
  // Printable characters outside ASCII pass through with their bytes unchanged.
  EXPECT_EQ(quoted_text("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");
}

TEST(ConfigDiscovery, CandidatesFollowTheHomeDirectory) {
  using V = std::vector<std::string>;
  // With both values set, the first one wins and /other does not appear. The order is the working
  // directory, the home directory, then /etc, with morvald.toml ahead of morvalendb.toml in each.
  EXPECT_EQ(auto_discovery_paths(DiscoveryEnv{"/home/u", "/other"}),
            (V{"morvald.toml", "morvalendb.toml", "/home/u/.morvalen/morvald.toml",
               "/home/u/.morvalen/morvalendb.toml", "/etc/morvalen/morvald.toml",
               "/etc/morvalen/morvalendb.toml"}));
  // Index 2 is the first home candidate, after the two names in the working directory. The second
  // value is used here because the first is unset.
  EXPECT_EQ(auto_discovery_paths(DiscoveryEnv{std::nullopt, "/p"})[2], "/p/.morvalen/morvald.toml");
  // An empty first value still counts as set. It does not fall back to /p, and the candidate
  // becomes a relative path.
  EXPECT_EQ(auto_discovery_paths(DiscoveryEnv{"", "/p"})[2], ".morvalen/morvald.toml");
  // With neither value set, the home pair is left out and four candidates remain.
  EXPECT_EQ(auto_discovery_paths(DiscoveryEnv{}),
            (V{"morvald.toml", "morvalendb.toml", "/etc/morvalen/morvald.toml",
               "/etc/morvalen/morvalendb.toml"}));
}

// A private directory for the files of one test.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable string that ends
    // with them. The directory's real name is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "morvalen-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes as given and returns the full path. Missing parent directories are created
  // first, which lets a test name a file such as cwd/morvalendb.toml directly.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is closed and its contents are written out at the end of
    // this statement, before a test hands the path to resolve.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Builds the full path without creating anything, so it also serves for files that are meant to
  // be missing.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Neither candidate is created. Finding no file is not an error when no path was given explicitly:
// the path stays empty and the flag is laid over the defaults.
TEST_F(ConfigFiles, NoFileAnywhereGivesDefaultsAndFlags) {
  const std::vector<std::string> candidates = {path("a.toml"), path("b.toml")};
  ConfigOverrides cli;
  cli.port = 1;
  auto got = resolve(std::nullopt, cli, candidates);
  ASSERT_TRUE(got.has_value()) << got.error();
  ResolvedConfig want;
  want.port = 1;
  EXPECT_EQ(got->config, want);
  EXPECT_FALSE(got->path.has_value());
}

TEST_F(ConfigFiles, OnlyTheFirstCandidateIsUsed) {
  // The working directory holds only the legacy name; it still wins over
  // later candidates, whose keys have no effect.
  write("cwd/morvalendb.toml", "[server]\nport = 2\n");
  write("etc/morvald.toml", "[server]\nhost = \"0.0.0.0\"\nport = 3\n");
  fs::create_directories(dir_ / "cwd/morvald.toml");  // a directory is passed over
  const std::vector<std::string> candidates = {
      path("cwd/morvald.toml"), path("cwd/morvalendb.toml"), path("etc/morvald.toml")};
  auto got = resolve(std::nullopt, ConfigOverrides{}, candidates);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->path, path("cwd/morvalendb.toml"));
  EXPECT_EQ(got->config.port, 2);
  EXPECT_EQ(got->config.host, "127.0.0.1");
}

TEST_F(ConfigFiles, FlagsBeatTheFileWhichBeatsDefaults) {
  const std::string file = write("m.toml", "[server]\nport = 2\n[tls]\ncert_file = \"c.pem\"\n");
  ConfigOverrides cli;
  // An explicit path needs no candidates, so the list is empty. With no flag set, port 2 comes
  // from the file; the second call sets the flag to 1 and must override it.
  auto got = resolve(file, cli, {});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->config.port, 2);
  EXPECT_EQ(got->path, file);
  // A command line without TLS options leaves the file's certificate alone.
  EXPECT_EQ(got->config.cert_file, "c.pem");
  cli.port = 1;
  got = resolve(file, cli, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->config.port, 1);
}

TEST_F(ConfigFiles, ExplicitPathMustBeARegularFile) {
  // A usable candidate is on offer throughout, so the test also shows that a bad explicit path
  // fails instead of falling back to discovery.
  const std::string candidate = write("found.toml", "[server]\nport = 2\n");
  const std::vector<std::string> candidates = {candidate};
  fs::create_directories(dir_ / "adir");
  // The empty string is an explicit path too, not the same as nullopt, and its message ends right
  // after the colon and space.
  for (const std::string& p : {path("adir"), path("missing.toml"), std::string()}) {
    auto got = resolve(p, ConfigOverrides{}, candidates);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error(), "config file not found: " + p);
  }
}

TEST_F(ConfigFiles, SymlinkToAFileCounts) {
  const std::string target = write("real.toml", "[server]\nport = 5\n");
  fs::create_symlink(target, dir_ / "link.toml");
  // A link whose target does not exist is passed over like a missing file, although the link
  // itself is there.
  fs::create_symlink(dir_ / "nowhere.toml", dir_ / "dangling.toml");
  const std::vector<std::string> candidates = {path("dangling.toml"), path("link.toml")};
  auto got = resolve(std::nullopt, ConfigOverrides{}, candidates);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The path reported is the link's own, not that of the file it points to.
  EXPECT_EQ(got->path, path("link.toml"));
  EXPECT_EQ(got->config.port, 5);
}

TEST_F(ConfigFiles, FileErrorsNameThePath) {
  const std::string bad = write("bad.toml", "[server]\nport = \"x\"\n");
  auto got = resolve(bad, ConfigOverrides{}, {});
  ASSERT_FALSE(got.has_value());
  // The path given to resolve takes the place of the label that the parse tests pass in.
  EXPECT_EQ(got.error(), bad + ": [server].port must be an integer");

  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, so the file is not
  // valid UTF-8. This is reported as a failure to read the file, not as invalid TOML.
  const std::string latin1 = write("latin1.toml", "[server]\nhost = \"caf\xe9\"\n");
  got = resolve(latin1, ConfigOverrides{}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(latin1 + ": cannot read config: ")) << got.error();
}

}  // namespace
