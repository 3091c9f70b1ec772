// The server's share of single-document round trips, measured with a client
// that costs almost nothing: one connection, one request at a time, driven
// from C++ so that the time is the server's and the network's, not a
// driver's. bench/perf_vs_postgres.py starts the servers, loads them and
// runs this against each:
//
//   single_doc_client mongo PORT DB COLL DOCS OPS FIRST_OP INSERT_FROM
//   single_doc_client pg CONNINFO DOCS OPS FIRST_OP INSERT_FROM
//   single_doc_client mongo-import PORT DB COLL DOCS
//   single_doc_client pg-import CONNINFO TABLE DOCS
//
// morvald is spoken to through the project's wire codec with the commands a
// driver sends (an implicit session, a transaction number on each write as
// retryable writes do, and a write's documents or statements in a document
// sequence, as the drivers send even one); PostgreSQL through libpq with prepared
// statements, as psycopg 3 runs a repeated query (settings such as
// synchronous_commit come in CONNINFO's options). For each workload (find by
// _id, update by _id with $set, insert of one document) it prints one line:
// the workload, operations per second of wall time, and operations per
// second of wall time minus the client's own CPU time.
//
// Operation i of a run reads and updates the scattered id of FIRST_OP + i,
// so that runs in turns spread over the documents as one long run does, and
// inserts INSERT_FROM + i. An update sets "n" to -(INSERT_FROM + i), a value
// no earlier run wrote: an update that changed nothing would skip the write
// (and, with sync on commit, the flush) on one side only.
//
// The import modes load documents 0..DOCS-1 and print one "import" line of
// documents per second, the same two figures: to morvald as a driver's
// insert_many sends them (ordered insert commands of 1,000 documents each,
// carried in a document sequence, with a transaction number as retryable
// writes do), to PostgreSQL as one COPY in text format (sent in blocks of
// about 64 KiB), into a table (id bigint, doc jsonb) that must exist.

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_wire/codec.h"

namespace {

using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;

constexpr int32_t kOpMsg = 2013;
const std::string kPayload(120, 'x');

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "single_doc_client: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs fn(0..ops-1) and prints the line for `name`.
void timed(const char* name, int64_t ops, const std::function<void(int64_t)>& fn) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < ops; ++i) fn(i);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double share = std::max(wall - (cpu_seconds() - cpu0), 1e-9);
  std::printf("%s %.1f %.1f\n", name, static_cast<double>(ops) / wall,
              static_cast<double>(ops) / share);
  std::fflush(stdout);
}

// The same scattered ids as the Python loops.
int64_t scattered(int64_t i, int64_t docs) { return (i * 7919) % docs; }

// ---- morvald --------------------------------------------------------------

