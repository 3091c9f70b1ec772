// The morvald command line: a hand-written parser over one option table.

#include "morvalen_server/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#ifndef MORVALEN_VERSION
// Stands in only when the build defines no version, so a plain compile still works.
#define MORVALEN_VERSION "0.0.0"
#endif
#ifndef MORVALEN_COMMIT
#define MORVALEN_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace morvalen_server::args {

namespace {

// Used for the usage text, the version text and the prefix of error messages, so all of them name
// the program alike.
constexpr std::string_view kProgram = "morvald";
constexpr std::string_view kVersion = MORVALEN_VERSION;
constexpr std::string_view kCommit = MORVALEN_COMMIT;

// What the parser collects; the TLS paths are paired only after the loop.
struct ParseState {
  // Filled by the options as they are read. Repeating an option overwrites its earlier value, so
  // the last one wins.
  config::ConfigOverrides overrides;
  // Kept apart from the overrides because load_settings hands it to config::resolve as an argument
  // of its own.
  std::optional<std::string> config_path;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> ca_file;
  // Copied into the overrides only when true and only when a certificate and key were given as
  // well.
  bool require_client_cert = false;
};

// Standard unsigned decimal: an optional '+', then ASCII digits only, no
// overflow of T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  // One sign at most is dropped: "+5" gives 5, "+" alone is then empty and refused, and "++5"
  // fails at its second sign. A minus sign is not a digit, so negative numbers are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never passes the maximum of T. For uint16_t and "65536",
    // value is 6553 and the digit 6: (65535 - 6) / 10 is 6552, so it is refused. With a last digit
    // of 5 the limit is 6553 and 65535 is accepted.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Loses nothing, since the loop kept value within the range of T.
  return static_cast<T>(value);
}

// Setting bit 0x20 folds ASCII capitals onto small letters. It would also pair some punctuation,
// such as "@" with a backquote, so one side must consist of letters only, as the words in
// parse_double do.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Standard decimal floating point: optional sign, then inf, infinity or nan
// in any case, or digits with an optional fraction and exponent (at least
// one digit before or after the point).
std::optional<double> parse_double(std::string_view s) {
  // A view used only for checking the grammar; the conversion below reads s, which still has its
  // sign.
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // These words pass as numbers here. Whether an infinity or a NaN is acceptable is left to the
  // range check of the option that asked.
  const bool word = equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") ||
                    equals_ignore_case(body, "nan");
  if (!word) {
    size_t i = 0;
    // Counts digits on both sides of the point together, so "5." and ".5" pass with one digit each
    // while "." has none and is refused.
    size_t digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      // Taken after the exponent's sign, so that "1e" and "1e+", which have no exponent digits,
      // are both refused below.
      const size_t exp_start = i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
      if (i == exp_start) return std::nullopt;
    }
    // Anything left over refuses the text. "1.5x" stops at index 3 of 4, and "0x10" stops at the
    // "x", although strtod alone would accept a prefix of the first and read the second as
    // hexadecimal.
    if (i != body.size()) return std::nullopt;
  }
  // The grammar is checked; strtod only converts (huge values become inf).
  const std::string copy(s);
  // strtod needs a terminating null, which a string_view does not promise, hence the copy.
  return std::strtod(copy.c_str(), nullptr);
}

using Apply = std::optional<std::string> (*)(ParseState&, std::string value);

// Decides how parse_args treats an option: kValue takes the attached text or the next argument,
// kSwitch refuses an attached text, and kHelp and kVersion end the parse.
enum class Kind { kValue, kSwitch, kHelp, kVersion };

// One row of the option table. The handlers are lambdas without captures, so they fit a plain
// function pointer and reach their target only through the ParseState they are given.
struct OptionSpec {
  std::string_view name;
  Kind kind;
  // Returns an error message, or nothing on success. Null for the help and version rows, which
  // parse_args answers before it would call this.
  Apply apply;  // for kValue: convert and store; for kSwitch: set
};

// Has the return type of a handler, so the size options can return its result directly.
std::optional<std::string> size_error(std::string_view option, const std::string& value) {
  return fmt::format("{} expects {}; got {}", option, config::kSizeRule,
                     config::quoted_text(value));
}

