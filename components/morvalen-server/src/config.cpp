// The daemon's configuration file and the layering of settings.

#include "morvalen_server/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace morvalen_server::config {

namespace {

// The position of each name matters: parse_str walks this array by index and calls the entry of
// kTableReaders at the same index, so a table added, removed or moved here needs the same change
// there. The order also decides which error is seen first: with a bad value in both [tls] and
// [server], the one in [server] is returned.
constexpr std::string_view kTables[] = {"server", "oplog", "storage", "tls"};
// The same names in ascending order, as the message lists them.
constexpr std::string_view kTablesSorted[] = {"oplog", "server", "storage", "tls"};

// Candidate file names, the current one first.
constexpr std::string_view kFileNames[] = {"morvald.toml", "morvalendb.toml"};
// The closing slash is part of the value because auto_discovery_paths joins this and a file name
// by plain concatenation.
constexpr std::string_view kSystemDir = "/etc/morvalen/";

// Keeps the range's own order, so a caller that wants a stable message sorts first. Two names a
// and b give ["a", "b"], and an empty range gives [].
template <typename Range>
std::string quoted_list(const Range& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += quoted_text(name);
  }
  out += "]";
  return out;
}

// stat follows symbolic links, so a link to a regular file counts. Directories and every stat
// failure, a missing path or a denied one alike, give false.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Rebuilds each code point from its lead and continuation bytes, only to check its range. C3 A9
// starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which is valid for two bytes; C0 80
// becomes 0, below 0x80, and is refused as overlong. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast a byte of 0x80 or more could be negative and pass
    // the ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) with no lead before it, or a byte from 0xF8 up, cannot
      // start a sequence.
      return false;
    }
    // A sequence cut off by the end of the text; this must come before the loop, which reads s[i +
    // k] without a bounds check.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

// Supplies the word for parse_str's "must be a table, not ..." message; the three date and time
// kinds share one word.
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "none";
}

// Reads one table's values; every conversion names the label, table and key.
class TableReader {
 public:
  // Both arguments are kept as views, so the label's characters must outlive the reader. The read_
  // functions meet this by making the reader a local of the call that received the label.
  TableReader(std::string_view label, std::string_view table) : label_(label), table_(table) {}

  // The key is text from the file and may hold quotes or control characters, hence quoted_text;
  // fail prints its key bare because it is called only for keys already matched by name.
  std::string unknown_key(std::string_view key) const {
    return fmt::format("{}: unknown key [{}].{}", label_, table_, quoted_text(key));
  }

  std::expected<std::string, std::string> as_string(const toml::node& v,
                                                    std::string_view key) const {
    // Nothing is coerced: host = 5 is an error, not the text "5".
    if (const auto* s = v.as_string()) return s->get();
    return std::unexpected(fail(key, "must be a string"));
  }

  std::expected<bool, std::string> as_bool(const toml::node& v, std::string_view key) const {
    if (const auto* b = v.as_boolean()) return b->get();
    return std::unexpected(fail(key, "must be a boolean"));
  }

  std::expected<double, std::string> as_f64(const toml::node& v, std::string_view key) const {
    // A whole number is welcome where a fraction is allowed, so retention_seconds = 60 reads as
    // 60.0. TOML's inf and nan are floats and pass the next line; refusing them is left to the
    // caller's own check.
    if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
    if (const auto* f = v.as_floating_point()) return f->get();
    return std::unexpected(fail(key, "must be a number"));
  }

  std::expected<uint16_t, std::string> as_u16(const toml::node& v, std::string_view key) const {
    auto i = integer(v, key);
    if (!i) return std::unexpected(i.error());
    // Tested on the 64-bit value before narrowing, since the cast would turn 65536 into 0. Zero
    // itself is accepted.
    if (*i < 0 || *i > 65535)
      return std::unexpected(fail(key, "out of range for a port (0..=65535)"));
    return static_cast<uint16_t>(*i);
  }

  std::expected<uint32_t, std::string> as_u32(const toml::node& v, std::string_view key) const {
    auto i = integer(v, key);
    if (!i) return std::unexpected(i.error());
    // As for ports, the test precedes the cast, which would turn 4294967296 into 0.
    if (*i < 0 || *i > 4294967295LL)
      return std::unexpected(fail(key, "out of range (0..=4294967295)"));
    return static_cast<uint32_t>(*i);
  }

