// morvald: resolves its settings, opens the store, serves the document
// protocol until SIGINT, SIGTERM or SIGHUP, then stops the server and
// closes the store in order.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef MORVALEN_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "morvalen_commands/cursors.h"
#include "morvalen_commands/transactions.h"
#include "morvalen_server/args.h"
#include "morvalen_server/config.h"
#include "morvalen_server/server.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/pitr_archive.h"
#include "morvalen_storage/pruner.h"
#include "morvalen_storage/replay.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage_adapter/adapter.h"
#include "morvalen_wt/connection.h"

namespace morvald {

namespace {

using morvalen_server::args::CliArgs;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kTransactionSweep = std::chrono::milliseconds(1000);
constexpr std::string_view kTarget = "morvald";

// ---- Logging -------------------------------------------------------------
// Lines on standard error: "[time LEVEL target] message". The default level
// comes from the settings; MORVALEN_LOG adds per-target levels
// ("target=level,..."), and MORVALEN_LOG_COLOR chooses colour (always,
// never, or automatic: only on a terminal).

enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };

struct Logger {
  Level default_level = Level::kInfo;
  std::map<std::string, Level, std::less<>> targets;
  bool colour = false;
  std::mutex mu;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

void set_up_logging(const std::string& log_level) {
  Logger& log = logger();
  log.default_level = log_level == "DEBUG"     ? Level::kDebug
                      : log_level == "WARNING" ? Level::kWarn
                      : log_level == "ERROR"   ? Level::kError
                                               : Level::kInfo;
  // Per-target directives; a bare level would be a default level, which the
  // command line's level replaces, so it is ignored.
  if (const char* env = std::getenv("MORVALEN_LOG")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (auto level = parse_level(item.substr(eq + 1))) {
        log.targets[std::string(item.substr(0, eq))] = *level;
      }
    }
  }
  const char* colour = std::getenv("MORVALEN_LOG_COLOR");
  const std::string_view choice = colour ? colour : "";
  log.colour = choice == "always" ? true : choice == "never" ? false : ::isatty(STDERR_FILENO) == 1;
}

bool log_enabled(Level level, std::string_view target = kTarget) {
  Logger& log = logger();
  auto it = log.targets.find(target);
  const Level limit = it == log.targets.end() ? log.default_level : it->second;
  return static_cast<int>(level) <= static_cast<int>(limit);
}

void log_line(Level level, std::string_view message, std::string_view target = kTarget) {
  if (!log_enabled(level, target)) return;
  static constexpr std::string_view kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"", "31", "33", "32", "34", "35"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const auto index = static_cast<size_t>(level);
  std::string name = fmt::format("{:<5}", kNames[index]);
  if (logger().colour) name = fmt::format("\x1b[{}m{}\x1b[0m", kColours[index], name);
  std::string body;
  for (char c : message) {
    body.push_back(c);
    if (c == '\n') body += "    ";
  }
  std::lock_guard lock(logger().mu);
  std::fprintf(stderr, "[%s %s %.*s] %s\n", stamp, name.c_str(), static_cast<int>(target.size()),
               target.data(), body.c_str());
}

// ---- Start-up helpers ----------------------------------------------------

// Creates the directory and any missing parents, owner-only: the data files
// are nobody else's business.
std::expected<void, std::string> create_storage_dir(const std::string& path) {
  std::string prefix;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    prefix = path.substr(0, end);
    at = end + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(ENOTDIR));
  return {};
}

// The exit status after an engine panic (EX_SOFTWARE): a supervisor sees a
// failure and restarts the server, and recovery runs at that start.
constexpr int kEnginePanicStatus = 70;

// Runs on the thread that met the failure, while the engine is unusable:
// one line written directly, then an immediate exit, since nothing can be
// closed cleanly any more.
void on_engine_panic(std::string_view) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string line = fmt::format(
      "[{} ERROR {}] the storage engine panicked; exiting with status {} so that a restart runs "
      "recovery\n",
      stamp, kTarget, kEnginePanicStatus);
  (void)::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kEnginePanicStatus);
}