// Names are matched whole, so abbreviations are unknown arguments. The help comes from a separate
// table, kHelpEntries: a new option needs a row in both to be accepted and described.
const OptionSpec kOptions[] = {
    {"--config", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       st.config_path = std::move(v);
       return std::nullopt;
     }},
    {"--host", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Stored unchecked; a bad host is not noticed during argument parsing.
       st.overrides.host = std::move(v);
       return std::nullopt;
     }},
    {"--port", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // The range comes from the type: 65535 passes and 65536 is refused as an overflow. 0 is
       // valid and asks for a free port.
       auto n = parse_unsigned<uint16_t>(v);
       if (!n)
         return fmt::format("--port expects an integer in 0..=65535, got {}",
                            config::quoted_text(v));
       st.overrides.port = *n;
       return std::nullopt;
     }},
    {"--storage-path", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       st.overrides.storage_path = std::move(v);
       return std::nullopt;
     }},
    {"--log-level", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Compares the exact text, so case matters.
       if (std::find(std::begin(config::kLogLevels), std::end(config::kLogLevels), v) ==
           std::end(config::kLogLevels)) {
         return fmt::format("--log-level must be one of DEBUG/INFO/WARNING/ERROR, got {}",
                            config::quoted_text(v));
       }
       st.overrides.log_level = std::move(v);
       return std::nullopt;
     }},
    {"--auth", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       // A switch can only turn its setting on. "--auth=false" does not reach this handler,
       // because parse_args refuses a value attached to a switch.
       st.overrides.auth = true;
       return std::nullopt;
     }},
    {"--standalone", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       // Its effect comes in CliArgs::from_resolved, which then sets no replica set name.
       st.overrides.standalone = true;
       return std::nullopt;
     }},
    {"--cache-size", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Only the form is checked here; the size is kept as text. The check and the message must
       // come before the move, which empties v.
       if (!config::is_size_text(v)) return size_error("--cache-size", v);
       st.overrides.cache_size = std::move(v);
       return std::nullopt;
     }},
    {"--log-file-max", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       if (!config::is_size_text(v)) return size_error("--log-file-max", v);
       st.overrides.log_file_max = std::move(v);
       return std::nullopt;
     }},
    {"--session-max", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // The upper limit is that of uint32_t, 4294967295; a larger number gives the same message
       // as text that is no number.
       auto n = parse_unsigned<uint32_t>(v);
       if (!n) {
         return fmt::format("--session-max expects a non-negative integer, got {}",
                            config::quoted_text(v));
       }
       st.overrides.session_max = *n;
       return std::nullopt;
     }},
    {"--write-tickets", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Accepts 0, which the help describes as unlimited.
       auto n = parse_unsigned<uint64_t>(v);
       if (!n) return fmt::format("--write-tickets: {} is not a number", config::quoted_text(v));
       st.overrides.write_tickets = *n;
       return std::nullopt;
     }},
    {"--sync-on-commit", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       st.overrides.sync_on_commit = true;
       return std::nullopt;
     }},
    {"--oplog-async", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       st.overrides.oplog_async = true;
       return std::nullopt;
     }},
    {"--oplog-nonlogged", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       st.overrides.oplog_nonlogged = true;
       return std::nullopt;
     }},
    {"--data-nonlogged", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       st.overrides.data_nonlogged = true;
       return std::nullopt;
     }},
    {"--checkpoint-seconds", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       auto n = parse_unsigned<uint64_t>(v);
       if (!n) {
         return fmt::format("--checkpoint-seconds expects a non-negative integer, got {}",
                            config::quoted_text(v));
       }
       st.overrides.checkpoint_seconds = *n;
       return std::nullopt;
     }},
    {"--noop-heartbeat-seconds", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Conversion and range are checked separately so that each failure has its own message:
       // "abc" is not a number, while "nan" converts and is left to the range check.
       auto d = parse_double(v);
       if (!d) {
         return fmt::format("--noop-heartbeat-seconds expects a number, got {}",
                            config::quoted_text(v));
       }
       if (!config::is_valid_heartbeat(*d)) {
         return fmt::format("--noop-heartbeat-seconds must be {}, got {}", config::kHeartbeatRule,
                            config::quoted_text(v));
       }
       st.overrides.noop_heartbeat_seconds = *d;
       return std::nullopt;
     }},
    {"--oplog-retention-seconds", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Handled in the same two steps as the heartbeat, but with the range rule for retention.
       auto d = parse_double(v);
       if (!d) {
         return fmt::format("--oplog-retention-seconds expects a number, got {}",
                            config::quoted_text(v));
       }
       if (!config::is_valid_retention(*d)) {
         return fmt::format("--oplog-retention-seconds must be {}, got {}", config::kRetentionRule,
                            config::quoted_text(v));
       }
       st.overrides.retention_seconds = *d;
       return std::nullopt;
     }},
    {"--oplog-max-entries", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       auto n = parse_unsigned<uint64_t>(v);
       if (!n) {
         return fmt::format("--oplog-max-entries expects a non-negative integer, got {}",
                            config::quoted_text(v));
       }
       st.overrides.max_entries = *n;
       return std::nullopt;
     }},
    {"--oplog-archive-dir", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       st.overrides.oplog_archive_dir = std::move(v);
       return std::nullopt;
     }},
    {"--tls-cert-file", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       // Goes to ParseState rather than the overrides, since the key may come before or after it
       // and neither is valid alone.
       st.cert_file = std::move(v);
       return std::nullopt;
     }},
    {"--tls-key-file", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       st.key_file = std::move(v);
       return std::nullopt;
     }},
    {"--tls-ca-file", Kind::kValue,
     [](ParseState& st, std::string v) -> std::optional<std::string> {
       st.ca_file = std::move(v);
       return std::nullopt;
     }},
    {"--tls-require-client-cert", Kind::kSwitch,
     [](ParseState& st, std::string) -> std::optional<std::string> {
       st.require_client_cert = true;
       return std::nullopt;
     }},
    {"--version", Kind::kVersion, nullptr},
    {"-h", Kind::kHelp, nullptr},
    {"--help", Kind::kHelp, nullptr},
};

