// The command line of the morvald daemon: reading the arguments, turning the
// resolved settings into the daemon's settings record, and deriving the
// network server's configuration from it.
//
// Nothing here prints or exits; every failure is a returned message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "morvalen_server/config.h"
#include "morvalen_server/server_config.h"

namespace morvalen_server::args {

// Replica-set name advertised unless --standalone is given.
inline constexpr std::string_view kReplicaSetName = "morvalen";
// The last line of a command-line error on standard error.
inline constexpr std::string_view kUsageHint = "Try 'morvald --help' for usage.";
// How long one wire message may take to arrive once it has begun.
inline constexpr std::chrono::seconds kMessageTimeout{600};

// The run case: what the options set and the last --config value.
struct ParsedRun {
  config::ConfigOverrides overrides;
  std::optional<std::string> config_path;

  friend bool operator==(const ParsedRun&, const ParsedRun&) = default;
};
struct HelpText {
  std::string text;
};
struct VersionText {
  std::string text;
};
struct ArgsError {
  std::string message;
};
using ArgsOutcome = std::variant<ParsedRun, HelpText, VersionText, ArgsError>;

// Reads the arguments after the program name (and after the restore
// subcommand has been ruled out). The first error ends parsing.
ArgsOutcome parse_args(std::span<const std::string> args);

// Two lines: "<program> <version>" and "tree: <40-hex commit id>".
std::string version_text(std::string_view program);
// The fixed help text, ending in a newline.
const std::string& help_text();

struct CliTls {
  std::string cert_file;
  std::string key_file;
  std::optional<std::string> ca_file;
  bool require_client_cert = false;

  friend bool operator==(const CliTls&, const CliTls&) = default;
};

// Checks that the TLS settings go together. No TLS settings at all gives an
// absent value; a contradiction gives the message naming the flags.
std::expected<std::optional<CliTls>, std::string> build_tls(std::optional<std::string> cert_file,
                                                            std::optional<std::string> key_file,
                                                            std::optional<std::string> ca_file,
                                                            bool require_client_cert);

// The daemon's settings after resolution. Absent optionals mean neither the
// command line nor the file gave a value.
struct CliArgs {
  std::optional<uint64_t> checkpoint_seconds;
  std::optional<uint64_t> write_tickets;
  std::string host;
  std::string storage_path;
  std::string log_level;
  std::string cache_size;
  std::string log_file_max;
  std::optional<std::string> replica_set_name;
  std::optional<CliTls> tls;
  std::optional<std::string> oplog_archive_dir;
  double noop_heartbeat_seconds = 0.0;
  double retention_seconds = 0.0;
  uint64_t max_entries = 0;
  double ttl_sweep_seconds = 0.0;
  uint32_t session_max = 0;
  uint16_t port = 0;
  bool auth = false;
  bool sync_on_commit = false;
  std::optional<bool> oplog_async;
  std::optional<bool> oplog_nonlogged;
  std::optional<bool> data_nonlogged;

  // Checks the TLS settings as a whole and copies the rest; `standalone`
  // decides the replica-set name.
  static std::expected<CliArgs, std::string> from_resolved(const config::ResolvedConfig& resolved);

  // What the network server keeps: replica-set name, TLS, the message time
  // limit and access control.
  ServerConfig server_config() const;

  friend bool operator==(const CliArgs&, const CliArgs&) = default;
};

// The whole front of start-up as one pure step: parse the arguments, resolve
// them against the configuration file (the explicit --config, or the first
// of `candidates`), and build CliArgs. The daemon prints `out` to standard
// output and `err` to standard error and exits with `status`, or serves with
// the settings.
struct StartupSettings {
  CliArgs args;
  std::optional<std::string> config_path;  // the configuration file loaded
};
struct StartupExit {
  int status = 0;
  std::string out;
  std::string err;
};
using StartupOutcome = std::variant<StartupSettings, StartupExit>;

StartupOutcome load_settings(std::span<const std::string> args,
                             std::span<const std::string> candidates);

}  // namespace morvalen_server::args
