#include "connect/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "connect/pg_text.h"
#include "connect/pq_api.h"
#include "connect/sql.h"
#include "runtime/instance.h"
#include "stdlib/args.h"

namespace tavik::connect {

using runtime::Value;
using Clock = std::chrono::steady_clock;

namespace {

// A libpq message on one line, without its trailing newline.
std::string OneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // A line break and the indentation after it become one blank.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out.push_back(text[i]);
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
    out.push_back(' ');
  }
  return out;
}

// A server error as "SEVERITY: message (SQLSTATE code)"; other failures as libpq's text.
base::Error ResultError(const PGresult* res, PGconn* conn) {
  const char* severity = res ? Pq().resultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = res ? Pq().resultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = res ? Pq().resultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (severity && primary && code) {
    return base::Error(base::Sprintf("%s: %s (SQLSTATE %s)", severity, primary, code));
  }
  if (res && *Pq().resultErrorMessage(res)) {
    return base::Error(OneLine(Pq().resultErrorMessage(res)));
  }
  return base::Error(OneLine(Pq().errorMessage(conn)));
}

struct ResultFree {
  void operator()(PGresult* r) const { Pq().clear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// The parameters as libpq takes them: NUL-terminated texts, the server infers their types.
class ParamTexts {
 public:
  explicit ParamTexts(const std::vector<Param>& params) {
    texts_.reserve(params.size());
    for (const Param& p : params) texts_.push_back(Text(p));
    for (const auto& t : texts_) ptrs_.push_back(t ? t->c_str() : nullptr);
  }
  int Count() const { return static_cast<int>(ptrs_.size()); }
  const char* const* Values() const { return ptrs_.data(); }

 private:
  static std::optional<std::string> Text(const Param& p) {
    struct V {
      std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
      std::optional<std::string> operator()(const std::string& s) const { return s; }
      std::optional<std::string> operator()(int64_t i) const { return std::to_string(i); }
      std::optional<std::string> operator()(bool b) const {
        return std::string(b ? "true" : "false");
      }
      std::optional<std::string> operator()(double d) const {
        if (d != d) return std::string("NaN");
        if (d > 1.7976931348623157e308) return std::string("Infinity");
        if (d < -1.7976931348623157e308) return std::string("-Infinity");
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, r.ptr);
      }
    };
    return std::visit(V{}, p);
  }

  std::vector<std::optional<std::string>> texts_;
  std::vector<const char*> ptrs_;
};

// The position (from 1) of the first text parameter holding a NUL byte, or 0. PostgreSQL text
// cannot hold one, and libpq would end the value there: "admin\0x" would be sent as "admin".
size_t NulParam(const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const auto* s = std::get_if<std::string>(&params[i]);
    if (s && s->find('\0') != std::string::npos) return i + 1;
  }
  return 0;
}

// What a finished statement gave: its result, or why there is none.
struct Outcome {
  ResultPtr result;
  base::Error error;
  bool timed_out = false;
};

// Requests to cancel a statement that are still waiting for the server to close them.
std::atomic<int> cancels_in_flight{0};
constexpr int kMaxCancelsInFlight = 16;