int64_t truncate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t wall_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Runs `job` every `period` (first one period after the start, then one
// period after the previous run ended) until `stop` is set.
std::thread spawn_interval(std::shared_ptr<std::atomic<bool>> stop,
                           std::chrono::milliseconds period, std::function<void()> job) {
  return std::thread([stop = std::move(stop), period, job = std::move(job)] {
    auto deadline = Clock::now() + period;
    while (!stop->load()) {
      if (Clock::now() >= deadline) {
        job();
        deadline = Clock::now() + period;
      }
      std::this_thread::sleep_for(kTick);
    }
  });
}

std::expected<void, std::string> run(CliArgs args, const sigset_t& signals) {
  if (auto made = create_storage_dir(args.storage_path); !made) {
    return std::unexpected(
        fmt::format("failed to create storage dir {}: {}", args.storage_path, made.error()));
  }
  auto config = morvalen_storage::wt_config(args.cache_size, args.session_max, args.sync_on_commit,
                                            args.log_file_max);
  if (!config) {
    return std::unexpected(
        fmt::format("failed to open storage at {}: {}", args.storage_path, config.error().debug()));
  }
  morvalen_storage::StorageOptions options;
  options.checkpoint_seconds = args.checkpoint_seconds;
  options.write_tickets = args.write_tickets;
  options.config = *config;
  options.oplog_async = args.oplog_async;
  options.oplog_nonlogged = args.oplog_nonlogged;
  options.data_nonlogged = args.data_nonlogged;
  auto opened = morvalen_storage::Storage::open_with_options(args.storage_path, options);
  if (!opened) {
    return std::unexpected(
        fmt::format("failed to open storage at {}: {}", args.storage_path, opened.error().debug()));
  }
  std::shared_ptr<morvalen_storage::Storage> store = std::move(*opened);
  if (args.oplog_async && store->async_oplog() == nullptr) {
    log_line(Level::kWarn,
             "--oplog-async is ignored: the data tables are not logged (--data-nonlogged) and "
             "recover only from the oplog, so each write's oplog entry is written in its commit");
  }
  if (std::getenv("MORVALEN_DISABLE_OPLOG") != nullptr) store->set_oplog_enabled(false);
  store->prune_ctx().retention_secs.store(truncate_to_i64(args.retention_seconds));
  store->prune_ctx().max_entries.store(static_cast<int64_t>(
      std::min<uint64_t>(args.max_entries, std::numeric_limits<int64_t>::max())));
  if (args.oplog_archive_dir) store->set_oplog_archive_dir(args.oplog_archive_dir);

  // The commands reach the store only through one adapter, shared by every
  // connection.
  auto adapter = std::make_shared<morvalen_storage_adapter::StorageAdapter>(store);
  auto cursors = std::make_shared<morvalen_commands::cursors::CursorRegistry>();
  const std::string address = fmt::format("{}:{}", args.host, args.port);
  auto bound = morvalen_server::bind(address, args.server_config(), adapter, cursors);
  if (!bound)
    return std::unexpected(fmt::format("failed to bind {}: {}", address, bound.error().message));
  std::optional<morvalen_server::RunningServer> server(std::move(*bound));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> intervals;
  if (args.noop_heartbeat_seconds > 0) {
    const auto period = std::chrono::milliseconds(
        static_cast<int64_t>(std::llround(args.noop_heartbeat_seconds * 1000.0)));
    intervals.push_back(spawn_interval(stop, period, [store] {
      if (auto r = store->emit_noop_heartbeat(); !r) {
        log_line(Level::kWarn, "noop heartbeat failed: " + r.error().debug());
      }
      if (store->async_oplog() != nullptr) (void)store->flush_oplog();
      if (auto r = morvalen_storage::prune_oplog_sweep(store->prune_ctx(), wall_secs()); !r) {
        log_line(Level::kWarn, "oplog prune failed: " + r.error().debug());
      }
    }));
  }
  // A period that is 0, negative or NaN starts no sweep.
  if (args.ttl_sweep_seconds > 0) {
    const auto period = std::chrono::milliseconds(
        static_cast<int64_t>(std::llround(args.ttl_sweep_seconds * 1000.0)));
    intervals.push_back(spawn_interval(stop, period, [store] {
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      if (auto r = store->prune_ttl_all_collections(now < 0 ? 0 : now); !r) {
        log_line(Level::kWarn, "TTL sweep failed: " + r.error().debug());
      }
    }));
  }

  // Abandoned transactions expire even when no other transaction request
  // comes to expire them, so that their writes stop blocking others.
  intervals.push_back(spawn_interval(
      stop, kTransactionSweep,
      [transactions = server->shared().transactions] { transactions->expire_idle(); }));

  std::fputs(fmt::format("morvald listening on {}\n", server->local_addr().to_string()).c_str(),
             stdout);
  std::fflush(stdout);

  // The signals were blocked in every thread before any was started; this
  // thread takes them one at a time. All three mean orderly shutdown.
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  log_line(Level::kInfo, fmt::format("received signal {}, shutting down", received));

  stop->store(true);
  for (std::thread& t : intervals) t.join();
  server->stop();
  // Connections that outlived the drain (a client still sending) are cut,
  // so that the store is not left open behind a reported success.
  auto& live = *server->shared().live_connections;
  if (live.load() != 0 && server->shared().killer->kill_all() > 0) server->stop();
  if (live.load() != 0) {
    return std::unexpected(
        fmt::format("{} connection(s) still busy after shutdown; the store was not closed cleanly",
                    live.load()));
  }
  server.reset();
  adapter.reset();
  store.reset();  // the last reference: the store closes here
  return {};
}

// ---- Restore subcommand ----------------------------------------------------
// `morvald restore ...` rebuilds a fresh data directory from an archive
// directory or from a stopped server's oplog; it never starts a server.

namespace {

constexpr std::string_view kRestoreUsage =
    "Usage: morvald restore --source PATH --target-dir PATH [--to-timestamp SECS[,ORD]]\n"
    "\n"
    "Point-in-time recovery: rebuild a fresh data directory as the database was at a\n"
    "target time by replaying a stopped server's oplog forward. The source must be a\n"
    "stopped server's data directory or an extracted backup (a live data directory\n"
    "can't be opened \xE2\x80\x94 WiredTiger holds a single-writer lock). Start a new server on\n"
    "--target-dir afterwards.\n"
    "\n"
    "  --source PATH         Stopped server's data dir (or extracted backup archive).\n"
    "  --target-dir PATH     Fresh directory to rebuild into.\n"
    "  --to-timestamp S[,O]  Recover to this cluster timestamp (seconds, optional\n"
    "                        ordinal). Omit to replay the whole oplog ('latest').\n"
    "  --preserve-oplog      Carry the replayed oplog onto the restored directory so a\n"
    "                        change stream there can resume from before the restore\n"
    "                        point. Default: a fresh oplog timeline.\n"
    "  --help                Show this help.\n";

// Length of the Unicode white-space character that starts `s`, 0 if none.
size_t space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                               "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                               "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  // U+2000 to U+200A.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = space_len(s)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      if (space_len(s.substr(s.size() - w)) == w) {
        s.remove_suffix(w);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// An optional "+" and decimal digits, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// SECS[,ORD]; the ordinal defaults to 0.
std::optional<morvalen_storage::replay::TsBound> parse_target_time(std::string_view value) {
  std::string_view secs = value;
  std::string_view ord = "0";
  if (const size_t comma = value.find(','); comma != std::string_view::npos) {
    secs = value.substr(0, comma);
    ord = value.substr(comma + 1);
  }
  auto s = parse_u32(trim_unicode(secs));
  auto o = parse_u32(trim_unicode(ord));
  if (!s || !o) return std::nullopt;
  return morvalen_storage::replay::TsBound{*s, *o};
}

// A restore builds a store from nothing; over an existing one it would mix
// the two (ids already there, documents deleted in the source coming back).
// Nothing but a new or empty directory is taken, and that is checked before
// either store is opened.
std::optional<std::string> used_target_reason(const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fmt::format("target directory {}: {}", target, ec.message());
  }
  if (!fs::exists(st)) return std::nullopt;
  if (!fs::is_directory(fs::status(target, ec))) {
    return fmt::format("target {} exists and is not a directory", target);
  }
  const bool empty = fs::is_empty(target, ec);
  if (ec) return fmt::format("target directory {}: {}", target, ec.message());
  if (!empty) {
    return fmt::format(
        "target directory {} is not empty: restore rebuilds into a new or empty directory", target);
  }
  return std::nullopt;
}

int restore_error(std::string_view text) {
  std::fprintf(stderr, "morvald restore: %.*s\n", static_cast<int>(text.size()), text.data());
  return 2;
}

}  // namespace

