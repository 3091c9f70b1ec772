// Joins of two relations into combined row documents.
#include "morvalen_pgserver/join_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/join_plan.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/untyped.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_storage/storage.h"
#include "rows/fixed_row_shape.h"
#include "rows/join_sides.h"
#include "rows/statement_memory.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using join_sides::append_raw_key;
using join_sides::append_row_key;
using join_sides::column_type;
using join_sides::element_kept;
using join_sides::integer_constant;
using join_sides::integer_passes;
using join_sides::kCouldNotDecodeRow;
using join_sides::keeps;
using join_sides::non_null;
using join_sides::raw_kept;
using join_sides::read_side;
using join_sides::row_kept;
using join_sides::Side;
using join_sides::SideFilter;
using join_sides::stored_value;
using join_sides::typed_constant;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::ColumnExpr;
using morvalen_pgplan::JoinPred;
using morvalen_pgplan::JoinPredOp;
using morvalen_pgplan::JoinSelect;
using morvalen_pgplan::Ordering;

constexpr std::string_view kJoinRowsGrew = "rows of a join held whole";
constexpr std::string_view kCouldNotRead = "could not read";
constexpr std::string_view kIdField = "_id";
constexpr std::string_view kJoinTransactionEnded =
    "the transaction this join's rows are read in has ended";
// A left side read from the store comes a page at a time: a LIMIT that
// the first rows meet reads one page, and no more than a page is held.
constexpr size_t kLeftRowsAtOnce = 1024;
constexpr size_t kLeftBytesAtOnce = 1 << 20;
// Right rows found by key before a large join may read the right side whole.
constexpr uint64_t kLeastProbes = 4096;

bool is_timestamp_type(std::string_view t) { return t == "timestamp" || t == "timestamptz"; }

// The kind of key that the store finds by its primary key exactly as the
// join matches it: integers by value whatever their width, text by its
// bytes. Other kinds (a date beside a timestamp, numerics, regclass) have
// join identities of their own, so such joins hash the right side.
enum class ProbeKey { None, Integer, Text };

ProbeKey probe_key_of(std::string_view type) {
  if (type == "int2" || type == "int4" || type == "int8") return ProbeKey::Integer;
  if (type == "text" || type == "varchar") return ProbeKey::Text;
  return ProbeKey::None;
}

struct OutputPlan {
  std::string key;
  bool from_left = true;
  std::string field;  // empty for a computed constant
  const ColumnExpr* expr = nullptr;
  // A cast chain given the source column's declared type, which the plan
  // leaves out: a timestamptz cast to text shows its offset.
  std::optional<ColumnExpr> typed;
};

// A cancel stops a large product while it is formed, not after.
constexpr uint64_t kPairsPerInterruptCheck = 4096;

// Whether the rows of a statement the session runs inside its user
// transaction are pulled inside it: inside the statement in a block, or as
// they go out at once (not so for an extended-protocol group's Execute
// with a row limit, whose rows wait in the portal).
bool pulled_in_block(const PgHandler& session) {
  return session.in_transaction.load() || session.results_sent_at_once.load();
}

// Whether the session is running the query of a DECLARE CURSOR.
bool declaring_cursor(PgHandler& session) {
  std::lock_guard lock(session.cursor_capture->mu);
  return session.cursor_capture->value.has_value();
}

// The join's output rows, formed one at a time as they are asked for; the
// pairs are never held. A left side stored in a table is read a page at a
// time as the rows are pulled, and a right side stored in a table whose
// primary key is the join key is found by that key for each page of left
// rows; any other right side is held (filtered, hashed on its key). The
// reads of a join whose rows are pulled after its statement returned (a
// stream) all come from one snapshot: the join's own read transaction
// outside a user transaction, else that transaction's.
class JoinCursor {
 public:
  // Resolves the filters and join keys and reads what is held; the given
  // lists, when any, must outlive the cursor. `pulled_later`: the rows
  // may be pulled after the statement returned. `wanted`: at most that
  // many rows will be pulled; without it, all may be.
  static Result<std::unique_ptr<JoinCursor>> open(PgHandler& session, JoinSelect join,
                                                  const std::vector<BsonDocument>* left_given,
                                                  const std::vector<BsonDocument>* right_given,
                                                  bool pulled_later,
                                                  std::optional<uint64_t> wanted) {
    std::unique_ptr<JoinCursor> c(new JoinCursor(session, std::move(join)));
    c->all_wanted_ = !wanted.has_value();
    // Rows pulled later inside a user transaction are read as they are
    // pulled only where every pull runs inside it again; those of a cursor
    // being declared are read now, as its rows may be pulled once that
    // transaction has ended (a cursor WITH HOLD).
    c->block_session_ = morvalen_storage::ACTIVE_TXN_SESSION;
    c->lazy_reads_ = !pulled_later || c->block_session_ == nullptr ||
                     (!declaring_cursor(session) && pulled_in_block(session));
    auto ok = c->prepare(left_given, right_given);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return c;
  }

  ~JoinCursor() {
    if (own_txn_) (void)store_->rollback_user_transaction(*own_txn_);
  }

  // The next output row, with its ordering value when the join has its own
  // order; nothing once every left row is done.
  std::optional<Result<BsonDocument>> next(std::optional<BsonValue>* order_value = nullptr) {
    return stored_rows_ ? walk<StoredRows>(order_value) : walk<DocumentRows>(order_value);
  }

 private:
  JoinCursor(PgHandler& session, JoinSelect join)
      : session_(session),
        join_(std::move(join)),
        zone_(session.session_timezone()),
        db_(session.current_database()) {}

  std::optional<Result<BsonDocument>> fail(halvern::HalvernError e) {
    failed_ = true;
    return Result<BsonDocument>(std::unexpected(std::move(e)));
  }

  // The two kinds of rows the join holds: documents decoded, or rows kept
  // as the store holds them, of which only the fields an output row shows
  // are decoded. The walk over the pairs, the hashing of the right side
  // and the finding of right rows by key are one for both; each kind says
  // where its rows lie, how a row's key and filters are read, and how a
  // right row found by key is kept. A key or filter read from a stored
  // row may fail to decode; one read from a document never fails.
  struct DocumentRows {
    using Row = BsonDocument;