class MongoConn {
 public:
  explicit MongoConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::random_device rd;
    std::string id(16, '\0');
    for (char& c : id) c = static_cast<char>(rd());
    BsonDocument lsid;
    lsid.append("id", BsonBinary{4, std::move(id)});
    lsid_ = std::move(lsid);
  }
  ~MongoConn() { ::close(fd_); }

  // Sends `cmd` with the session and database appended; fails on a reply
  // whose ok is not 1 or that reports write errors.
  // With `sequence` set, its documents follow the command as the kind-1
  // section `sequence_name`.
  void run(BsonDocument cmd, const std::string& db, const std::string* sequence = nullptr,
           const char* sequence_name = nullptr) {
    cmd.append("lsid", lsid_);
    cmd.append("$db", db);
    out_.clear();
    morvalen_wire::append_header(out_, {0, ++request_id_, 0, kOpMsg});
    out_.append(5, '\0');  // flag bits, then a kind-0 section
    morvalen_core::append_document(out_, cmd);
    if (sequence != nullptr) {
      out_.push_back('\1');
      const auto size = static_cast<int32_t>(4 + std::strlen(sequence_name) + 1 + sequence->size());
      out_.append(reinterpret_cast<const char*>(&size), sizeof size);
      out_.append(sequence_name, std::strlen(sequence_name) + 1);
      out_.append(*sequence);
    }
    const auto len = static_cast<int32_t>(out_.size());
    std::memcpy(out_.data(), &len, sizeof len);
    for (size_t sent = 0; sent < out_.size();) {
      const ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) die("send");
      sent += static_cast<size_t>(n);
    }
    read_exact(morvalen_wire::kHeaderSize);
    const auto header = morvalen_wire::read_header(in_);
    read_exact(static_cast<size_t>(header.message_length));
    auto msg =
        morvalen_wire::parse_op_msg(std::string_view(in_).substr(morvalen_wire::kHeaderSize));
    if (!msg) die("bad reply: " + msg.error().to_string());
    auto reply = morvalen_core::decode_document(msg->body);
    if (!reply) die("bad reply document");
    const auto* ok = reply->get("ok");
    if (ok == nullptr || !ok->is_number() || reply->get("writeErrors") != nullptr) {
      die("command failed");
    }
  }

  int64_t next_txn() { return ++txn_number_; }

 private:
  // Fills in_ up to `total` bytes.
  void read_exact(size_t total) {
    if (in_.size() > total) in_.clear();
    size_t have = in_.size();
    in_.resize(total);
    while (have < total) {
      const ssize_t n = ::recv(fd_, in_.data() + have, total - have, 0);
      if (n <= 0) die("recv");
      have += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int32_t request_id_ = 0;
  int64_t txn_number_ = 0;
  BsonDocument lsid_;
  std::string out_;
  std::string in_;
};

BsonDocument make_doc(int64_t i) {
  BsonDocument d;
  d.append("_id", i);
  d.append("k", i % 1000);
  char name[32];
  std::snprintf(name, sizeof name, "user%09lld", static_cast<long long>(i));
  d.append("name", std::string(name));
  d.append("n", i);
  d.append("payload", kPayload);
  return d;
}

void run_mongo(int port, const std::string& db, const std::string& coll, int64_t docs, int64_t ops,
               int64_t first_op, int64_t insert_from) {
  MongoConn conn(port);
  timed("find", ops, [&](int64_t i) {
    BsonDocument filter;
    filter.append("_id", scattered(first_op + i, docs));
    BsonDocument cmd;
    cmd.append("find", coll);
    cmd.append("filter", std::move(filter));
    cmd.append("limit", int32_t{1});
    cmd.append("singleBatch", true);
    conn.run(std::move(cmd), db);
  });
  timed("update", ops, [&](int64_t i) {
    BsonDocument q, set, u, stmt;
    q.append("_id", scattered(first_op + i, docs));
    set.append("n", -(insert_from + i));
    u.append("$set", std::move(set));
    stmt.append("q", std::move(q));
    stmt.append("u", std::move(u));
    std::string statements;
    morvalen_core::append_document(statements, stmt);
    BsonDocument cmd;
    cmd.append("update", coll);
    cmd.append("ordered", true);
    cmd.append("txnNumber", conn.next_txn());
    conn.run(std::move(cmd), db, &statements, "updates");
  });
  timed("insert", ops, [&](int64_t i) {
    std::string documents;
    morvalen_core::append_document(documents, make_doc(insert_from + i));
    BsonDocument cmd;
    cmd.append("insert", coll);
    cmd.append("ordered", true);
    cmd.append("txnNumber", conn.next_txn());
    conn.run(std::move(cmd), db, &documents, "documents");
  });
}

void run_mongo_import(int port, const std::string& db, const std::string& coll, int64_t docs) {
  MongoConn conn(port);
  constexpr int64_t kBatch = 1000;
  std::string batch;
  timed("import", docs, [&](int64_t i) {
    morvalen_core::append_document(batch, make_doc(i));
    if ((i + 1) % kBatch != 0 && i + 1 != docs) return;
    BsonDocument cmd;
    cmd.append("insert", coll);
    cmd.append("ordered", true);
    cmd.append("txnNumber", conn.next_txn());
    conn.run(std::move(cmd), db, &batch, "documents");
    batch.clear();
  });
}

// ---- PostgreSQL -------------------------------------------------------------

void pg_check(PGresult* res, ExecStatusType want, PGconn* conn) {
  if (PQresultStatus(res) != want) die(std::string("postgres: ") + PQerrorMessage(conn));
  PQclear(res);
}

// Room for pg_doc_into's text.
constexpr size_t kPgDocRoom = 256;

// Document `id` of make_doc as the JSON text PostgreSQL stores, written into
// `out` (kPgDocRoom bytes); returns its length.
size_t pg_doc_into(char* out, int64_t id) {
  const int n = std::snprintf(out, kPgDocRoom,
                              R"({"k": %lld, "name": "user%09lld", "n": %lld, "payload": "%s"})",
                              static_cast<long long>(id % 1000), static_cast<long long>(id),
                              static_cast<long long>(id), kPayload.c_str());
  return static_cast<size_t>(n);
}

void run_pg(const char* conninfo, int64_t docs, int64_t ops, int64_t first_op,
            int64_t insert_from) {
  PGconn* conn = PQconnectdb(conninfo);
  if (PQstatus(conn) != CONNECTION_OK) die(std::string("postgres: ") + PQerrorMessage(conn));
  pg_check(PQprepare(conn, "find", "SELECT doc FROM docs WHERE id = $1", 1, nullptr),
           PGRES_COMMAND_OK, conn);
  pg_check(PQprepare(conn, "update",
                     "UPDATE docs SET doc = jsonb_set(doc, '{n}', to_jsonb($1::bigint)) "
                     "WHERE id = $2",
                     2, nullptr),
           PGRES_COMMAND_OK, conn);
  pg_check(PQprepare(conn, "insert", "INSERT INTO docs (id, doc) VALUES ($1, $2)", 2, nullptr),
           PGRES_COMMAND_OK, conn);
  const auto exec = [&](const char* name, std::vector<std::string> params, ExecStatusType want) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    pg_check(PQexecPrepared(conn, name, static_cast<int>(values.size()), values.data(), nullptr,
                            nullptr, 0),
             want, conn);
  };
  timed("find", ops, [&](int64_t i) {
    exec("find", {std::to_string(scattered(first_op + i, docs))}, PGRES_TUPLES_OK);
  });
  timed("update", ops, [&](int64_t i) {
    exec("update",
         {std::to_string(-(insert_from + i)), std::to_string(scattered(first_op + i, docs))},
         PGRES_COMMAND_OK);
  });
  timed("insert", ops, [&](int64_t i) {
    const int64_t id = insert_from + i;
    char doc[kPgDocRoom];
    pg_doc_into(doc, id);
    exec("insert", {std::to_string(id), doc}, PGRES_COMMAND_OK);
  });
  PQfinish(conn);
}