// One server connection; shared by the object's methods and the run's clean-up.
class PgConnection {
 public:
  PgConnection(PGconn* conn, PgLimits limits) : conn_(conn), limits_(limits) {}
  ~PgConnection() { Close(); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  std::mutex& mu() { return mu_; }
  bool closed() const { return conn_ == nullptr; }  // under mu

  void Close() {
    std::lock_guard lock(mu_);
    CloseLocked();
  }

  // Runs one statement under the statement limit (under mu). Past the limit the server is asked
  // to cancel it and its end is awaited for the grace time, so the connection stays usable; a
  // server that stays silent past that too loses the connection, which is then closed.
  Outcome Run(const Statement& s) {
    Outcome out;
    if (const size_t at = NulParam(s.params)) {
      out.error = base::Error(
          base::Sprintf("parameter $%d holds a NUL byte, which PostgreSQL text cannot carry", at));
      return out;
    }
    const ParamTexts params(s.params);
    Limits clock(limits_);
    const auto failed = [&] {
      out.error = base::Error(OneLine(Pq().errorMessage(conn_)));
      return std::move(out);
    };
    // What a wait that did not end ready makes of the statement.
    const auto stopped = [&](Wait w) { return w == Wait::kFailed ? failed() : Abandon(); };
    if (!Pq().sendQueryParams(conn_, s.text.c_str(), params.Count(), nullptr, params.Values(),
                              nullptr, nullptr, 0)) {
      return failed();
    }
    if (const Wait w = Flush(clock); w != Wait::kReady) return stopped(w);
    for (;;) {
      if (const Wait w = AwaitResult(clock); w != Wait::kReady) return stopped(w);
      ResultPtr res(Pq().getResult(conn_));
      if (!res) break;
      const ExecStatusType status = Pq().resultStatus(res.get());
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        // A script has no stream to copy from or to: refuse the data, or read it and drop it,
        // so the statement ends instead of waiting for ever.
        if (const Wait w = EndCopy(status, clock); w != Wait::kReady) return stopped(w);
        continue;
      }
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
          status == PGRES_NONFATAL_ERROR) {
        if (!out.error) out.error = ResultError(res.get(), conn_);
      } else if (!out.result) {
        out.result = std::move(res);
      }
    }
    if (clock.timed_out) {
      // The server may signal the statement's process more than once per cancel request, the
      // last time just before it closes the request's connection: a signal still on its way
      // would cancel the next statement instead. So the request must be answered first.
      if (clock.cancel_answered.valid()) clock.cancel_answered.wait_until(clock.end);
      out.timed_out = true;
      out.result.reset();
      out.error = base::Error(TimedOutText() + " and was cancelled");
    } else if (!out.error && !out.result) {
      out.error = base::Error(OneLine(Pq().errorMessage(conn_)));
    }
    return out;
  }

 private:
  enum class Wait { kReady, kFailed, kAbandoned };

  // The deadlines of one statement: its limit, then the grace after the cancel.
  struct Limits {
    explicit Limits(const PgLimits& l) : grace(l.cancel_grace), end(Clock::now() + l.statement) {}
    std::chrono::milliseconds grace;
    Clock::time_point end;
    bool timed_out = false;
    std::future<void> cancel_answered;  // ready once the server has closed the cancel request
  };

  static std::string LimitText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
  }

  std::string TimedOutText() const {
    return "statement timed out after " + LimitText(limits_.statement);
  }

  // The statement is given up: the connection may still carry its answer, so it is closed.
  Outcome Abandon() {
    CloseLocked();
    Outcome out;
    out.timed_out = true;
    out.error = base::Error(base::Sprintf(
        "%s and was cancelled; the server did not end it within %s, so the connection was closed",
        TimedOutText(), LimitText(limits_.cancel_grace)));
    return out;
  }

  void CloseLocked() {
    if (!conn_) return;
    Pq().finish(conn_);
    conn_ = nullptr;
  }

  // Waits until the socket is ready for `events`. At the statement limit the server is asked
  // once to cancel the statement and the grace starts; past the grace the statement is given up.
  Wait Await(Limits& clock, short events) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= clock.end) {
        if (clock.timed_out) return Wait::kAbandoned;
        clock.timed_out = true;
        clock.end = now + clock.grace;
        clock.cancel_answered = Cancel();
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(clock.end - now);
      pollfd p{Pq().socket(conn_), events, 0};
      if (p.fd < 0) return Wait::kFailed;
      const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc > 0) return Wait::kReady;
      if (rc < 0 && errno != EINTR) return Wait::kFailed;
    }
  }

  // Sends what libpq holds back (the connection does not block), reading meanwhile so that a
  // server that answers while it reads is never stuck on a full socket.
  Wait Flush(Limits& clock) {
    for (;;) {
      const int rc = Pq().flush(conn_);
      if (rc == 0) return Wait::kReady;
      if (rc < 0) return Wait::kFailed;
      if (const Wait w = Await(clock, POLLIN | POLLOUT); w != Wait::kReady) return w;
      if (!Pq().consumeInput(conn_)) return Wait::kFailed;
    }
  }

  // Waits until a result can be taken without blocking. An answer read whole before the
  // server closed the connection is still taken.
  Wait AwaitResult(Limits& clock) {
    for (;;) {
      const bool open = Pq().consumeInput(conn_);
      if (!Pq().isBusy(conn_)) return Wait::kReady;
      if (!open) return Wait::kFailed;
      if (const Wait w = Await(clock, POLLIN); w != Wait::kReady) return w;
    }
  }

  Wait EndCopy(ExecStatusType status, Limits& clock) {
    if (status == PGRES_COPY_OUT) {
      for (;;) {
        char* buf = nullptr;
        const int n = Pq().getCopyData(conn_, &buf, 1);
        if (n > 0) {
          Pq().freemem(buf);
        } else if (n == 0) {
          if (const Wait w = Await(clock, POLLIN); w != Wait::kReady) return w;
          if (!Pq().consumeInput(conn_)) return Wait::kFailed;
        } else {
          return n == -1 ? Wait::kReady : Wait::kFailed;
        }
      }
    }
    for (;;) {
      const int rc = Pq().putCopyEnd(conn_, "COPY FROM STDIN is not supported here");
      if (rc == 1) return Flush(clock);
      if (rc < 0) return Wait::kFailed;
      if (const Wait w = Await(clock, POLLOUT); w != Wait::kReady) return w;
    }
  }

  // Asks the server to cancel the running statement. libpq's request opens a connection of its
  // own and waits, without a limit, for the server to close it, so it runs on a thread of its
  // own, and the statement waits for it only as long as the grace. Past a few such requests
  // still waiting, none is sent: the grace then runs out and the closed connection ends the
  // statement. The future is ready once the server has answered (invalid when none was sent).
  std::future<void> Cancel() {
    PGcancel* cancel = Pq().getCancel(conn_);
    if (!cancel) return {};
    if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
      cancels_in_flight.fetch_sub(1);
      Pq().freeCancel(cancel);
      return {};
    }
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> future = answered->get_future();
    try {
      std::thread([cancel, answered] {
        char err[256];
        Pq().cancel(cancel, err, sizeof err);
        Pq().freeCancel(cancel);
        cancels_in_flight.fetch_sub(1);
        answered->set_value();
      }).detach();
    } catch (const std::system_error&) {
      cancels_in_flight.fetch_sub(1);
      Pq().freeCancel(cancel);
      return {};
    }
    return future;
  }

  std::mutex mu_;
  PGconn* conn_;
  const PgLimits limits_;
};