    static size_t left_count(const JoinCursor& c) { return c.lrows_.size(); }
    static const Row* left(const JoinCursor& c, size_t i) { return c.lrows_[i]; }
    static size_t held_count(const JoinCursor& c) { return c.rrows_.size(); }
    static const Row* held(const JoinCursor& c, size_t i) { return c.rrows_[i]; }
    static const Row* probed(const JoinCursor& c, size_t i) { return c.probed_[i]; }

    // The row's key value, none when it is NULL or missing.
    static Result<const BsonValue*> key_value(const Row& row, const std::string& field) {
      return non_null(&row, field);
    }
    // append_row_key of the row's key; false when it is NULL or missing.
    static Result<bool> append_key(std::string& out, const Row& row, const std::string& field,
                                   const std::string& date_as) {
      const BsonValue* v = non_null(&row, field);
      if (v == nullptr) return false;
      append_row_key(out, row, field, *v, date_as);
      return true;
    }
    // Whether the filter keeps the row; none is the absent right side of
    // a left row without a match.
    static Result<bool> keeps_row(const SideFilter& f, const Row* row) {
      return row_kept(*f.pred, row, f.field, f.constant, f.order());
    }
    static Result<bool> passes_filters(const Row& row, const std::vector<SideFilter>& filters) {
      return JoinCursor::passes(row, filters);
    }

