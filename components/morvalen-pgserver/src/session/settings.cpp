// Operations on a session's settings map: reading the planner's DateStyle
// and TimeZone, the escape-string rewrite the settings control, parameter
// reports and the reset of the transaction settings.
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/escape_strings.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using morvalen_pgplan::DateStyle;

// Reported as given; DateStyle is reported in its canonical text.
constexpr std::string_view kReportedAsGiven[] = {"TimeZone", "client_encoding",
                                                 "standard_conforming_strings"};

// (target, the default it takes at transaction end)
constexpr std::pair<std::string_view, std::string_view> kTransactionSettings[] = {
    {"transaction_isolation", "default_transaction_isolation"},
    {"transaction_read_only", "default_transaction_read_only"},
    {"transaction_deferrable", "default_transaction_deferrable"},
};

// A tstzrange text, whose bounds are held as UTC texts, with each bound
// shown as a timestamptz is: in the zone and the DateStyle.
std::optional<std::string> range_in_zone(std::string_view text,
                                         const morvalen_pgplan::TimeZoneSetting& zone,
                                         DateStyle style) {
  auto r = morvalen_pgplan::range::parse_literal(text);
  if (!r) return std::nullopt;
  for (std::optional<std::string>* bound : {&r->lower, &r->upper}) {
    if (!*bound) continue;
    auto micros = morvalen_pgplan::timestamp_text_to_pg_micros(**bound);
    if (!micros) return std::nullopt;
    // The infinities are kept as written.
    if (*micros == std::numeric_limits<int64_t>::max() ||
        *micros == std::numeric_limits<int64_t>::min())
      continue;
    **bound = morvalen_pgplan::render_timestamptz_styled(*micros + morvalen_pgplan::kPgEpochMicros,
                                                         zone, style);
  }
  return morvalen_pgplan::range::render(*r);
}

std::optional<std::string> multirange_in_zone(std::string_view text,
                                              const morvalen_pgplan::TimeZoneSetting& zone,
                                              DateStyle style) {
  auto members = morvalen_pgplan::range::split_members(text);
  if (!members) return std::nullopt;
  std::string out = "{";
  for (size_t i = 0; i < members->size(); ++i) {
    auto shown = range_in_zone((*members)[i], zone, style);
    if (!shown) return std::nullopt;
    if (i > 0) out += ',';
    out += *shown;
  }
  return out + "}";
}

}  // namespace

std::optional<std::string> PgHandler::setting(std::string_view name) const {
  std::lock_guard lock(settings_->mu);
  auto it = settings_->map().find(std::string(name));
  if (it == settings_->map().end()) return std::nullopt;
  return it->second;
}

void PgHandler::store_setting(std::string name, std::string value) {
  std::lock_guard lock(settings_->mu);
  settings_->edit()[std::move(name)] = std::move(value);
}

morvalen_pgplan::TimeZoneSetting PgHandler::session_timezone() const {
  // Asked several times a statement: the zone is read again only after a
  // setting changed.
  {
    std::lock_guard lock(settings_->mu);
    if (zone_seen_.generation == settings_->generation()) return zone_seen_.zone;
  }
  uint64_t generation = 0;
  std::optional<std::string> text;
  {
    std::lock_guard lock(settings_->mu);
    generation = settings_->generation();
    if (auto it = settings_->map().find("TimeZone"); it != settings_->map().end())
      text = it->second;
  }
  auto zone = zone_of_text(text);
  std::lock_guard lock(settings_->mu);
  zone_seen_ = ZoneSeen{generation, zone};
  return zone;
}

morvalen_pgplan::TimeZoneSetting PgHandler::zone_of_text(const std::optional<std::string>& text) {
  if (!text) return morvalen_pgplan::TimeZoneSetting::utc();
  // A statement asks for the zone several times, and a text always reads
  // as the same zone: the thread keeps the last one it read.
  struct LastZone {
    std::string text;
    morvalen_pgplan::TimeZoneSetting zone = morvalen_pgplan::TimeZoneSetting::utc();
  };
  thread_local std::optional<LastZone> last;
  if (last && last->text == *text) return last->zone;
  auto zone = morvalen_pgplan::TimeZoneSetting::parse(*text).value_or(
      morvalen_pgplan::TimeZoneSetting::utc());
  last = LastZone{*text, zone};
  return zone;
}