void run_pg_import(const char* conninfo, const std::string& table, int64_t docs) {
  PGconn* conn = PQconnectdb(conninfo);
  if (PQstatus(conn) != CONNECTION_OK) die(std::string("postgres: ") + PQerrorMessage(conn));
  const std::string copy = "COPY " + table + " (id, doc) FROM STDIN";
  constexpr size_t kBlock = 64 * 1024;
  std::string block;
  const auto flush = [&] {
    if (PQputCopyData(conn, block.data(), static_cast<int>(block.size())) != 1) {
      die(std::string("postgres: ") + PQerrorMessage(conn));
    }
    block.clear();
  };
  timed("import", docs, [&](int64_t i) {
    if (i == 0) pg_check(PQexec(conn, copy.c_str()), PGRES_COPY_IN, conn);
    char doc[kPgDocRoom];
    block.append(std::to_string(i));
    block.push_back('\t');
    block.append(doc, pg_doc_into(doc, i));
    block.push_back('\n');
    if (block.size() >= kBlock) flush();
    if (i + 1 != docs) return;
    if (!block.empty()) flush();
    if (PQputCopyEnd(conn, nullptr) != 1) die(std::string("postgres: ") + PQerrorMessage(conn));
    pg_check(PQgetResult(conn), PGRES_COMMAND_OK, conn);
  });
  PQfinish(conn);
}

int64_t number(const char* text) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) die(std::string("not a count: ") + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::strcmp(argv[1], "mongo") == 0) {
    run_mongo(static_cast<int>(number(argv[2])), argv[3], argv[4], number(argv[5]), number(argv[6]),
              number(argv[7]), number(argv[8]));
    return 0;
  }
  if (argc == 7 && std::strcmp(argv[1], "pg") == 0) {
    run_pg(argv[2], number(argv[3]), number(argv[4]), number(argv[5]), number(argv[6]));
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "mongo-import") == 0) {
    run_mongo_import(static_cast<int>(number(argv[2])), argv[3], argv[4], number(argv[5]));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "pg-import") == 0) {
    run_pg_import(argv[2], argv[3], number(argv[4]));
    return 0;
  }
  std::fprintf(stderr,
               "usage: single_doc_client mongo PORT DB COLL DOCS OPS FIRST_OP INSERT_FROM\n"
               "       single_doc_client pg CONNINFO DOCS OPS FIRST_OP INSERT_FROM\n"
               "       single_doc_client mongo-import PORT DB COLL DOCS\n"
               "       single_doc_client pg-import CONNINFO TABLE DOCS\n");
  return 2;
}