int restore_main(const std::vector<std::string>& args) {
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<morvalen_storage::replay::TsBound> when;
  bool preserve = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    if (name == "-h" || name == "--help") {
      std::fwrite(kRestoreUsage.data(), 1, kRestoreUsage.size(), stdout);
      return 0;
    }
    if (name == "--preserve-oplog") {
      // A value on a switch is refused, so that "--preserve-oplog=no"
      // cannot turn preservation on.
      if (inline_value) return restore_error(name + " does not take a value");
      preserve = true;
      continue;
    }
    if (name != "--source" && name != "--target-dir" && name != "--to-timestamp") {
      return restore_error("unknown restore option: " + name);
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return restore_error(name + " requires a value");
    }
    if (name == "--source") {
      source = std::move(value);
    } else if (name == "--target-dir") {
      target = std::move(value);
    } else {
      when = parse_target_time(value);
      if (!when) return restore_error("--to-timestamp must be SECS[,ORD]");
    }
  }
  if (!source) return restore_error("--source is required");
  if (!target) return restore_error("--target-dir is required");
  if (auto reason = used_target_reason(*target)) return restore_error(*reason);

  auto done =
      morvalen_storage::pitr_archive::is_archive_dir(*source)
          ? morvalen_storage::pitr_archive::restore_from_archive_dir(*source, *target, when,
                                                                     false, 0, preserve)
          : morvalen_storage::replay::restore_to_timestamp(*source, *target, when, false, 0,
                                                           preserve);
  if (!done) return restore_error(done.error().debug());
  std::printf(
      "Restored %llu operations (through oplog seq %lld) into %s.\n"
      "Start a server on it: morvald --storage-path %s\n",
      static_cast<unsigned long long>(done->applied), static_cast<long long>(done->last_seq),
      target->c_str(), target->c_str());
  return 0;
}