const SharedSettings::Derived& SharedSettings::derived() {
  if (derived_at_ != generation_) {
    auto encoding = map_.find("client_encoding");
    derived_.client_encoding =
        encoding::kind_of(encoding == map_.end() ? std::string_view() : encoding->second);
    auto style = map_.find("DateStyle");
    derived_.datestyle = style == map_.end() ? DateStyle{} : DateStyle::parse(style->second);
    auto standard = map_.find("standard_conforming_strings");
    derived_.standard_conforming_strings = standard == map_.end() || standard->second != "off";
    auto warn = map_.find("escape_string_warning");
    derived_.escape_string_warning = warn == map_.end() || warn->second != "off";
    // Outside a block the next transaction takes the default's level.
    auto per_statement = [this](const char* name) {
      auto it = map_.find(name);
      return it == map_.end() || it->second == "read committed" ||
             it->second == "read uncommitted";
    };
    derived_.statement_snapshots =
        per_statement("transaction_isolation") && per_statement("default_transaction_isolation");
    derived_at_ = generation_;
  }
  return derived_;
}

DateStyle PgHandler::session_datestyle(SharedSettings& settings) {
  std::lock_guard lock(settings.mu);
  return settings.derived().datestyle;
}

std::string session_zone_text(const morvalen_core::BsonValue& value, std::string_view type_name,
                              const morvalen_pgplan::TimeZoneSetting& zone, DateStyle style) {
  if (type_name == "timestamptz") {
    if (value.is_string())
      return morvalen_pgplan::render_timestamp_styled(value.as_string(), style);
    if (auto text = morvalen_pgplan::timestamptz_value_text_styled(value, zone, style))
      return *text;
  } else if ((type_name == "tstzrange" || type_name == "tstzmultirange") && value.is_string()) {
    auto text = type_name == "tstzrange" ? range_in_zone(value.as_string(), zone, style)
                                         : multirange_in_zone(value.as_string(), zone, style);
    return text ? std::move(*text) : value.as_string();
  }
  auto text = morvalen_pgplan::cast_value(value, "text");
  if (text && text->is_string()) return std::move(text->as_string());
  return {};
}

halvern::Result<std::string> PgHandler::apply_string_syntax(std::string_view sql) {
  bool standard = true, warn = true;
  {
    std::lock_guard lock(settings_->mu);
    const auto& derived = settings_->derived();
    standard = derived.standard_conforming_strings;
    warn = derived.escape_string_warning;
  }
  if (standard) return std::string(sql);
  auto rewritten = morvalen_pgplan::escape_strings::rewrite(sql, warn);
  // Warnings found before a failure are dropped with the text.
  if (!rewritten.text) return std::unexpected(err(rewritten.text.error()));
  queue_escape_warnings(std::move(rewritten.warnings));
  return std::move(*rewritten.text);
}

void PgHandler::queue_escape_warnings(
    std::vector<morvalen_pgplan::escape_strings::EscapeWarning> warnings) {
  std::lock_guard lock(notices_mu_);
  for (auto& w : warnings) {
    halvern::error::ErrorInfo info("WARNING", "22P06", std::move(w.message));
    if (!w.hint.empty()) info.hint = std::move(w.hint);
    info.position = std::to_string(w.position);
    notices_.push_back(std::move(info));
  }
}

void PgHandler::note_reportable_guc(std::string_view name, std::string_view value) {
  std::string reported;
  if (name == "DateStyle") {
    reported = datestyle_text(DateStyle::parse(value));
  } else {
    bool reportable = false;
    for (auto n : kReportedAsGiven) reportable = reportable || n == name;
    if (!reportable) return;
    reported = std::string(value);
  }
  std::lock_guard lock(params_mu_);
  pending_params_.emplace_back(std::string(name), std::move(reported));
}

void PgHandler::reset_transaction_gucs() {
  // Every statement outside a block ends a transaction, so this runs for
  // each: the names are made once, and a value already in place (the
  // usual case) is left as it is instead of copied again.
  static const auto* const names = [] {
    auto* made = new std::vector<std::pair<std::string, std::string>>();
    for (auto [target, source] : kTransactionSettings) made->emplace_back(target, source);
    return made;
  }();
  std::lock_guard lock(settings_->mu);
  // Unchanged settings since they last matched need no look.
  if (transaction_gucs_reset_at_ == settings_->generation()) return;
  const auto& map = settings_->map();
  for (const auto& [target, source] : *names) {
    auto from = map.find(source);
    const std::string_view value =
        from == map.end() ? std::string_view() : std::string_view(from->second);
    if (auto to = map.find(target); to == map.end() || to->second != value)
      settings_->edit()[target] = std::string(value);
  }
  transaction_gucs_reset_at_ = settings_->generation();
}

}  // namespace morvalen_pgserver