// Null when no name matches. A positional argument ends up here too and is reported as unknown,
// since the program takes options only.
const OptionSpec* find_option(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Help entries: option text and description, in the order shown.
struct HelpEntry {
  // Holds the placeholder of the value as well, such as "--port PORT", so it is display text and
  // not a key into kOptions.
  std::string_view option;
  std::string_view description;
};

// Descriptions are single running texts; append_entry breaks them into lines, so they need no line
// breaks of their own.
constexpr HelpEntry kHelpEntries[] = {
    {"--config PATH",
     "Path to a morvald.toml config file. When omitted, auto-discovers ./morvald.toml, "
     "~/.morvalen/morvald.toml, /etc/morvalen/morvald.toml (and the legacy morvalendb.toml at "
     "each). Passing this flag disables auto-discovery."},
    {"--host HOST", "Bind address (default: 127.0.0.1)"},
    {"--port PORT",
     "Bind port; 0 picks an ephemeral port and prints it on startup (default: 27017)"},
    {"--storage-path PATH",
     "WiredTiger home directory; created if missing, reopened intact across restarts (default: "
     "./morvalen-data)"},
    {"--log-level LEVEL", "One of DEBUG/INFO/WARNING/ERROR (default: INFO)"},
    {"--auth", "Require SCRAM-SHA-256 authentication for non-handshake commands"},
    {"--standalone",
     "Drop the single-node replica-set advertisement from the hello reply (drivers see a "
     "STANDALONE topology; change streams need the default)"},
    {"--cache-size SIZE",
     "WiredTiger cache size, unit-suffixed string like '256M', '1G', '8G' (default: 4G)"},
    {"--log-file-max SIZE",
     "WiredTiger WAL log file_max, unit-suffixed like '128MB', '1GB', '2GB' (default: 2GB; 2GB is "
     "WT's cap. Bigger = fewer log rotations under write load = higher throughput; a log file "
     "takes disk space as it fills, 16MB at a time, not its maximum up front.)"},
    {"--session-max N", "WiredTiger session_max \u2014 concurrent WT session cap (default: 1000)"},
    {"--write-tickets N",
     "Admission control: cap on writes running concurrently inside WiredTiger; further writers "
     "queue outside it. The cap bounds the p99.9 latency tail under write saturation; start near "
     "the core count. 0 = unlimited (default: 0)"},
    {"--sync-on-commit",
     "Fsync the WT log on every transaction commit, so that every acknowledged write survives a "
     "crash (at a throughput cost; off by default). Without it a crash can lose the writes of the "
     "last moments, except those acknowledged with writeConcern j:true or w:'majority', which "
     "always wait for the log to reach the disk"},
    {"--oplog-async",
     "Persist oplog entries via a background drainer pool instead of inside each write's commit "
     "(higher write throughput; change-stream events become visible when drained). A crash can "
     "lose the newest oplog entries while keeping their writes' data, so change streams, restore "
     "and replay miss those writes; writes acknowledged with j:true or w:'majority' wait for "
     "their entries. Ignored with --data-nonlogged (default: off, or MORVALEN_OPLOG_ASYNC)"},
    {"--oplog-nonlogged",
     "Create oplog tables log=(enabled=false) \u2014 checkpoint-durable only. "
     "Measurement/ephemeral use; a crash can lose the oplog tail, and with --data-nonlogged as "
     "well every write since the last checkpoint, except those acknowledged with j:true or "
     "w:'majority', which then each wait for a checkpoint (default: off, or "
     "MORVALEN_OPLOG_NONLOGGED)"},
    {"--data-nonlogged",
     "Write-ahead-log only the oplog; data tables recover by oplog replay from the last stable "
     "checkpoint, so every write waits for its oplog entry, which is always written inside the "
     "write's own commit (--oplog-async is ignored). Takes effect when a store is created; an "
     "existing store keeps its recorded mode (default: off, or MORVALEN_DATA_NONLOGGED)"},
    {"--checkpoint-seconds S",
     "Stable-checkpoint cadence for --data-nonlogged (default: 60, or "
     "MORVALEN_CHECKPOINT_SECONDS)"},
    {"--noop-heartbeat-seconds S",
     "Emit a periodic {op:'n'} oplog heartbeat every S seconds so quiet change-stream cursors "
     "keep their resume token inside the retention window. 0 = disabled (default)"},
    {"--oplog-retention-seconds S",
     "Oplog wall-clock retention; entries older than this are pruned opportunistically (default: "
     "3600)"},
    {"--oplog-max-entries N",
     "Oplog count cap; whichever bound hits first prunes the oldest entries (default: 100000)"},
    {"--oplog-archive-dir DIR",
     "PITR v2: archive pruned oplog rows here before they are dropped, so recovery can reach a "
     "time before the live oplog floor (off by default)"},
    {"--tls-cert-file PATH", "PEM server certificate chain (with --tls-key-file, enables TLS)"},
    {"--tls-key-file PATH", "PEM private key matching --tls-cert-file"},
    {"--tls-ca-file PATH", "PEM CA bundle to verify client certs (mTLS)"},
    {"--tls-require-client-cert",
     "Reject clients without a valid X.509 cert; requires --tls-ca-file"},
    {"--version", "Print the version and exit"},
    {"-h, --help", "Print this help and exit"},
};

// The longest option text, "--oplog-retention-seconds S", takes 27 columns, which leaves two
// blanks before its description. A text of 29 or more would run into its description.
constexpr size_t kOptionColumn = 29;
// The 4 is the indent that append_entry writes before the option. Descriptions thus start after
// column 33 and have 47 columns up to kHelpWidth.
constexpr size_t kDescriptionIndent = 4 + kOptionColumn;
constexpr size_t kHelpWidth = 80;

// Display width in code points (the texts hold an em dash).
size_t text_width(std::string_view s) {
  // Skips UTF-8 continuation bytes, which have 10 as their top bits. An em dash is three bytes, of
  // which only the first is counted, giving a width of 1.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fills lines greedily, word by word. The first line starts with the padded option text and later
// ones with blanks of the same width, so the description forms one column.
void append_entry(std::string& out, const HelpEntry& e) {
  std::string line = fmt::format("    {:<{}}", e.option, kOptionColumn);
  size_t width = text_width(line);
  // False while a line holds only its option or indent. The first word then needs no blank before
  // it and is placed even if it is too wide, since wrapping would not give it more room.
  bool line_has_word = false;
  std::string_view rest = e.description;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    // After the last word find returns npos, and rest must become empty for the loop to end; npos
    // + 1 would wrap to 0 and repeat the word forever.
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    const size_t need = text_width(word) + (line_has_word ? 1 : 0);
    // A line may be exactly 80 wide. At width 75 a word of 4 needs 5 with its blank and fits,
    // while a word of 5 would reach 81 and wraps.
    if (line_has_word && width + need > kHelpWidth) {
      out += line;
      out += '\n';
      line.assign(kDescriptionIndent, ' ');
      width = kDescriptionIndent;
      line_has_word = false;
    }
    if (line_has_word) {
      line += ' ';
      ++width;
    }
    line += word;
    width += text_width(word);
    line_has_word = true;
  }
  // Writes the line still being filled, which the loop writes out only when it wraps.
  out += line;
  out += '\n';
}

std::string build_help() {
  std::string out = fmt::format(
      "{} {} \u2014 standalone single-node MorvalenDB document server (Core)\n"
      "\n"
      "Flags override values in morvald.toml; morvald.toml overrides built-in\n"
      "defaults.\n"
      "\n"
      "USAGE:\n"
      "    {} [OPTIONS]\n"
      "\n"
      "OPTIONS:\n",
      kProgram, kVersion, kProgram);
  for (const auto& e : kHelpEntries) append_entry(out, e);
  return out;
}

}  // namespace