int main_with(std::vector<std::string> argv) {
  // Whatever the server creates (data files, logs, archives) is its owner's
  // alone, also inside a directory that already existed.
  ::umask(077);
  if (!argv.empty() && argv[0] == "restore") {
    return restore_main(std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  const std::vector<std::string> candidates = morvalen_server::config::auto_discovery_paths();
  auto outcome = morvalen_server::args::load_settings(argv, candidates);
  if (auto* exit = std::get_if<morvalen_server::args::StartupExit>(&outcome)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto& settings = std::get<morvalen_server::args::StartupSettings>(outcome);
  set_up_logging(settings.args.log_level);
  if (settings.config_path && log_enabled(Level::kInfo)) {
    log_line(Level::kInfo, "loaded config from " + *settings.config_path);
  }

  // Blocked before the store and the server start their threads, so that
  // every thread inherits the mask and only sigwait sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    std::fprintf(stderr, "morvald: failed to install signal handler: %s\n", std::strerror(rc));
    return 1;
  }
  morvalen_wt::set_panic_handler(on_engine_panic);
  auto ran = run(std::move(settings.args), signals);
  if (!ran) {
    std::fprintf(stderr, "morvald: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace morvald

int main(int argc, char** argv) {
#ifdef MORVALEN_WITH_MIMALLOC
  // Memory freed by one of the engine's large passes (an index build, a
  // page split) goes back to the system a second later rather than after
  // the allocator's 25 ms: the next pass takes it again without a page
  // fault for every page, which costs an index build about a third of its
  // time. The operator's own setting wins.
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) {
    mi_option_set(mi_option_decommit_delay, 1000);
  }
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return morvald::main_with(std::move(args));
}