  std::expected<uint64_t, std::string> as_u64(const toml::node& v, std::string_view key) const {
    auto i = integer(v, key);
    if (!i) return std::unexpected(i.error());
    // Only the lower bound needs a test: the value arrives as int64_t, so it always fits once it
    // is not negative. Unchecked, -1 would become 18446744073709551615.
    if (*i < 0) return std::unexpected(fail(key, "must be a non-negative integer"));
    return static_cast<uint64_t>(*i);
  }

  std::expected<uint64_t, std::string> as_usize(const toml::node& v, std::string_view key) const {
    return as_u64(v, key);
  }

  std::string fail(std::string_view key, std::string_view what) const {
    return fmt::format("{}: [{}].{} {}", label_, table_, key, what);
  }

 private:
  // Shared by the integer getters, which add their own ranges. A float is refused even when whole,
  // so 5.0 is not 5.
  std::expected<int64_t, std::string> integer(const toml::node& v, std::string_view key) const {
    if (const auto* i = v.as_integer()) return i->get();
    return std::unexpected(fail(key, "must be an integer"));
  }

  std::string_view label_;
  std::string_view table_;
};

// Visits a table's keys in ascending byte order, so the first bad key or
// value reported does not depend on how the file is laid out.
template <typename Fn>
std::optional<std::string> for_each_key(const toml::table& t, Fn&& fn) {
  std::vector<std::pair<std::string_view, const toml::node*>> items;
  // The pairs hold views and pointers into t, so sorting copies no nodes, and they are valid only
  // while t lives.
  for (auto&& [k, v] : t) items.emplace_back(k.str(), &v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, node] : items) {
    // An empty result from fn means go on; the first message ends the walk, and later keys are not
    // visited.
    if (auto err = fn(key, *node)) return err;
  }
  return std::nullopt;
}

// Stores a converted value into its field, or passes the message on.
template <typename T, typename U>
std::optional<std::string> store(std::optional<T>& field, std::expected<U, std::string> value) {
  // On failure the field is left as it was and may be empty, so callers must test the result
  // before they dereference the field.
  if (!value) return std::move(value.error());
  field = std::move(*value);
  return std::nullopt;
}

std::optional<std::string> check_size(const TableReader& r, std::string_view key,
                                      std::optional<std::string>& field) {
  // Runs after store, so a refused text is already in the field. That does no harm: the message
  // makes parse_str drop the whole ConfigOverrides.
  if (field && !is_size_text(*field)) {
    return r.fail(key, fmt::format("must be {}; got {}", kSizeRule, quoted_text(*field)));
  }
  return std::nullopt;
}

// The table readers share one pattern: match the key, convert and store the value, then check its
// range if it has one. A key that matches nothing is an error, so a misspelt setting stops the
// load instead of being ignored.
std::optional<std::string> read_server(const toml::table& t, std::string_view label,
                                       ConfigOverrides& out) {
  TableReader r(label, "server");
  return for_each_key(t, [&](std::string_view key, const toml::node& v) {
    std::optional<std::string> err;
    if (key == "host") {
      err = store(out.host, r.as_string(v, key));
    } else if (key == "port") {
      err = store(out.port, r.as_u16(v, key));
    } else if (key == "auth") {
      err = store(out.auth, r.as_bool(v, key));
    } else if (key == "log_level") {
      err = store(out.log_level, r.as_string(v, key));
      // The !err test comes first because log_level may be empty after a failed conversion. The
      // name must match an entry of kLogLevels exactly.
      if (!err && std::find(std::begin(kLogLevels), std::end(kLogLevels), *out.log_level) ==
                      std::end(kLogLevels)) {
        err = fmt::format("{}: invalid log_level {} (valid: {})", label,
                          quoted_text(*out.log_level), quoted_list(kLogLevels));
      }
    } else if (key == "storage_path") {
      err = store(out.storage_path, r.as_string(v, key));
    } else if (key == "standalone") {
      err = store(out.standalone, r.as_bool(v, key));
    } else {
      err = r.unknown_key(key);
    }
    return err;
  });
}