    // A right row found by key is decoded, judged and kept.
    using Found = BsonDocument;
    static void start_probes(JoinCursor& c, size_t rows) {
      c.probed_.assign(rows, nullptr);
      c.probed_docs_.clear();
      // Reserved, so that a row kept stays where the page points at it.
      c.probed_docs_.reserve(rows);
    }
    static Result<Found> found(const std::string& bytes) {
      auto doc = morvalen_core::decode_document(bytes);
      if (!doc)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(doc.error())));
      return std::move(*doc);
    }
    static void keep_probed(JoinCursor& c, size_t i, std::string&, Found& row) {
      c.probed_docs_.push_back(std::move(row));
      c.probed_[i] = &c.probed_docs_.back();
    }
    static void end_probes(JoinCursor&) {}
  };

  struct StoredRows {
    using Row = morvalen_core::RawDocument;

    static size_t left_count(const JoinCursor& c) { return c.lraw_.size(); }
    static const Row* left(const JoinCursor& c, size_t i) { return &c.lraw_[i]; }
    static size_t held_count(const JoinCursor& c) { return c.rraw_.size(); }
    static const Row* held(const JoinCursor& c, size_t i) { return &c.rraw_[i]; }
    static const Row* probed(const JoinCursor& c, size_t i) {
      return c.probed_at_[i] == kNoRow ? nullptr : &c.probed_raw_[c.probed_at_[i]];
    }

    static Result<std::optional<BsonValue>> key_value(const Row& row, const std::string& field) {
      auto found = row.find(field);
      if (!found)
        return std::unexpected(
            PgHandler::storage_err(kCouldNotDecodeRow, std::move(found.error())));
      if (!*found || (*found)->type == morvalen_core::BsonType::kNull)
        return std::optional<BsonValue>();
      auto v = (*found)->to_value();
      if (!v)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(v.error())));
      // The value moves once, into its place in the answer: this runs for
      // every left row found by key.
      return Result<std::optional<BsonValue>>(std::in_place, std::move(*v));
    }
    static Result<bool> append_key(std::string& out, const Row& row, const std::string& field,
                                   const std::string& date_as) {
      return append_raw_key(out, row, field, date_as);
    }
    static Result<bool> keeps_row(const SideFilter& f, const Row* row) {
      if (row == nullptr) return keeps(*f.pred, nullptr, f.constant, f.order());
      return raw_kept(*f.pred, *row, f.field, f.constant, f.order());
    }
    static Result<bool> passes_filters(const Row& row, const std::vector<SideFilter>& filters) {
      return passes_raw(row, filters);
    }

    // A right row found is judged where its bytes lie, and kept as they are.
    using Found = morvalen_core::RawDocument;
    static void start_probes(JoinCursor& c, size_t rows) {
      c.probed_at_.assign(rows, kNoRow);
      c.probed_bytes_.clear();
      c.probed_raw_.clear();
    }
    static Result<Found> found(const std::string& bytes) {
      auto raw = morvalen_core::RawDocument::from(bytes);
      if (!raw)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(raw.error())));
      return *raw;
    }
    static void keep_probed(JoinCursor& c, size_t i, std::string& bytes, Found&) {
      c.probed_at_[i] = c.probed_bytes_.size();
      c.probed_bytes_.push_back(std::move(bytes));
    }
    // The views are made once the rows are all in place: a row moved as
    // the list grew may have moved its bytes.
    static void end_probes(JoinCursor& c) {
      c.probed_raw_.reserve(c.probed_bytes_.size());
      for (const std::string& bytes : c.probed_bytes_) {
        auto raw = morvalen_core::RawDocument::from(bytes);
        c.probed_raw_.push_back(raw ? *raw : morvalen_core::RawDocument());
      }
    }
  };

  // next over the rows of one kind.
  template <typename Rows>
  std::optional<Result<BsonDocument>> walk(std::optional<BsonValue>* order_value) {
    using Row = typename Rows::Row;
    while (!failed_) {
      if (li_ >= Rows::left_count(*this)) {
        if (!pages_) return std::nullopt;
        auto more = reading([&]() { return next_left_page(); });
        if (!more) return fail(std::move(more.error()));
        continue;
      }
      const Row* l = Rows::left(*this, li_);
      if (!started_left_) {
        started_left_ = true;
        matched_ = false;
        ri_ = 0;
        bucket_at_ = kNoRow;
        if (left_key_ && !probing_) {
          key_.clear();
          auto has = Rows::append_key(key_, *l, *left_key_, left_date_as_);
          if (!has) return fail(std::move(has.error()));
          if (*has)
            if (auto it = buckets_.find(key_); it != buckets_.end()) bucket_at_ = it->second;
        }
      }
      const Row* r = nullptr;
      if (probing_) {
        if (ri_++ == 0) r = Rows::probed(*this, li_);
      } else if (!left_key_) {
        if (ri_ < Rows::held_count(*this)) r = Rows::held(*this, ri_++);
      } else if (bucket_at_ != kNoRow) {
        r = Rows::held(*this, bucket_at_);
        bucket_at_ = same_key_after_[bucket_at_];
      }
      if (r == nullptr) {
        // This left row is done: an unmatched one still yields its row in a
        // left join.
        started_left_ = false;
        ++li_;
        if (!matched_ && join_.left_join)
          if (auto row = emit<Rows>(l, nullptr, order_value)) return row;
        continue;
      }
      matched_ = true;
      if (++pairs_ % kPairsPerInterruptCheck == 0)
        if (auto ok = check_interrupts(session_); !ok) return fail(std::move(ok.error()));
      if (auto row = emit<Rows>(l, r, order_value)) return row;
    }
    return std::nullopt;
  }

  // The output row of a pair (or of a left row without its right side);
  // nothing when a filter over the joined row drops it.
  template <typename Rows>
  std::optional<Result<BsonDocument>> emit(const typename Rows::Row* l, const typename Rows::Row* r,
                                           std::optional<BsonValue>* order_value) {
    for (size_t i = 0; i < after_.size(); ++i) {
      auto kept = Rows::keeps_row(after_[i], after_on_left_[i] ? l : r);
      if (!kept) return fail(std::move(kept.error()));
      if (!*kept) return std::nullopt;
    }
    if (!outputs_)
      if (auto ok = resolve_outputs(); !ok) return fail(std::move(ok.error()));
    return output_row(l, r, order_value);
  }

  // `read()` (a Result) in the transaction the join reads in: its own read
  // transaction, or the user transaction it was opened in, which must be
  // the one active on the thread; once that has ended the rows fail rather
  // than read elsewhere.
  template <typename Read>
  auto reading(Read&& read) -> decltype(read()) {
    using Out = decltype(read());
    if (own_txn_) {
      auto ran = store_->with_user_transaction(
          *own_txn_,
          [&]() -> std::expected<Out, morvalen_storage::StorageError> { return read(); });
      if (!ran)
        return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(ran.error())));
      return std::move(*ran);
    }
    if (block_session_ != nullptr && morvalen_storage::ACTIVE_TXN_SESSION != block_session_)
      return std::unexpected(PgHandler::storage_err(
          kCouldNotRead,
          morvalen_storage::StorageError::internal(std::string(kJoinTransactionEnded))));
    return read();
  }

  // Whether a side is a table of the store read here: not handed in, not
  // a derived table, not an emulated catalog relation.
  static bool stored(const std::string& table,
                     const std::optional<morvalen_pgplan::StatementBox>& query,
                     const std::vector<BsonDocument>* given) {
    return given == nullptr && !query && !virtual_table(table);
  }

  // Opens the join's own read transaction, once, when its reads are made
  // later and no user transaction holds them.
  Result<void> own_snapshot() {
    if (own_txn_ || morvalen_storage::ACTIVE_TXN_SESSION != nullptr) return {};
    store_ = session_.storage().shared_from_this();
    auto txn = store_->begin_user_transaction();
    if (!txn) return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(txn.error())));
    own_txn_.emplace(std::move(*txn));
    return {};
  }

  Result<void> prepare(const std::vector<BsonDocument>* left_given,
                       const std::vector<BsonDocument>* right_given) {
    const bool left_paged = lazy_reads_ && stored(join_.left_table, join_.left_query, left_given);
    const bool right_stored = stored(join_.right_table, join_.right_query, right_given);
    // A side read from the store later needs only its table's definition
    // now; any other is read now.
    auto open_side = [&](Side& side, const std::string& table,
                         const std::optional<morvalen_pgplan::StatementBox>& query,
                         const std::vector<BsonDocument>* given, bool later) -> Result<void> {
      if (later) {
        side.def = session_.lookup(table);
        if (!side.def)
          return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(table)));
        return {};
      }
      auto read = read_side(session_, table, query, given);
      if (!read) return std::unexpected(std::move(read.error()));
      side = std::move(*read);
      return {};
    };
    if (auto ok = open_side(left_, join_.left_table, join_.left_query, left_given, left_paged); !ok)
      return ok;
    // The right side's rows are read once its key shows whether it is
    // probed instead.
    if (auto ok =
            open_side(right_, join_.right_table, join_.right_query, right_given, right_stored);
        !ok)
      return ok;
    if (auto ok = check_interrupts(session_); !ok) return ok;

    auto filter_of = [&](const JoinPred& p, bool on_left) -> Result<SideFilter> {
      const Side& side = on_left ? left_ : right_;
      auto f = side.field(p.column);
      if (!f) return std::unexpected(std::move(f.error()));
      auto constant = typed_constant(side, p);
      if (!constant) return std::unexpected(std::move(constant.error()));
      SideFilter filter{&p, std::move(*f), std::move(*constant),
                        morvalen_pgplan::EnumOrder::for_type(column_type(side, p.column)),
                        std::nullopt};
      filter.integer = integer_constant(p, filter.constant, filter.labels);
      return filter;
    };
    for (const JoinPred& p : join_.filters) {
      const bool on_left = p.qualifier == join_.left_alias;
      auto f = filter_of(p, on_left);
      if (!f) return std::unexpected(std::move(f.error()));
      (on_left ? left_filters_ : right_filters_).push_back(std::move(*f));
    }
    for (const JoinPred& p : join_.after_join_filters) {
      const bool on_left = p.qualifier == join_.left_alias;
      auto f = filter_of(p, on_left);
      if (!f) return std::unexpected(std::move(f.error()));
      after_.push_back(std::move(*f));
      after_on_left_.push_back(on_left);
    }

    if (join_.on) {
      const bool first_left = join_.on->left_qualifier == join_.left_alias;
      const std::string& lc = first_left ? join_.on->left_column : join_.on->right_column;
      const std::string& rc = first_left ? join_.on->right_column : join_.on->left_column;
      auto lf = left_.field(lc);
      if (!lf) return std::unexpected(std::move(lf.error()));
      auto rf = right_.field(rc);
      if (!rf) return std::unexpected(std::move(rf.error()));
      left_key_ = std::move(*lf);
      right_key_ = std::move(*rf);
      const std::string lt = column_type(left_, lc);
      const std::string rt = column_type(right_, rc);
      if (lt == "date" && is_timestamp_type(rt)) left_date_as_ = rt;
      if (rt == "date" && is_timestamp_type(lt)) right_date_as_ = lt;
      const ProbeKey kind = probe_key_of(rt);
      probing_ = lazy_reads_ && right_stored && *right_key_ == kIdField && kind != ProbeKey::None &&
                 probe_key_of(lt) == kind;
    }
    if (probing_) {
      right_coll_ = session_.collection_of(join_.right_table);
    }
    // Both sides read from the store and every output a plain column: the
    // rows are kept as the store holds them, and only the fields an output
    // row shows are decoded, as it is made.
    stored_rows_ = left_paged && right_stored && join_.on && !join_.order_key &&
                   std::all_of(join_.output_exprs.begin(), join_.output_exprs.end(),
                               [](const std::optional<ColumnExpr>& e) { return !e; });
    if (left_paged) left_fields_ = left_fields_read();
    if (left_paged || probing_)
      if (auto ok = own_snapshot(); !ok) return ok;
    if (auto ok = reading([&]() { return read_held(left_paged, right_stored); }); !ok) return ok;
    keys_ = morvalen_pgplan::join_output_keys(join_);
    return {};
  }

  // Whether the next `more` left rows are still found by key. A lookup
  // costs a few times what reading and hashing one right row does, so a
  // join that would look up more than a third of the right table's rows
  // reads that table whole instead, while one that stops early (a LIMIT)
  // or meets few left rows never does. The table's size is the store's
  // kept count (an estimate, needing no snapshot of its own, known without
  // a walk). A join whose every row is wanted asks for it with its first
  // left rows; one that may stop early only once kLeastProbes lookups are
  // passed, so a short join never counts. A paged left side that will
  // plainly pass the budget, its rows so far found at the same rate
  // through the rest of its table (that table's kept count too), reads
  // the right table whole at once rather than after lookups it would
  // waste.
  bool within_probe_budget(uint64_t more) {
    if (probes_ + more <= probe_budget_ && (budget_counted_ || !all_wanted_)) return true;
    if (budget_counted_) return false;
    budget_counted_ = true;
    auto kept_count = [&](const std::string& coll) {
      return session_.storage().outside_user_transaction(
          [&] { return session_.storage().count_all_documents(db_, coll); });
    };
    auto count = kept_count(right_coll_);
    probe_budget_ = std::max<uint64_t>(kLeastProbes, count ? *count / 3 : 0);
    if (probes_ + more > probe_budget_) return false;
    if (pages_ && left_seen_ > 0) {
      auto left_count = kept_count(left_coll_);
      if (left_count && *left_count > left_seen_) {
        const double rate = static_cast<double>(probes_ + more) / static_cast<double>(left_seen_);
        if (rate * static_cast<double>(*left_count) > static_cast<double>(probe_budget_))
          return false;
      }
    }
    return true;
  }

  // Reads what the join holds, in its read transaction: the right side's
  // rows (filtered, hashed on their key) unless they are probed, the left
  // side's when they are not paged, or else the first page.
  Result<void> read_held(bool left_paged, bool right_stored) {
    if (right_stored && !probing_)
      if (auto ok = hold_right(); !ok) return ok;
    if (!right_stored) {
      rrows_ = kept(right_.rows(), right_filters_);
      if (auto ok = hash_right<DocumentRows>(); !ok) return ok;
    }
    if (!left_paged) {
      lrows_ = kept(left_.rows(), left_filters_);
      return probe_page(lrows_.size());
    }
    auto pages = session_.storage().read_in_pages(db_, session_.collection_of(join_.left_table));
    if (!pages)
      return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(pages.error())));
    pages_ = std::move(*pages);
    left_coll_ = session_.collection_of(join_.left_table);
    auto first = next_left_page();
    if (!first) return std::unexpected(std::move(first.error()));
    return {};
  }

  static bool passes(const BsonDocument& row, const std::vector<SideFilter>& filters) {
    for (const SideFilter& f : filters)
      if (!row_kept(*f.pred, &row, f.field, f.constant, f.order())) return false;
    return true;
  }

  // Whether a stored row passes every filter, each judged where it lies.
  static Result<bool> passes_raw(const morvalen_core::RawDocument& raw,
                                 const std::vector<SideFilter>& filters) {
    for (const SideFilter& f : filters) {
      auto kept = raw_kept(*f.pred, raw, f.field, f.constant, f.order());
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (!*kept) return false;
    }
    return true;
  }

  // Decodes a stored row that is kept onto `rows`.
  static Result<void> keep_decoded(std::string_view bytes, std::vector<BsonDocument>& rows) {
    auto doc = morvalen_core::decode_document(bytes);
    if (!doc)
      return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(doc.error())));
    rows.push_back(std::move(*doc));
    return {};
  }

  static std::vector<const BsonDocument*> kept(const std::vector<BsonDocument>& rows,
                                               const std::vector<SideFilter>& filters) {
    std::vector<const BsonDocument*> out;
    out.reserve(rows.size());
    for (const BsonDocument& row : rows)
      if (passes(row, filters)) out.push_back(&row);
    return out;
  }

  // Reads the stored right side whole, keeps the rows that pass its
  // filters and hashes them on the join key; a probed join stops probing.
  // The filters judge each row where the store holds it, so only the rows
  // kept are decoded, and none is copied first.
  Result<void> hold_right() {
    static const BsonDocument kNoVariables;
    right_.owned.clear();
    Result<void> failed;
    auto read = session_.storage().visit_matching(
        db_, session_.collection_of(join_.right_table), BsonDocument(), std::nullopt, nullptr,
        kNoVariables,
        [&] {
          failed = {};
          right_.owned.clear();
          rbytes_.clear();
          rspans_.clear();
        },
        [&](std::string_view bytes) {
          failed = take_right(bytes);
          return failed.has_value();
        });
    if (!read)
      return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(read.error())));
    if (!failed) return failed;
    probing_ = false;
    probed_.clear();
    probed_docs_.clear();
    probed_at_.clear();
    probed_bytes_.clear();
    probed_raw_.clear();
    if (stored_rows_) {
      rraw_ = views_of(rbytes_, rspans_);
      return hash_right<StoredRows>();
    }
    rrows_.clear();
    rrows_.reserve(right_.owned.size());
    for (const BsonDocument& doc : right_.owned) rrows_.push_back(&doc);
    return hash_right<DocumentRows>();
  }

  // Right rows by join key, each bucket in right order: the first row of
  // each key, and after each row the next of its key, so that a table of
  // distinct keys (a primary key) holds no list per key.
  template <typename Rows>
  Result<void> hash_right() {
    if (!right_key_) return {};
    const size_t rows = Rows::held_count(*this);
    buckets_.clear();
    buckets_.reserve(rows);
    same_key_after_.assign(rows, kNoRow);
    std::string key;
    // From the last row back, so each key's first row ends up in front.
    for (size_t i = rows; i-- > 0;) {
      key.clear();
      auto has = Rows::append_key(key, *Rows::held(*this, i), *right_key_, right_date_as_);
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) continue;
      auto [it, added] = buckets_.try_emplace(key, i);
      if (!added) {
        same_key_after_[i] = it->second;
        it->second = i;
      }
    }
    return {};
  }

  // The next page of left rows that pass their filters, with the right row
  // of each when the right side is probed; none at the end. A row the
  // filters drop is never decoded whole. The cancel flags are looked at
  // before each page.
  Result<void> next_left_page() {
    lrows_.clear();
    lpage_.clear();
    lbytes_.clear();
    lspans_.clear();
    lraw_.clear();
    li_ = 0;
    started_left_ = false;
    while (pages_ && lpage_.empty() && lspans_.empty()) {
      if (auto ok = check_interrupts(session_); !ok) return ok;
      // The rows are judged where the store holds them; only those kept
      // are decoded.
      Result<void> failed;
      auto visited =
          pages_->visit_page(kLeftRowsAtOnce, kLeftBytesAtOnce, [&](std::string_view bytes) {
            failed = take_left(bytes);
            return failed.has_value();
          });
      if (!visited)
        return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(visited.error())));
      if (!failed) return failed;
      left_seen_ += *visited;
      if (*visited == 0) {
        pages_.reset();
        break;
      }
    }
    if (stored_rows_) {
      lraw_ = views_of(lbytes_, lspans_);
      return probe_page(lraw_.size());
    }
    lrows_.reserve(lpage_.size());
    for (const BsonDocument& doc : lpage_) lrows_.push_back(&doc);
    return probe_page(lrows_.size());
  }

  // The stored rows laid back to back in `bytes` at `spans`.
  static std::vector<morvalen_core::RawDocument> views_of(
      const std::string& bytes, const std::vector<std::pair<size_t, size_t>>& spans) {
    std::vector<morvalen_core::RawDocument> out;
    out.reserve(spans.size());
    for (const auto& [at, size] : spans) {
      // Each was a whole row when it was kept.
      auto raw = morvalen_core::RawDocument::from(std::string_view(bytes).substr(at, size));
      out.push_back(raw ? *raw : morvalen_core::RawDocument());
    }
    return out;
  }

  // Finds the right row of each of the page's `rows` left rows by key,
  // unless those lookups pass the budget: the right side is then read
  // whole.
  Result<void> probe_page(size_t rows) {
    if (probing_ && !within_probe_budget(rows))
      if (auto ok = hold_right(); !ok) return ok;
    if (!probing_) return {};
    return stored_rows_ ? probe<StoredRows>() : probe<DocumentRows>();
  }

  // The right row of each left row, found by its primary key: kept when
  // its key is the left key under the join's identity and it passes the
  // right side's filters; none otherwise.
  template <typename Rows>
  Result<void> probe() {
    const size_t rows = Rows::left_count(*this);
    Rows::start_probes(*this, rows);
    std::string lkey;
    std::string rkey;
    for (size_t i = 0; i < rows; ++i) {
      const typename Rows::Row& left = *Rows::left(*this, i);
      auto v = Rows::key_value(left, *left_key_);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) continue;
      ++probes_;
      auto found = session_.storage().find_by_id(db_, right_coll_, **v);
      if (!found)
        return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(found.error())));
      if (!*found) continue;
      auto right = Rows::found(**found);
      if (!right) return std::unexpected(std::move(right.error()));
      lkey.clear();
      rkey.clear();
      auto rhas = Rows::append_key(rkey, *right, std::string(kIdField), "");
      if (!rhas) return std::unexpected(std::move(rhas.error()));
      if (!*rhas) continue;
      auto lhas = Rows::append_key(lkey, left, *left_key_, left_date_as_);
      if (!lhas) return std::unexpected(std::move(lhas.error()));
      if (lkey != rkey) continue;
      auto pass = Rows::passes_filters(*right, right_filters_);
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (!*pass) continue;
      Rows::keep_probed(*this, i, **found, *right);
    }
    Rows::end_probes(*this);
    return {};
  }

  // The output row of a pair of rows kept as stored (the right one absent
  // for a left row without a match), each output a plain column: such a
  // join has no order of its own.
  std::optional<Result<BsonDocument>> output_row(const morvalen_core::RawDocument* l,
                                                 const morvalen_core::RawDocument* r,
                                                 std::optional<BsonValue>*) {
    BsonDocument row;
    row.reserve(outputs_->size());
    for (const OutputPlan& p : *outputs_) {
      const morvalen_core::RawDocument* side = p.from_left ? l : r;
      if (side == nullptr || p.field.empty()) {
        row.append(p.key, BsonValue());
        continue;
      }
      auto found = side->find(p.field);
      if (!found) return fail(PgHandler::storage_err(kCouldNotDecodeRow, std::move(found.error())));
      if (!*found || (*found)->type == morvalen_core::BsonType::kNull) {
        row.append(p.key, BsonValue());
        continue;
      }
      auto v = stored_value(**found);
      if (!v) return fail(std::move(v.error()));
      const bool timestamp = v->type() == morvalen_core::BsonType::kDateTime;
      row.append(p.key, std::move(*v));
      // A timestamp keeps its sub-millisecond part under the output key.
      if (timestamp) {
        auto us = side->find(morvalen_pgplan::companion_name(p.field));
        if (!us) return fail(PgHandler::storage_err(kCouldNotDecodeRow, std::move(us.error())));
        if (*us) {
          auto c = stored_value(**us);
          if (!c) return fail(std::move(c.error()));
          row.append(morvalen_pgplan::companion_name(p.key), std::move(*c));
        }
      }
    }
    return Result<BsonDocument>(std::move(row));
  }

  // The fields of a stored left row that the join reads: its key, the
  // filters judged over the joined row, its outputs and its order, each
  // with its sub-millisecond companion. None when a column is unknown, so
  // that the rows are decoded whole and the column fails as they are made,
  // and none when every column is read, as a whole decode is then cheaper.
  std::optional<std::vector<std::string>> left_fields_read() const {
    std::vector<std::string> fields;
    auto add = [&](const std::string& f) {
      for (std::string g : {f, morvalen_pgplan::companion_name(f)})
        if (std::find(fields.begin(), fields.end(), g) == fields.end())
          fields.push_back(std::move(g));
    };
    if (left_key_) add(*left_key_);
    for (const SideFilter& f : left_filters_) add(f.field);
    for (size_t i = 0; i < after_.size(); ++i)
      if (after_on_left_[i]) add(after_[i].field);
    for (const morvalen_pgplan::JoinOutput& o : join_.outputs) {
      if (o.column.empty()) continue;
      // As resolve_outputs places the column.
      if (o.qualifier != join_.left_alias &&
          (o.qualifier == join_.right_alias || !left_.has_column(o.column)))
        continue;
      auto f = left_.field(o.column);
      if (!f) return std::nullopt;
      add(*f);
    }
    if (join_.order_key && join_.order_key->qualifier == join_.left_alias) {
      auto f = left_.field(join_.order_key->column);
      if (!f) return std::nullopt;
      add(*f);
    }
    if (!left_.def) return std::nullopt;
    for (const morvalen_pgcatalog::Column& c : left_.def->columns) {
      auto f = left_.def->field_of(c.name);
      if (f && std::find(fields.begin(), fields.end(), *f) == fields.end()) return fields;
    }
    return std::nullopt;
  }

  // Decodes the fields the join reads of a kept stored left row (all of
  // them when those are not known) onto the page.
  Result<void> keep_left(const morvalen_core::RawDocument& raw, std::string_view bytes) {
    if (stored_rows_) {
      lspans_.emplace_back(lbytes_.size(), bytes.size());
      lbytes_.append(bytes);
      return {};
    }
    if (!left_fields_) return keep_decoded(bytes, lpage_);
    BsonDocument doc;
    doc.reserve(left_fields_->size());
    morvalen_core::RawElement e;
    auto it = raw.iter();
    while (it.next(e)) {
      if (std::find(left_fields_->begin(), left_fields_->end(), e.name) == left_fields_->end() ||
          doc.contains(e.name))
        continue;
      auto v = e.to_value();
      if (!v) return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, v.error()));
      doc.append(std::string(e.name), std::move(*v));
    }
    if (it.error()) return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, *it.error()));
    lpage_.push_back(std::move(doc));
    return {};
  }

  // Keeps a stored left row, decoded, when it passes the left filters.
  Result<void> take_left(std::string_view bytes) {
    const bool shaped =
        !left_filters_.empty() && left_filters_.size() <= 64 && left_shape_.in_use();
    // A row of the learnt shape matches a row read in full byte for byte
    // outside its values, its framing included.
    const bool matched = shaped && left_shape_.matches(bytes);
    if (matched) {
      // An integer column compared with an integer constant is read at
      // its offset; only a row that passes those is looked at further.
      if (quick_generation_ != left_shape_.generation()) learn_quick_filters();
      for (const QuickFilter& q : quick_) {
        const char* at = bytes.data() + q.offset;
        int64_t v = 0;
        if (q.wide) {
          std::memcpy(&v, at, sizeof v);
        } else {
          int32_t narrow = 0;
          std::memcpy(&narrow, at, sizeof narrow);
          v = narrow;
        }
        if (!integer_passes(q.op, v, q.constant)) return {};
      }
    }
    auto raw = morvalen_core::RawDocument::from(bytes);
    if (!raw)
      return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(raw.error())));
    if (shaped) {
      // The filtered columns of rows of one fixed-width shape lie at the
      // same offsets: found there, or by one walk over the row.
      uint64_t present = 0;
      left_found_.resize(left_filters_.size());
      if (matched) {
        if (quick_.size() == left_filters_.size()) return keep_left(*raw, bytes);
        left_shape_.fill(bytes, left_found_, present);
      } else {
        morvalen_core::RawElement e;
        auto it = raw->iter();
        while (it.next(e))
          for (size_t i = 0; i < left_filters_.size(); ++i)
            if ((present >> i & 1) == 0 && e.name == left_filters_[i].field) {
              left_found_[i] = e;
              present |= uint64_t{1} << i;
            }
        if (it.error())
          return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, *it.error()));
        left_shape_.learn(bytes, left_found_, present);
      }
      for (size_t i = 0; i < left_filters_.size(); ++i) {
        const SideFilter& f = left_filters_[i];
        std::optional<morvalen_core::RawElement> found;
        if ((present >> i & 1) != 0) found = left_found_[i];
        auto kept = element_kept(*f.pred, *raw, found, f.field, f.constant, f.order());
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (!*kept) return {};
      }
    } else {
      auto pass = passes_raw(*raw, left_filters_);
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (!*pass) return {};
    }
    return keep_left(*raw, bytes);
  }

  // The filters read at an offset in rows of the shape just learnt: those
  // of an integer constant whose column rows of the shape hold as an
  // integer.
  void learn_quick_filters() {
    quick_generation_ = left_shape_.generation();
    quick_.clear();
    for (size_t i = 0; i < left_filters_.size(); ++i) {
      const SideFilter& f = left_filters_[i];
      if (!f.integer) continue;
      auto at = left_shape_.value_of(i);
      if (!at || (at->first != morvalen_core::BsonType::kInt32 &&
                  at->first != morvalen_core::BsonType::kInt64))
        continue;
      quick_.push_back(QuickFilter{f.pred->op, *f.integer, at->second,
                                   at->first == morvalen_core::BsonType::kInt64});
    }
  }

  // Keeps a stored right row, decoded, when it passes the right filters.
  Result<void> take_right(std::string_view bytes) {
    if (!right_filters_.empty() || stored_rows_) {
      auto raw = morvalen_core::RawDocument::from(bytes);
      if (!raw)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(raw.error())));
      auto pass = passes_raw(*raw, right_filters_);
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (!*pass) return {};
    }
    if (stored_rows_) {
      rspans_.emplace_back(rbytes_.size(), bytes.size());
      rbytes_.append(bytes);
      return {};
    }
    return keep_decoded(bytes, right_.owned);
  }

  // Output columns resolved on the first output row, so a bad column
  // fails only when a row is produced.
  Result<void> resolve_outputs() {
    std::vector<OutputPlan> plans;
    for (size_t i = 0; i < join_.outputs.size(); ++i) {
      const morvalen_pgplan::JoinOutput& o = join_.outputs[i];
      OutputPlan p;
      p.key = keys_[i];
      if (i < join_.output_exprs.size() && join_.output_exprs[i]) p.expr = &*join_.output_exprs[i];
      if (o.column.empty()) {
        plans.push_back(std::move(p));
        continue;
      }
      p.from_left = o.qualifier == join_.left_alias ||
                    (o.qualifier != join_.right_alias && left_.has_column(o.column));
      auto f = (p.from_left ? left_ : right_).field(o.column);
      if (!f) return std::unexpected(std::move(f.error()));
      p.field = std::move(*f);
      const std::string type = column_type(p.from_left ? left_ : right_, o.column);
      if (p.expr != nullptr && !type.empty()) {
        if (const auto* chain = std::get_if<ColumnExpr::Cast>(&p.expr->value);
            chain != nullptr && !chain->source_type) {
          ColumnExpr::Cast typed = *chain;
          typed.source_type = type;
          p.typed = ColumnExpr{std::move(typed)};
        }
        // A quoted literal among COALESCE's arguments reads as the column's
        // type: coalesce(u.n, '0') answers a number, not the text.
        if (const auto* c = std::get_if<ColumnExpr::Coalesce>(&p.expr->value);
            c != nullptr && morvalen_pgplan::reads_quoted_literal_as(type)) {
          ColumnExpr::Coalesce typed = *c;
          for (std::optional<BsonValue>& arg : typed.args) {
            if (!arg || !arg->is_string()) continue;
            auto cast = morvalen_pgplan::cast_value(std::move(*arg), type);
            if (!cast) return std::unexpected(PgHandler::err(cast.error()));
            arg = std::move(*cast);
          }
          p.typed = ColumnExpr{std::move(typed)};
        }
      }
      plans.push_back(std::move(p));
    }
    outputs_ = std::move(plans);
    if (join_.order_key) {
      order_left_ = join_.order_key->qualifier == join_.left_alias;
      auto f = (order_left_ ? left_ : right_).field(join_.order_key->column);
      if (!f) return std::unexpected(std::move(f.error()));
      order_field_ = std::move(*f);
      order_labels_ = morvalen_pgplan::EnumOrder::for_type(
          column_type(order_left_ ? left_ : right_, join_.order_key->column));
    }
    return {};
  }

  // The output row of a pair of documents (or of a left row without its
  // right side), with its ordering value when asked for.
  std::optional<Result<BsonDocument>> output_row(const BsonDocument* l, const BsonDocument* r,
                                                 std::optional<BsonValue>* order_value) {
    BsonDocument row;
    row.reserve(outputs_->size());
    for (const OutputPlan& p : *outputs_) {
      const BsonDocument* side = p.from_left ? l : r;
      const BsonValue* v = p.field.empty() ? nullptr : non_null(side, p.field);
      if (p.expr != nullptr) {
        const bool applies =
            p.expr->is<ColumnExpr::Const>() || p.expr->is<ColumnExpr::Coalesce>() || v != nullptr;
        if (!applies) {
          row.append(p.key, BsonValue());
          continue;
        }
        // A timestamp enters with its sub-millisecond part.
        BsonValue input;
        if (v != nullptr) {
          auto whole = morvalen_pgplan::with_companion(*side, p.field, *v);
          input = whole ? std::move(*whole) : *v;
        }
        auto value = morvalen_pgplan::apply_column_expr(p.typed ? *p.typed : *p.expr,
                                                        std::move(input), zone_);
        if (!value) return fail(PgHandler::err(value.error()));
        row.append(p.key, std::move(*value));
        continue;
      }
      row.append(p.key, v ? *v : BsonValue());
      // A timestamp keeps its sub-millisecond part under the output key.
      if (v != nullptr && v->type() == morvalen_core::BsonType::kDateTime)
        if (const BsonValue* us = side->get(morvalen_pgplan::companion_name(p.field)))
          row.append(morvalen_pgplan::companion_name(p.key), *us);
    }
    if (order_field_ && order_value != nullptr) {
      // A timestamp orders by its whole instant, sub-millisecond part included.
      const BsonDocument* side = order_left_ ? l : r;
      const BsonValue* ov = non_null(side, *order_field_);
      order_value->reset();
      if (ov != nullptr) {
        *order_value = morvalen_pgplan::with_companion(*side, *order_field_, *ov);
        if (!*order_value) *order_value = *ov;
      }
    }
    return Result<BsonDocument>(std::move(row));
  }

 public:
  const std::optional<morvalen_pgplan::EnumOrder>& order_labels() const { return order_labels_; }
  bool ordered() const { return order_field_.has_value(); }

 private:
  PgHandler& session_;
  JoinSelect join_;
  morvalen_pgplan::TimeZoneSetting zone_;
  std::string db_;
  // Whether store reads may be left until the rows are pulled.
  bool lazy_reads_ = false;
  // Whether the caller may pull every row (no LIMIT that stops it early).
  bool all_wanted_ = true;
  // The session of the user transaction the join was opened in, if any.
  morvalen_wt::Session* block_session_ = nullptr;
  // The join's own read transaction; the store outlives it.
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::optional<morvalen_storage::UserTransactionHandle> own_txn_;
  Side left_;
  Side right_;
  std::vector<SideFilter> left_filters_;
  std::vector<SideFilter> right_filters_;
  // A paged left side: the pages still to read and the current one's rows.
  std::unique_ptr<morvalen_storage::CollectionPages> pages_;
  std::vector<BsonDocument> lpage_;
  std::string left_coll_;
  FixedRowShape left_shape_;
  std::vector<morvalen_core::RawElement> left_found_;
  // The left filters judged at an offset in rows of the learnt shape.
  struct QuickFilter {
    JoinPredOp op;
    int64_t constant;
    size_t offset;
    bool wide;  // an int64, else an int32
  };
  std::vector<QuickFilter> quick_;
  uint64_t quick_generation_ = UINT64_MAX;
  std::optional<std::vector<std::string>> left_fields_;  // read of each left row; none: all
  uint64_t left_seen_ = 0;                               // stored left rows read so far
  // Rows kept as the store holds them, decoded only as output rows are
  // made: the left page's and the held right side's, each back to back
  // in one buffer, and a probed right row of each left row.
  bool stored_rows_ = false;
  std::string lbytes_;
  std::vector<std::pair<size_t, size_t>> lspans_;
  std::vector<morvalen_core::RawDocument> lraw_;
  std::string rbytes_;
  std::vector<std::pair<size_t, size_t>> rspans_;
  std::vector<morvalen_core::RawDocument> rraw_;
  std::vector<size_t> probed_at_;  // into probed_raw_, kNoRow for none
  std::vector<std::string> probed_bytes_;
  std::vector<morvalen_core::RawDocument> probed_raw_;
  // A probed right side: the right row of each left row (none when it has
  // no match) and the rows they point into.
  bool probing_ = false;
  std::string right_coll_;
  std::vector<const BsonDocument*> probed_;
  std::vector<BsonDocument> probed_docs_;
  uint64_t probes_ = 0;
  uint64_t probe_budget_ = kLeastProbes;
  bool budget_counted_ = false;
  std::optional<std::string> right_key_;
  std::string right_date_as_;
  std::vector<SideFilter> after_;
  std::vector<bool> after_on_left_;
  std::vector<const BsonDocument*> lrows_;
  std::vector<const BsonDocument*> rrows_;
  std::optional<std::string> left_key_;
  std::string left_date_as_;
  static constexpr size_t kNoRow = SIZE_MAX;
  std::unordered_map<std::string, size_t> buckets_;
  std::vector<size_t> same_key_after_;
  std::vector<std::string> keys_;
  std::optional<std::vector<OutputPlan>> outputs_;
  std::optional<std::string> order_field_;
  std::optional<morvalen_pgplan::EnumOrder> order_labels_;
  bool order_left_ = true;
  // Where the walk stands: the left row, whether its matches have begun,
  // whether it met one, and the next right row (or bucket entry).
  size_t li_ = 0;
  bool started_left_ = false;
  bool matched_ = false;
  size_t ri_ = 0;
  size_t bucket_at_ = kNoRow;
  std::string key_;
  uint64_t pairs_ = 0;
  bool failed_ = false;
};

}  // namespace