// Takes the program name as a parameter so that a caller can print the same version under another
// name.
std::string version_text(std::string_view program) {
  return fmt::format("{} {}\ntree: {}\n", program, kVersion, kCommit);
}

const std::string& help_text() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this initialization safe between threads.
  static const std::string text = build_help();
  return text;
}

// Reads from left to right and stops at the first error, help or version: "--help --bogus" prints
// the help, "--bogus --help" reports the error. The arguments must not include the program name,
// as the first one is already read as an option.
ArgsOutcome parse_args(std::span<const std::string> args) {
  ParseState st;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> attached;
    // Only a double-dash argument carries an attached value, split at its
    // first '='.
    if (arg.starts_with("--")) {
      // The search starts behind the dashes. "--host=a=b" gives the name "--host" and the value
      // "a=b"; "--host=" attaches an empty value, which still counts as given. "-h=x" is not split
      // and so is unknown.
      const size_t eq = arg.find('=', 2);
      if (eq != std::string::npos) {
        name = std::string_view(arg).substr(0, eq);
        attached = arg.substr(eq + 1);
      }
    }
    const OptionSpec* opt = find_option(name);
    if (opt == nullptr) return ArgsError{fmt::format("unknown argument: {}", name)};
    switch (opt->kind) {
      case Kind::kHelp:
        return HelpText{help_text()};
      case Kind::kVersion:
        return VersionText{version_text(kProgram)};
      case Kind::kSwitch:
        if (attached) return ArgsError{fmt::format("{} does not take a value", name)};
        // The result can be ignored because the switch handlers in the table always return
        // success.
        opt->apply(st, {});
        break;
      case Kind::kValue: {
        std::string value;
        if (attached) {
          value = std::move(*attached);
        } else if (i + 1 < args.size()) {
          // Takes the next argument whatever it looks like, so "--host --auth" sets the host to
          // "--auth". Advancing i keeps the loop from reading the value as an option.
          value = args[++i];
        } else {
          return ArgsError{fmt::format("{} requires a value", name)};
        }
        // An error drops everything collected so far, as st is local.
        if (auto err = opt->apply(st, std::move(value))) return ArgsError{std::move(*err)};
        break;
      }
    }
  }

  // Sees only the command line, not the configuration file: "--tls-ca-file" without the
  // certificate and key flags fails here even if the file names both.
  auto tls = build_tls(st.cert_file, st.key_file, st.ca_file, st.require_client_cert);
  if (!tls) return ArgsError{std::move(tls.error())};
  if (*tls) {
    st.overrides.cert_file = (*tls)->cert_file;
    st.overrides.key_file = (*tls)->key_file;
    st.overrides.ca_file = (*tls)->ca_file;
    // Written only when true, so leaving out the switch does not put an explicit false into the
    // overrides.
    if (st.require_client_cert) st.overrides.require_client_cert = true;
  }
  return ParsedRun{std::move(st.overrides), std::move(st.config_path)};
}