// The two durations have different rules: the heartbeat is capped at kMaxIntervalSeconds, while
// retention has no upper limit. Any non-negative max_entries is stored, zero included.
std::optional<std::string> read_oplog(const toml::table& t, std::string_view label,
                                      ConfigOverrides& out) {
  TableReader r(label, "oplog");
  return for_each_key(t, [&](std::string_view key, const toml::node& v) {
    std::optional<std::string> err;
    if (key == "noop_heartbeat_seconds") {
      err = store(out.noop_heartbeat_seconds, r.as_f64(v, key));
      if (!err && !is_valid_heartbeat(*out.noop_heartbeat_seconds)) {
        err = r.fail(
            key, fmt::format("must be {}, got {}", kHeartbeatRule, *out.noop_heartbeat_seconds));
      }
    } else if (key == "retention_seconds") {
      err = store(out.retention_seconds, r.as_f64(v, key));
      if (!err && !is_valid_retention(*out.retention_seconds)) {
        err =
            r.fail(key, fmt::format("must be {}, got {}", kRetentionRule, *out.retention_seconds));
      }
    } else if (key == "max_entries") {
      err = store(out.max_entries, r.as_usize(v, key));
    } else {
      err = r.unknown_key(key);
    }
    return err;
  });
}

// The two sizes are checked for form but stay text; no byte count is computed here. The unsigned
// settings accept zero.
std::optional<std::string> read_storage(const toml::table& t, std::string_view label,
                                        ConfigOverrides& out) {
  TableReader r(label, "storage");
  return for_each_key(t, [&](std::string_view key, const toml::node& v) {
    std::optional<std::string> err;
    if (key == "cache_size") {
      err = store(out.cache_size, r.as_string(v, key));
      if (!err) err = check_size(r, key, out.cache_size);
    } else if (key == "log_file_max") {
      err = store(out.log_file_max, r.as_string(v, key));
      if (!err) err = check_size(r, key, out.log_file_max);
    } else if (key == "session_max") {
      err = store(out.session_max, r.as_u32(v, key));
    } else if (key == "write_tickets") {
      err = store(out.write_tickets, r.as_u64(v, key));
    } else if (key == "sync_on_commit") {
      err = store(out.sync_on_commit, r.as_bool(v, key));
    } else if (key == "oplog_async") {
      err = store(out.oplog_async, r.as_bool(v, key));
    } else if (key == "oplog_nonlogged") {
      err = store(out.oplog_nonlogged, r.as_bool(v, key));
    } else if (key == "data_nonlogged") {
      err = store(out.data_nonlogged, r.as_bool(v, key));
    } else if (key == "checkpoint_seconds") {
      err = store(out.checkpoint_seconds, r.as_u64(v, key));
    } else if (key == "ttl_sweep_seconds") {
      err = store(out.ttl_sweep_seconds, r.as_f64(v, key));
      if (!err && !is_valid_ttl_sweep(*out.ttl_sweep_seconds)) {
        err = r.fail(key,
                     fmt::format("must be at most {:.0f} seconds (0 or less turns the sweep off), "
                                 "got {}",
                                 kMaxIntervalSeconds, *out.ttl_sweep_seconds));
      }
    } else {
      err = r.unknown_key(key);
    }
    return err;
  });
}

// Records the paths as written and opens none of the files, so a wrong path is not noticed at this
// stage.
std::optional<std::string> read_tls(const toml::table& t, std::string_view label,
                                    ConfigOverrides& out) {
  TableReader r(label, "tls");
  return for_each_key(t, [&](std::string_view key, const toml::node& v) {
    std::optional<std::string> err;
    if (key == "cert_file") {
      err = store(out.cert_file, r.as_string(v, key));
    } else if (key == "key_file") {
      err = store(out.key_file, r.as_string(v, key));
    } else if (key == "ca_file") {
      err = store(out.ca_file, r.as_string(v, key));
    } else if (key == "require_client_cert") {
      err = store(out.require_client_cert, r.as_bool(v, key));
    } else {
      err = r.unknown_key(key);
    }
    return err;
  });
}

using TableFn = std::optional<std::string> (*)(const toml::table&, std::string_view,
                                               ConfigOverrides&);
// Entry i reads the table named kTables[i]. Were the two out of step, a table's keys would go to
// another reader and be reported as unknown under that reader's table name.
constexpr TableFn kTableReaders[] = {read_server, read_oplog, read_storage, read_tls};