Result<std::vector<BsonDocument>> join_docs_with(PgHandler& session, const JoinSelect& join,
                                                 const std::vector<BsonDocument>* left_given,
                                                 const std::vector<BsonDocument>* right_given,
                                                 std::optional<uint64_t> enough) {
  // Rows sorted afterwards are all needed; otherwise a LIMIT stops the
  // pairs being formed once it is met.
  if (join.order_key) enough.reset();
  auto cursor = JoinCursor::open(session, join, left_given, right_given, false, enough);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  JoinCursor& c = **cursor;
  std::vector<BsonDocument> out;
  std::vector<std::optional<BsonValue>> order_values;
  StatementMemory memory(session, kJoinRowsGrew);
  while (!enough || out.size() < *enough) {
    std::optional<BsonValue> order_value;
    auto row = c.next(join.order_key ? &order_value : nullptr);
    if (!row) break;
    if (!*row) return std::unexpected(std::move(row->error()));
    if (auto ok = memory.add(**row); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(**row));
    if (join.order_key) order_values.push_back(std::move(order_value));
  }

  if (c.ordered() && out.size() > 1) {
    const bool asc = join.order_key->ascending;
    const auto& labels = c.order_labels();
    std::vector<size_t> perm(out.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
      const auto& x = order_values[a];
      const auto& y = order_values[b];
      if (!x || !y) {
        if (!x && !y) return false;
        // NULL goes last ascending and first descending.
        return asc ? !y.has_value() : !x.has_value();
      }
      const Ordering o =
          labels ? labels->compare(*x, *y) : morvalen_pgplan::compare_constants(*x, *y);
      return asc ? o == Ordering::Less : o == Ordering::Greater;
    });
    std::vector<BsonDocument> sorted;
    sorted.reserve(out.size());
    for (size_t i : perm) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  return out;
}

Result<DocSource> join_rows_stream(PgHandler& session, const JoinSelect& join,
                                   std::optional<uint64_t> wanted) {
  auto cursor = JoinCursor::open(session, join, nullptr, nullptr, true, wanted);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::shared_ptr<JoinCursor> held(std::move(*cursor));
  return DocSource([held]() { return held->next(); });
}

}  // namespace morvalen_pgserver