// The outer result tells whether the combination is valid, the inner optional whether TLS is on.
// Shared by parse_args, for the flags alone, and from_resolved, for the merged settings, so both
// apply the same rules.
std::expected<std::optional<CliTls>, std::string> build_tls(std::optional<std::string> cert_file,
                                                            std::optional<std::string> key_file,
                                                            std::optional<std::string> ca_file,
                                                            bool require_client_cert) {
  if (!cert_file && !key_file) {
    if (ca_file) {
      return std::unexpected(
          std::string("--tls-ca-file requires --tls-cert-file and --tls-key-file"));
    }
    if (require_client_cert) {
      return std::unexpected(
          std::string("--tls-require-client-cert requires --tls-cert-file and --tls-key-file"));
    }
    // A success that holds nothing: plain connections without TLS, not an error.
    return std::optional<CliTls>{};
  }
  if (cert_file && key_file) {
    // Without a CA there is nothing to verify a client certificate against. A CA without the
    // requirement is accepted.
    if (!ca_file && require_client_cert) {
      return std::unexpected(std::string("--tls-require-client-cert requires --tls-ca-file"));
    }
    return std::optional<CliTls>{CliTls{std::move(*cert_file), std::move(*key_file),
                                        std::move(ca_file), require_client_cert}};
  }
  // Reached only when exactly one of the two paths is present.
  return std::unexpected(std::string("--tls-cert-file and --tls-key-file must be passed together"));
}

