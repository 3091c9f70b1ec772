// Time zones: POSIX TZ rules, the TZif reader, local-time resolution and the
// process-wide cache of zones named by the database's own list.
#include "morvalen_core/timezone.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "morvalen_core/calendar.h"

namespace morvalen_core::timezone {

namespace cal = calendar;

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
constexpr std::string_view kZoneList = "/usr/share/zoneinfo/tzdata.zi";

// Instants are clamped to this many seconds either side of the epoch before
// rules are applied, so the calendar arithmetic stays exact (about ±1.1
// million years, far beyond any stored date).
constexpr int64_t kRuleLimit = int64_t{1} << 45;

int64_t clamp_instant(int64_t s) { return std::clamp(s, -kRuleLimit, kRuleLimit); }

// --- POSIX TZ text ---------------------------------------------------------

struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool done() const { return pos >= text.size(); }
  char peek() const { return done() ? '\0' : text[pos]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  std::optional<int> number(int max_digits) {
    int value = 0;
    int n = 0;
    while (n < max_digits && peek() >= '0' && peek() <= '9') {
      value = value * 10 + (text[pos++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return value;
  }
};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A zone abbreviation: three or more letters, or <...> holding letters,
// digits, '+' and '-'.
std::optional<std::string_view> parse_name(Cursor& c) {
  const size_t begin = c.pos;
  if (c.eat('<')) {
    const size_t inner = c.pos;
    while (!c.done() && c.peek() != '>') {
      const char ch = c.peek();
      if (!is_alpha(ch) && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-') {
        return std::nullopt;
      }
      ++c.pos;
    }
    const size_t len = c.pos - inner;
    if (!c.eat('>') || len < 3) return std::nullopt;
    return c.text.substr(inner, len);
  }
  while (is_alpha(c.peek())) ++c.pos;
  if (c.pos - begin < 3) return std::nullopt;
  return c.text.substr(begin, c.pos - begin);
}

// [+|-]hh[:mm[:ss]] as signed seconds; hours up to `max_hours`.
std::optional<int32_t> parse_hms(Cursor& c, int max_hours) {
  int sign = 1;
  if (c.eat('-')) {
    sign = -1;
  } else {
    c.eat('+');
  }
  auto h = c.number(3);
  if (!h || *h > max_hours) return std::nullopt;
  int m = 0;
  int s = 0;
  if (c.eat(':')) {
    auto mm = c.number(2);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
    if (c.eat(':')) {
      auto ss = c.number(2);
      if (!ss || *ss > 59) return std::nullopt;
      s = *ss;
    }
  }
  return sign * (*h * 3600 + m * 60 + s);
}

std::optional<PosixRule::Date> parse_date(Cursor& c) {
  using Kind = PosixRule::Date::Kind;
  PosixRule::Date d;
  if (c.eat('J')) {
    auto n = c.number(3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.kind = Kind::kJulian;
    d.day = *n;
  } else if (c.eat('M')) {
    auto m = c.number(2);
    if (!m || *m < 1 || *m > 12 || !c.eat('.')) return std::nullopt;
    auto w = c.number(1);
    if (!w || *w < 1 || *w > 5 || !c.eat('.')) return std::nullopt;
    auto wd = c.number(1);
    if (!wd || *wd > 6) return std::nullopt;
    d.kind = Kind::kMonthWeekDay;
    d.month = *m;
    d.week = *w;
    d.day = *wd;
  } else {
    auto n = c.number(3);
    if (!n || *n > 365) return std::nullopt;
    d.kind = Kind::kZeroBased;
    d.day = *n;
  }
  if (c.eat('/')) {
    auto t = parse_hms(c, 167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

// Local seconds (on the clock in force before the change) at which a rule
// date falls in `year`.
int64_t rule_local_seconds(const PosixRule::Date& d, int64_t year) {
  using Kind = PosixRule::Date::Kind;
  int64_t days = 0;
  switch (d.kind) {
    case Kind::kJulian: {
      days = cal::days_from_civil(year, 1, 1) + d.day - 1;
      if (cal::is_leap_year(year) && d.day >= 60) ++days;
      break;
    }
    case Kind::kZeroBased:
      days = cal::days_from_civil(year, 1, 1) + d.day;
      break;
    case Kind::kMonthWeekDay: {
      const int64_t first = cal::days_from_civil(year, d.month, 1);
      const int first_wd = cal::weekday_from_days(first);
      int64_t day = first + (d.day - first_wd + 7) % 7 + int64_t{7} * (d.week - 1);
      const int64_t month_end = first + cal::days_in_month(year, d.month);
      while (day >= month_end) day -= 7;
      days = day;
      break;
    }
  }
  return days * cal::kSecondsPerDay + d.time;
}

// --- Local-time resolution, shared by rules and zones ----------------------

// A handful of offsets without touching the heap.
struct OffsetSet {
  std::array<Offset, 10> items;
  size_t size = 0;

  void add(const Offset& o) {
    for (size_t i = 0; i < size; ++i) {
      if (items[i].utc_offset == o.utc_offset) return;
    }
    if (size < items.size()) items[size++] = o;
  }
};

// `offset_at` maps UTC seconds to an Offset. The candidate offsets are those
// in force within two days either side of the local time, which covers any
// real offset (under 26 hours); a candidate is valid when reading the local
// time with it lands on an instant where it is in force.
template <typename OffsetAt>
LocalResolution resolve(int64_t local_seconds, const OffsetAt& offset_at) {
  const int64_t local = clamp_instant(local_seconds);
  OffsetSet candidates;
  for (int64_t probe : {-2 * cal::kSecondsPerDay, -cal::kSecondsPerDay, int64_t{0},
                        cal::kSecondsPerDay, 2 * cal::kSecondsPerDay}) {
    candidates.add(offset_at(local + probe));
  }
  const size_t probed = candidates.size;
  for (size_t i = 0; i < probed; ++i) {
    candidates.add(offset_at(local - candidates.items[i].utc_offset));
  }

  // Valid readings, earliest instant (largest offset) first and last.
  std::optional<Offset> earliest;
  std::optional<Offset> latest;
  int32_t lo = candidates.items[0].utc_offset;
  int32_t hi = lo;
  for (size_t i = 0; i < candidates.size; ++i) {
    const Offset& o = candidates.items[i];
    lo = std::min(lo, o.utc_offset);
    hi = std::max(hi, o.utc_offset);
    const Offset actual = offset_at(local - o.utc_offset);
    if (actual.utc_offset != o.utc_offset) continue;
    if (!earliest || actual.utc_offset > earliest->utc_offset) earliest = actual;
    if (!latest || actual.utc_offset < latest->utc_offset) latest = actual;
  }

  LocalResolution out;
  if (earliest) {
    out.kind =
        earliest->utc_offset == latest->utc_offset ? LocalKind::kUnique : LocalKind::kAmbiguous;
    out.first = *earliest;
    out.second = *latest;
    return out;
  }
  // A gap: reading the time with the largest candidate gives the earliest
  // instant, which lies before the change; the smallest, the latest.
  out.kind = LocalKind::kGap;
  out.first = offset_at(local - hi);
  out.second = offset_at(local - lo);
  return out;
}

// --- TZif ------------------------------------------------------------------

struct ByteReader {
  std::string_view data;
  size_t pos = 0;
  bool ok = true;

  bool has(size_t n) const { return ok && data.size() - pos >= n; }
  std::string_view take(size_t n) {
    if (!has(n)) {
      ok = false;
      return {};
    }
    std::string_view out = data.substr(pos, n);
    pos += n;
    return out;
  }
  uint64_t be(size_t n) {
    std::string_view b = take(n);
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::optional<Header> read_header(ByteReader& r) {
  if (r.take(4) != "TZif") return std::nullopt;
  Header h;
  h.version = r.take(1).empty() ? '\0' : r.data[r.pos - 1];
  r.take(15);
  h.isutcnt = static_cast<uint32_t>(r.be(4));
  h.isstdcnt = static_cast<uint32_t>(r.be(4));
  h.leapcnt = static_cast<uint32_t>(r.be(4));
  h.timecnt = static_cast<uint32_t>(r.be(4));
  h.typecnt = static_cast<uint32_t>(r.be(4));
  h.charcnt = static_cast<uint32_t>(r.be(4));
  if (!r.ok) return std::nullopt;
  // Real files hold a few thousand entries at most; the bounds keep a
  // corrupt count from sizing a huge allocation.
  constexpr uint32_t kMaxCount = 1u << 20;
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || h.timecnt > kMaxCount ||
      h.leapcnt > kMaxCount || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return std::nullopt;
  }
  return h;
}

size_t block_size(const Header& h, size_t time_size) {
  return size_t{h.timecnt} * time_size + h.timecnt + size_t{h.typecnt} * 6 + h.charcnt +
         size_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// --- The name list and the cache -------------------------------------------

std::vector<std::string> load_zone_names() {
  std::vector<std::string> names;
  std::istringstream in(read_file(std::string(kZoneList)));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first;
    if (kind == "Z") {
      names.push_back(first);
    } else if (kind == "L") {
      fields >> second;
      names.push_back(second);
    }
  }
  // The list is trusted, but a name that could leave the zone directory is
  // dropped all the same.
  std::erase_if(names, [](const std::string& n) {
    return n.empty() || n.front() == '/' || n.find("..") != std::string::npos;
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

const std::vector<std::string>& names_list() {
  static const std::vector<std::string> names = load_zone_names();
  return names;
}

struct ZoneCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Zone>> zones;
};

ZoneCache& cache() {
  static ZoneCache c;
  return c;
}

}  // namespace

void Offset::set_abbreviation(std::string_view text) {
  abbr_len_ = static_cast<uint8_t>(std::min(text.size(), abbr_.size()));
  std::copy_n(text.data(), abbr_len_, abbr_.data());
}

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  Cursor c{text};
  PosixRule rule;
  auto std_name = parse_name(c);
  if (!std_name) return std::nullopt;
  auto std_off = parse_hms(c, 24);
  if (!std_off) return std::nullopt;
  rule.std_.utc_offset = -*std_off;
  rule.std_.set_abbreviation(*std_name);
  if (c.done()) return rule;

  auto dst_name = parse_name(c);
  if (!dst_name) return std::nullopt;
  rule.has_dst_ = true;
  rule.dst_.is_dst = true;
  rule.dst_.set_abbreviation(*dst_name);
  rule.dst_.utc_offset = rule.std_.utc_offset + 3600;
  if (!c.done() && c.peek() != ',') {
    auto dst_off = parse_hms(c, 24);
    if (!dst_off) return std::nullopt;
    rule.dst_.utc_offset = -*dst_off;
  }
  if (c.done()) {
    rule.start_ = Date{Date::Kind::kMonthWeekDay, 0, 2, 3, 7200};
    rule.end_ = Date{Date::Kind::kMonthWeekDay, 0, 1, 11, 7200};
    return rule;
  }
  if (!c.eat(',')) return std::nullopt;
  auto start = parse_date(c);
  if (!start || !c.eat(',')) return std::nullopt;
  auto end = parse_date(c);
  if (!end || !c.done()) return std::nullopt;
  rule.start_ = *start;
  rule.end_ = *end;
  return rule;
}

Offset PosixRule::offset_at(int64_t utc_seconds) const {
  if (!has_dst_) return std_;
  const int64_t t = clamp_instant(utc_seconds);
  const int64_t year = cal::civil_from_seconds(t + std_.utc_offset).date.year;
  // The latest change at or before t among three years decides; on a tie the
  // start of daylight time wins, which keeps all-year daylight rules in it.
  int64_t best_at = 0;
  bool best_is_dst = false;
  bool found = false;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    const int64_t start_at = rule_local_seconds(start_, y) - std_.utc_offset;
    const int64_t end_at = rule_local_seconds(end_, y) - dst_.utc_offset;
    for (auto [at, is_dst] : {std::pair{end_at, false}, std::pair{start_at, true}}) {
      if (at > t) continue;
      if (!found || at > best_at || (at == best_at && is_dst)) {
        best_at = at;
        best_is_dst = is_dst;
        found = true;
      }
    }
  }
  return found && best_is_dst ? dst_ : std_;
}

LocalResolution PosixRule::resolve_local(int64_t local_seconds) const {
  return resolve(local_seconds, [this](int64_t t) { return offset_at(t); });
}

std::shared_ptr<const Zone> Zone::from_tzif(std::string name, std::string_view bytes) {
  ByteReader r{bytes};
  auto h = read_header(r);
  if (!h) return nullptr;
  size_t time_size = 4;
  if (h->version >= '2') {
    r.take(block_size(*h, 4));
    h = read_header(r);
    if (!h) return nullptr;
    time_size = 8;
  }
  std::shared_ptr<Zone> zone(new Zone());
  zone->name_ = std::move(name);
  zone->transitions_.resize(h->timecnt);
  for (auto& t : zone->transitions_) {
    const uint64_t raw = r.be(time_size);
    t.at = time_size == 8 ? static_cast<int64_t>(raw)
                          : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(raw)));
  }
  for (auto& t : zone->transitions_) {
    t.type = static_cast<uint16_t>(r.be(1));
    if (t.type >= h->typecnt) return nullptr;
  }
  struct RawType {
    int32_t utoff;
    bool is_dst;
    uint8_t abbr_index;
  };
  std::vector<RawType> raw_types(h->typecnt);
  for (auto& t : raw_types) {
    t.utoff = static_cast<int32_t>(static_cast<uint32_t>(r.be(4)));
    t.is_dst = r.be(1) != 0;
    t.abbr_index = static_cast<uint8_t>(r.be(1));
  }
  const std::string_view chars = r.take(h->charcnt);
  r.take(size_t{h->leapcnt} * (time_size + 4) + h->isstdcnt + h->isutcnt);
  if (!r.ok) return nullptr;
  for (size_t i = 1; i < zone->transitions_.size(); ++i) {
    if (zone->transitions_[i].at <= zone->transitions_[i - 1].at) return nullptr;
  }
  for (const RawType& t : raw_types) {
    // Offsets beyond a day either way do not occur and would break the
    // local-time probes.
    if (t.abbr_index >= chars.size() || t.utoff <= -93'600 || t.utoff >= 93'600) return nullptr;
    Offset o;
    o.utc_offset = t.utoff;
    o.is_dst = t.is_dst;
    const std::string_view rest = chars.substr(t.abbr_index);
    o.set_abbreviation(rest.substr(0, rest.find('\0')));
    zone->types_.push_back(o);
  }
  if (time_size == 8 && r.take(1) == "\n") {
    const std::string_view tail = r.data.substr(r.pos);
    const size_t nl = tail.find('\n');
    if (nl != std::string_view::npos && nl > 0)
      zone->footer_ = PosixRule::parse(tail.substr(0, nl));
  }
  return zone;
}

Offset Zone::offset_at(int64_t utc_seconds) const {
  if (transitions_.empty()) return footer_ ? footer_->offset_at(utc_seconds) : types_.front();
  if (utc_seconds < transitions_.front().at) return types_.front();
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), utc_seconds,
                             [](int64_t t, const Transition& tr) { return t < tr.at; });
  if (it == transitions_.end() && footer_) return footer_->offset_at(utc_seconds);
  return types_[std::prev(it)->type];
}

LocalResolution Zone::resolve_local(int64_t local_seconds) const {
  // Every instant that can read as this local time lies within a day and two
  // hours of it. When no change of offset falls in that window, the one
  // offset in force is the answer; this is the common case and skips the
  // probing of the general path.
  constexpr int64_t kReach = 93'600;
  const int64_t local = clamp_instant(local_seconds);
  const int64_t lo = local - kReach;
  const int64_t hi = local + kReach;
  if (!transitions_.empty() && hi < transitions_.back().at) {
    // The first change after `lo`; none within the window means the offset
    // in force at `lo` holds throughout.
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), lo,
                               [](int64_t x, const Transition& tr) { return x < tr.at; });
    if (it->at > hi) {
      LocalResolution out;
      out.first = out.second =
          it == transitions_.begin() ? types_.front() : types_[std::prev(it)->type];
      return out;
    }
  } else if (!footer_ || !footer_->has_dst()) {
    if (transitions_.empty() || lo >= transitions_.back().at) {
      LocalResolution out;
      out.first = out.second = offset_at(local);
      return out;
    }
  }
  return resolve(local_seconds, [this](int64_t t) { return offset_at(t); });
}

bool is_zone_name(std::string_view name) {
  const auto& names = names_list();
  return std::binary_search(names.begin(), names.end(), name, std::less<>());
}

std::span<const std::string> zone_names() { return names_list(); }

std::shared_ptr<const Zone> find_zone(std::string_view name) {
  if (!is_zone_name(name)) return nullptr;
  ZoneCache& c = cache();
  const std::string key(name);
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.zones.find(key); it != c.zones.end()) return it->second;
  }
  // The name is on the database's list, so the path stays inside it.
  auto zone = Zone::from_tzif(key, read_file(std::string(kZoneDir) + key));
  std::unique_lock lock(c.mutex);
  auto [it, inserted] = c.zones.emplace(key, std::move(zone));
  return it->second;
}

}  // namespace morvalen_core::timezone