// The values of one result as row objects; a value that cannot be held fails.
base::Result<std::vector<Value>> Rows(const PGresult* res) {
  const PqApi& pq = Pq();
  const int width = pq.nfields(res);
  std::vector<std::string> names;
  std::vector<Oid> types;
  for (int c = 0; c < width; ++c) {
    names.emplace_back(pq.fname(res, c));
    types.push_back(pq.ftype(res, c));
  }
  const RowBuilder builder(std::move(names));
  const int count = pq.ntuples(res);
  std::vector<Value> rows;
  rows.reserve(count);
  std::vector<Value> values;
  for (int r = 0; r < count; ++r) {
    values.clear();
    values.reserve(width);
    for (int c = 0; c < width; ++c) {
      if (pq.getisnull(res, r, c)) {
        values.push_back(Value::Null());
        continue;
      }
      const std::string_view text(pq.getvalue(res, r, c), pq.getlength(res, r, c));
      auto cell = DecodePgText(types[c], text);
      if (!cell) return cell.error();
      values.push_back(ScriptValue(std::move(*cell)));
    }
    rows.push_back(builder.Build(std::move(values)));
  }
  return rows;
}

// The count at the end of a command tag ("UPDATE 3", "INSERT 0 1"); 0 when there is none.
int64_t TagCount(std::string_view tag) {
  size_t start = tag.size();
  while (start > 0 && tag[start - 1] >= '0' && tag[start - 1] <= '9') --start;
  int64_t n = 0;
  std::from_chars(tag.data() + start, tag.data() + tag.size(), n);
  return n;
}

base::Result<Value> Query(const runtime::Context& ctx, PgConnection& conn, const Value& self,
                          runtime::Args args) {
  auto s = QueryArgs(ctx, "postgres.query", args);
  if (!s) return s.error();
  std::vector<Value> rows;
  {
    std::lock_guard lock(conn.mu());
    if (conn.closed()) return ctx.Errorf("postgres baglantisi kapali");
    Outcome out = conn.Run(*s);
    if (out.timed_out) return ctx.Errorf("sorgu sonucu okunamadi: %v", out.error);
    if (out.error) return ctx.Errorf("sorgu calistirilamadi: %v", out.error);
    auto read = Rows(out.result.get());
    if (!read) return ctx.Errorf("satir okunamadi: %v", read.error());
    rows = std::move(*read);
  }
  self.AsInstance()->Fields->Set("rows", Value(NewRowsInstance(std::move(rows))));
  return self;
}