// Checks the TLS settings again because merging can form combinations that parse_args did not see.
// The messages name the command-line flags even when the values came from elsewhere.
std::expected<CliArgs, std::string> CliArgs::from_resolved(const config::ResolvedConfig& r) {
  auto tls = build_tls(r.cert_file, r.key_file, r.ca_file, r.require_client_cert);
  if (!tls) return std::unexpected(std::move(tls.error()));
  CliArgs a;
  a.checkpoint_seconds = r.checkpoint_seconds;
  a.write_tickets = r.write_tickets;
  a.host = r.host;
  a.storage_path = r.storage_path;
  a.log_level = r.log_level;
  a.cache_size = r.cache_size;
  a.log_file_max = r.log_file_max;
  // The server configuration treats an absent name as a standalone server.
  if (!r.standalone) a.replica_set_name = std::string(kReplicaSetName);
  // Moves from the local result; r is const, so the other settings are copied and the caller keeps
  // its own.
  a.tls = std::move(*tls);
  a.oplog_archive_dir = r.oplog_archive_dir;
  a.noop_heartbeat_seconds = r.noop_heartbeat_seconds;
  a.retention_seconds = r.retention_seconds;
  a.max_entries = r.max_entries;
  a.ttl_sweep_seconds = r.ttl_sweep_seconds;
  a.session_max = r.session_max;
  a.port = r.port;
  a.auth = r.auth;
  a.sync_on_commit = r.sync_on_commit;
  a.oplog_async = r.oplog_async;
  a.oplog_nonlogged = r.oplog_nonlogged;
  a.data_nonlogged = r.data_nonlogged;
  return a;
}

// Passes on only what ServerConfig holds. Host, port and the storage settings stay in CliArgs for
// the caller to use.
ServerConfig CliArgs::server_config() const {
  ServerConfig c;
  c.replica_set_name = replica_set_name;
  // Left absent without TLS, which is how ServerConfig says that no certificate is configured.
  // Only paths are copied; no file is read here.
  if (tls) c.tls = ServerTls{tls->cert_file, tls->key_file, tls->ca_file, tls->require_client_cert};
  // A constant and not a setting, so a server started from these arguments has this limit whatever
  // the options say.
  c.message_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMessageTimeout);
  c.require_auth = auth;
  return c;
}

// Runs parsing, merging and the final TLS check in that order and returns at the first one that
// ends the start. Nothing is printed here: the exit code and texts go back to the caller.
StartupOutcome load_settings(std::span<const std::string> args,
                             std::span<const std::string> candidates) {
  ArgsOutcome parsed = parse_args(args);
  // Help and version exit with 0 and put their text in the second field; failures exit with 2 and
  // use the third.
  if (auto* help = std::get_if<HelpText>(&parsed)) return StartupExit{0, std::move(help->text), {}};
  if (auto* version = std::get_if<VersionText>(&parsed)) {
    return StartupExit{0, std::move(version->text), {}};
  }
  if (auto* error = std::get_if<ArgsError>(&parsed)) {
    // Only a bad command line adds the usage hint; the configuration errors below leave it out.
    return StartupExit{2, {}, fmt::format("{}: {}\n{}\n", kProgram, error->message, kUsageHint)};
  }
  // parse_args returns one of four kinds and three have been handled above, so this get cannot
  // throw.
  auto& run = std::get<ParsedRun>(parsed);
  auto resolved = config::resolve(run.config_path, run.overrides, candidates);
  if (!resolved) return StartupExit{2, {}, fmt::format("{}: {}\n", kProgram, resolved.error())};
  auto cli = CliArgs::from_resolved(resolved->config);
  if (!cli) return StartupExit{2, {}, fmt::format("{}: {}\n", kProgram, cli.error())};
  // The path goes along with the settings so that the caller can tell which configuration file
  // resolve reported.
  return StartupSettings{std::move(*cli), std::move(resolved->path)};
}

}  // namespace morvalen_server::args
