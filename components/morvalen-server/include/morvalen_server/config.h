// The daemon's settings and how they resolve: built-in defaults, then the
// optional TOML configuration file, then the command line, each layer laid
// over the last. A layer can set a value but never clear one.
//
// Every function here returns its failure as a message; nothing is printed.
// The functions that take candidate paths or a DiscoveryEnv are pure apart
// from reading the named files, so tests can drive them without touching the
// process environment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_storage/config.h"

namespace morvalen_server::config {

// The four log levels, in the order they are listed in messages.
inline constexpr std::string_view kLogLevels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};

// Interval periods (heartbeat, TTL sweep) above this many seconds are
// refused: the daemon adds a period to the monotonic clock, and larger values
// would overflow that deadline.
inline constexpr double kMaxIntervalSeconds = 1e9;

// What the size, retention and heartbeat checks below demand, as the command
// line's and the file's messages both word it.
inline constexpr std::string_view kSizeRule =
    "a size: digits with an optional unit K, M, G, T or P and an optional B, such as 256M or 2GB";
inline constexpr std::string_view kRetentionRule = "a finite number of seconds, 0 or more";
inline constexpr std::string_view kHeartbeatRule = "a number of seconds from 0 to 1000000000";

// Every setting after resolution. A default-constructed value holds the
// built-in defaults. An absent optional means neither the command line nor
// the file gave it; the daemon then applies its own fallback.
struct ResolvedConfig {
  // [server]
  std::string host = "127.0.0.1";
  uint16_t port = 27017;
  bool auth = false;
  std::string log_level = "INFO";
  std::string storage_path = "./morvalen-data";
  bool standalone = false;
  // [oplog]
  double noop_heartbeat_seconds = 0.0;
  double retention_seconds = 3600.0;
  uint64_t max_entries = 100000;
  // [storage]
  std::string cache_size = "4G";
  std::string log_file_max = "2GB";
  uint32_t session_max = 1000;
  std::optional<uint64_t> write_tickets;
  bool sync_on_commit = false;
  std::optional<bool> oplog_async;
  std::optional<bool> oplog_nonlogged;
  std::optional<bool> data_nonlogged;
  std::optional<uint64_t> checkpoint_seconds;
  double ttl_sweep_seconds = 60.0;
  // [tls]
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> ca_file;
  bool require_client_cert = false;
  // Command line only.
  std::optional<std::string> oplog_archive_dir;

  friend bool operator==(const ResolvedConfig&, const ResolvedConfig&) = default;
};

// One optional value per setting: what one layer (the file or the command
// line) sets.
struct ConfigOverrides {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<bool> auth;
  std::optional<std::string> log_level;
  std::optional<std::string> storage_path;
  std::optional<bool> standalone;
  std::optional<double> noop_heartbeat_seconds;
  std::optional<double> retention_seconds;
  std::optional<uint64_t> max_entries;
  std::optional<std::string> cache_size;
  std::optional<std::string> log_file_max;
  std::optional<uint32_t> session_max;
  std::optional<uint64_t> write_tickets;
  std::optional<bool> sync_on_commit;
  std::optional<bool> oplog_async;
  std::optional<bool> oplog_nonlogged;
  std::optional<bool> data_nonlogged;
  std::optional<uint64_t> checkpoint_seconds;
  std::optional<double> ttl_sweep_seconds;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> ca_file;
  std::optional<bool> require_client_cert;
  std::optional<std::string> oplog_archive_dir;

  // Replaces each field of `config` for which this holds a value.
  void apply_to(ResolvedConfig& config) const;

  friend bool operator==(const ConfigOverrides&, const ConfigOverrides&) = default;
};

// The outcome of resolve: the settings and the configuration file used, if
// any (the --config text unchanged, or the discovered candidate).
struct Resolved {
  ResolvedConfig config;
  std::optional<std::string> path;
};

// What discovery reads of the environment.
struct DiscoveryEnv {
  std::optional<std::string> home;         // HOME
  std::optional<std::string> userprofile;  // USERPROFILE, used when HOME is unset

  static DiscoveryEnv from_process();
};

// Candidate configuration files in search order: the working directory, the
// home directory's .morvalen folder (left out when no home is known), then
// /etc/morvalen; each with morvald.toml before the legacy morvalendb.toml.
std::vector<std::string> auto_discovery_paths(const DiscoveryEnv& env);
std::vector<std::string> auto_discovery_paths();

// The first candidate that is a regular file (following links), or absent.
std::optional<std::string> discover_config_path(std::span<const std::string> candidates);
std::optional<std::string> discover_config_path();

// Reads the file named by `explicit_path` or, when absent, the first
// discovered candidate, and lays the file and then `cli` over the defaults.
std::expected<Resolved, std::string> resolve(const std::optional<std::string>& explicit_path,
                                             const ConfigOverrides& cli,
                                             std::span<const std::string> candidates);
std::expected<Resolved, std::string> resolve(const std::optional<std::string>& explicit_path,
                                             const ConfigOverrides& cli);

// Reads a whole configuration file (UTF-8) and parses it with its path as
// the label.
std::expected<ConfigOverrides, std::string> parse_file(const std::string& path);

// Parses configuration text; `label` heads every message.
std::expected<ConfigOverrides, std::string> parse_str(std::string_view text,
                                                      std::string_view label);

// Shared checks and formatting for the command line and the file.

// The value in double quotes with backslash escapes for quotes, backslashes
// and control characters, as every message shows a user's text.
std::string quoted_text(std::string_view text);

// Size options are checked with the store's own rule, so that the flags,
// the file and the engine configuration accept exactly the same texts.
using morvalen_storage::is_size_text;

// Oplog retention: finite and not negative.
bool is_valid_retention(double seconds);
// No-op heartbeat period: finite, not negative, at most kMaxIntervalSeconds.
bool is_valid_heartbeat(double seconds);
// TTL sweep period: 0, negative or NaN turn the sweep off; a period above
// kMaxIntervalSeconds (infinity included) is refused.
bool is_valid_ttl_sweep(double seconds);

}  // namespace morvalen_server::config