// Two overloads, for a plain target and for one that is itself optional. T is deduced from both
// arguments and must agree, so just one overload fits each call, and a field whose type differs
// between the two structs does not compile. An empty source never clears the target.
template <typename T>
void set_if(const std::optional<T>& from, T& to) {
  if (from) to = *from;
}
template <typename T>
void set_if(const std::optional<T>& from, std::optional<T>& to) {
  if (from) to = *from;
}

}  // namespace

// Overwrites only what is set here, so when several overrides are applied in turn the last one
// wins. A setting added to ConfigOverrides needs a line here too, or its value is silently
// dropped.
void ConfigOverrides::apply_to(ResolvedConfig& c) const {
  set_if(host, c.host);
  set_if(port, c.port);
  set_if(auth, c.auth);
  set_if(log_level, c.log_level);
  set_if(storage_path, c.storage_path);
  set_if(standalone, c.standalone);
  set_if(noop_heartbeat_seconds, c.noop_heartbeat_seconds);
  set_if(retention_seconds, c.retention_seconds);
  set_if(max_entries, c.max_entries);
  set_if(cache_size, c.cache_size);
  set_if(log_file_max, c.log_file_max);
  set_if(session_max, c.session_max);
  set_if(write_tickets, c.write_tickets);
  set_if(sync_on_commit, c.sync_on_commit);
  set_if(oplog_async, c.oplog_async);
  set_if(oplog_nonlogged, c.oplog_nonlogged);
  set_if(data_nonlogged, c.data_nonlogged);
  set_if(checkpoint_seconds, c.checkpoint_seconds);
  set_if(ttl_sweep_seconds, c.ttl_sweep_seconds);
  set_if(cert_file, c.cert_file);
  set_if(key_file, c.key_file);
  set_if(ca_file, c.ca_file);
  set_if(require_client_cert, c.require_client_cert);
  // No table reader fills this field, so a configuration file cannot set it; it takes effect only
  // from overrides built another way, such as the cli argument of resolve.
  set_if(oplog_archive_dir, c.oplog_archive_dir);
}

// getenv returns null for an unset variable, which leaves the field empty; a variable set to "" is
// kept as an empty string. The values are copied, so later changes to the environment do not reach
// them.
DiscoveryEnv DiscoveryEnv::from_process() {
  DiscoveryEnv env;
  if (const char* h = std::getenv("HOME")) env.home = h;
  if (const char* u = std::getenv("USERPROFILE")) env.userprofile = u;
  return env;
}

// Order is precedence: the working directory, then the home directory, then the system one, with
// both file names tried in each. A home of /home/u gives six paths, the third being
// /home/u/.morvalen/morvald.toml; with no home set there are four. USERPROFILE counts only when
// HOME is unset.
std::vector<std::string> auto_discovery_paths(const DiscoveryEnv& env) {
  std::vector<std::string> out;
  for (auto name : kFileNames) out.emplace_back(name);
  // An empty HOME still counts as set; it makes these candidates relative.
  const std::optional<std::string>& home = env.home ? env.home : env.userprofile;
  if (home) {
    for (auto name : kFileNames) {
      out.push_back((std::filesystem::path(*home) / ".morvalen" / name).string());
    }
  }
  for (auto name : kFileNames) out.push_back(fmt::format("{}{}", kSystemDir, name));
  return out;
}

std::vector<std::string> auto_discovery_paths() {
  return auto_discovery_paths(DiscoveryEnv::from_process());
}