base::Result<Value> Execute(const runtime::Context& ctx, PgConnection& conn, runtime::Args args) {
  auto s = QueryArgs(ctx, "postgres.execute", args);
  if (!s) return s.error();
  std::lock_guard lock(conn.mu());
  if (conn.closed()) return ctx.Errorf("postgres baglantisi kapali");
  Outcome out = conn.Run(*s);
  if (out.error) return ctx.Errorf("komut calistirilamadi: %v", out.error);
  return runtime::NewInt(TagCount(Pq().cmdStatus(out.result.get())));
}

}  // namespace

base::Result<PgParams> PostgresParams(const runtime::Context& ctx, const runtime::Object& options) {
  auto host = OptionText(options, "host");
  const int64_t port = OptionInt(options, "port").value_or(5432);
  auto user = OptionText(options, "user");
  if (!user || IsBlank(*user)) return ctx.Errorf("postgres icin 'user' alani gereklidir");
  auto database = OptionText(options, "database");
  if (!database || IsBlank(*database)) {
    return ctx.Errorf("postgres icin 'database' alani gereklidir");
  }
  auto password = OptionText(options, "password");
  auto sslmode = OptionText(options, "sslmode");
  PgParams p;
  p.emplace_back("host", host && !IsBlank(*host) ? std::string(*host) : "localhost");
  p.emplace_back("port", std::to_string(port));
  p.emplace_back("user", std::string(*user));
  p.emplace_back("dbname", std::string(*database));
  p.emplace_back("sslmode", sslmode && !IsBlank(*sslmode) ? std::string(*sslmode) : "prefer");
  if (password && !password->empty()) p.emplace_back("password", std::string(*password));
  return p;
}

base::Result<Value> NewPostgres(const runtime::Context& ctx, runtime::Args args,
                                const PgLimits& limits) {
  constexpr std::string_view kName = "new postgres";
  if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  auto options = stdlib::ArgObject(ctx, kName, args, 0);
  if (!options) return options.error();
  auto params = PostgresParams(ctx, **options);
  if (!params) return params.error();

  PgParams all = std::move(*params);
  // libpq counts the limit in whole seconds, at least 2.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limits.connect).count();
  all.emplace_back("connect_timeout", std::to_string(std::max<int64_t>(seconds, 2)));
  all.emplace_back("client_encoding", "UTF8");
  // Dates are read in the ISO style; the zone and every other setting stay the server's.
  all.emplace_back("options", "-c DateStyle=ISO");
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : all) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto pq = LoadPq();
  if (!pq) return ctx.Errorf("postgres baglantisi kurulamadi: %v", pq.error());
  PGconn* raw = (*pq)->connectdbParams(keys.data(), values.data(), 0);
  if (!raw) return ctx.Errorf("postgres baglantisi kurulamadi: %v", base::Error("out of memory"));
  if (Pq().status(raw) != CONNECTION_OK) {
    base::Error err(OneLine(Pq().errorMessage(raw)));
    Pq().finish(raw);
    return ctx.Errorf("postgres baglantisi kurulamadi: %v", err);
  }
  // Statements never block the thread: every wait is a poll under the statement's limits.
  if (Pq().setnonblocking(raw, 1) != 0) {
    base::Error err(OneLine(Pq().errorMessage(raw)));
    Pq().finish(raw);
    return ctx.Errorf("postgres baglantisi kurulamadi: %v", err);
  }
  auto conn = std::make_shared<PgConnection>(raw, limits);
  ctx.OnClose([conn] { conn->Close(); });

  auto inst = runtime::NewInstance("postgres");
  inst->Fields->Set("rows", Value(NewRowsInstance({})));
  const Value self(inst);
  inst->Methods["query"] =
      Value(runtime::NewBoundNative("postgres.query", self,
                                    [conn](const runtime::Context& c, const Value& bound,
                                           runtime::Args a) { return Query(c, *conn, bound, a); }));
  inst->Methods["execute"] = Value(runtime::NewNative(
      "postgres.execute",
      [conn](const runtime::Context& c, runtime::Args a) { return Execute(c, *conn, a); }));
  inst->Methods["close"] = Value(runtime::NewNative(
      "postgres.close", [conn](const runtime::Context& c, runtime::Args a) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(c, "postgres.close", a, 0, 0); !st) return st.error();
        conn->Close();
        return Value::Null();
      }));
  inst->Methods["is_closed"] = Value(runtime::NewNative(
      "postgres.is_closed", [conn](const runtime::Context&, runtime::Args) -> base::Result<Value> {
        std::lock_guard lock(conn->mu());
        return Value::Bool(conn->closed());
      }));
  return self;
}

}  // namespace tavik::connect