// Picks the first regular file without opening it. If that file turns out unreadable or malformed,
// resolve fails; it does not fall back to a later candidate.
std::optional<std::string> discover_config_path(std::span<const std::string> candidates) {
  for (const auto& c : candidates) {
    if (is_regular_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> discover_config_path() {
  const auto candidates = auto_discovery_paths();
  return discover_config_path(candidates);
}

// Builds the settings in layers, lowest first: the defaults of ResolvedConfig, the file, then cli.
// With port 7000 in the file and 8000 in cli, the result is 8000. An explicit path replaces the
// search altogether. Finding no candidate is not an error: the result then has no path and rests
// on the defaults and cli.
std::expected<Resolved, std::string> resolve(const std::optional<std::string>& explicit_path,
                                             const ConfigOverrides& cli,
                                             std::span<const std::string> candidates) {
  std::optional<std::string> path;
  if (explicit_path) {
    // Tested here so that a missing explicit file gets its own message, and so that a directory is
    // never handed to parse_file.
    if (!is_regular_file(*explicit_path)) {
      return std::unexpected(fmt::format("config file not found: {}", *explicit_path));
    }
    path = explicit_path;
  } else {
    path = discover_config_path(candidates);
  }
  Resolved out;
  if (path) {
    auto file = parse_file(*path);
    if (!file) return std::unexpected(std::move(file.error()));
    file->apply_to(out.config);
  }
  // Must come after the file's values, or the file would override the command line.
  cli.apply_to(out.config);
  out.path = std::move(path);
  return out;
}

std::expected<Resolved, std::string> resolve(const std::optional<std::string>& explicit_path,
                                             const ConfigOverrides& cli) {
  const auto candidates = auto_discovery_paths();
  return resolve(explicit_path, cli, candidates);
}

// Loads the whole file into memory and hands it to parse_str with the path as label, so that
// messages from either function start with the path.
std::expected<ConfigOverrides, std::string> parse_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message may itself change errno.
    const int err = errno;
    return std::unexpected(
        fmt::format("{}: cannot read config: {}", path, std::generic_category().message(err)));
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const int err = errno;
    return std::unexpected(
        fmt::format("{}: cannot read config: {}", path, std::generic_category().message(err)));
  }
  // Checked ahead of the parser, so bad bytes are reported as a read failure and not as a TOML
  // syntax error.
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        fmt::format("{}: cannot read config: stream did not contain valid UTF-8", path));
  }
  return parse_str(text, path);
}

// Works in three stages: syntax, the top-level names, then each known table that is present. Only
// settings written in the text are set in the result, so empty text yields nothing to apply. The
// first failure returns a message alone, without the values read so far.
std::expected<ConfigOverrides, std::string> parse_str(std::string_view text,
                                                      std::string_view label) {
  toml::table root;
  try {
    root = toml::parse(text, label);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(fmt::format("{}: invalid TOML: {} (line {}, column {})", label,
                                       e.description(), where.line, where.column));
  }

  // Stray names are gathered and reported together, sorted so that the message does not depend on
  // the file's layout. A setting written outside its table, such as a bare port = 1, lands here
  // too.
  std::vector<std::string> stray;
  for (auto&& [k, v] : root) {
    if (std::find(std::begin(kTables), std::end(kTables), k.str()) == std::end(kTables)) {
      stray.emplace_back(k.str());
    }
  }
  if (!stray.empty()) {
    std::sort(stray.begin(), stray.end());
    return std::unexpected(fmt::format("{}: unknown top-level table(s): {} (valid: {})", label,
                                       quoted_list(stray), quoted_list(kTablesSorted)));
  }

  ConfigOverrides out;
  for (size_t i = 0; i < std::size(kTables); ++i) {
    const toml::node* node = root.get(kTables[i]);
    // Every table is optional; an absent one leaves its settings to the other layers.
    if (node == nullptr) continue;
    const toml::table* table = node->as_table();
    // Reached when a known name holds something else: server = 5 is refused as "integer", and
    // [[server]] as "array".
    if (table == nullptr) {
      return std::unexpected(
          fmt::format("{}: [{}] must be a table, not {}", label, kTables[i], type_name(*node)));
    }
    if (auto err = kTableReaders[i](*table, label, out)) return std::unexpected(std::move(*err));
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The continue in each case belongs to the for loop; a break would fall to the code below and
    // write the character a second time.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // Steps over the second byte, already written as an escape. Its value is the code point
      // itself: C2 85 decodes to (2 << 6) | 5 = 0x85. Without the step the raw 0x85 would follow
      // its own escape.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}


// Zero is allowed and there is no upper limit; isfinite is needed because infinity would pass the
// comparison.
bool is_valid_retention(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

// Both bounds are inclusive, so 0 and kMaxIntervalSeconds itself are accepted.
bool is_valid_heartbeat(double seconds) {
  return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxIntervalSeconds;
}

// Only the upper bound counts, since zero and negative values are meaningful here: they turn the
// sweep off. NaN also passes, as its comparison is false.
bool is_valid_ttl_sweep(double seconds) { return !(seconds > kMaxIntervalSeconds); }

}  // namespace morvalen_server::config
