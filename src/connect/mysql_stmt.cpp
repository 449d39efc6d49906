/*
 * Runs SQL through server-side prepared statements and turns the rows into script values.
 * StatementCache finds or prepares a statement by its text; Execute binds the parameters and sends
 * it; then ReadRows fetches row by row into the buffers BindColumns attached, while Run does its
 * own Execute and takes only the counts. Column buffers belong to the PreparedStatement and are
 * kept from one execution to the next. ReadRows relies on the byte count Execute stores just
 * before sending, so it must follow an Execute.
 */
#include "connect/mysql_stmt.h"

#include <errmsg.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "connect/mysql_api.h"

namespace tavik::connect {

using runtime::Value;

namespace {

// Only codes from 1 up to, but not including, CR_MIN_ERROR get the prefix: 1064 with state 42000
// gives "Error 1064 (42000): ...". With other codes, 0 included, the text stands alone.
base::Error Coded(unsigned code, const char* state, const char* text) {
  if (code > 0 && code < CR_MIN_ERROR) {
    return base::Error(base::Sprintf("Error %d (%s): %s", code, state, text));
  }
  return base::Error(text);
}

bool IsInteger(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// MYSQL_TYPE_TIME is left out because it names no day: BindColumns reads it into a byte buffer, so
// it reaches the script as text such as 03:04:05.
bool IsDateTime(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

// Date and time columns hold no zone: they are read as UTC. The zero date reads as the
// earliest point in time of the calendar, 0001-01-01T00:00:00Z, and a zero month or day (which
// the server allows in a date) as the first. A field out of its range (never from a sound
// server) fails rather than name another day.
base::Result<TimePoint> FromMySQLTime(const MYSQL_TIME& t) {
  // Has to come before the month and day defaults below, which would turn the zero date into the
  // first of January of year 0.
  if (t.year == 0 && t.month == 0 && t.day == 0)
    return TimePoint{DaysFromCivil(1, 1, 1) * 86400, 0};
  if (t.year > 9999 || t.month > 12 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 59) {
    return base::Error(base::Sprintf("date and time out of range: %d-%d-%d %d:%d:%d", t.year,
                                     t.month, t.day, t.hour, t.minute, t.second));
  }
  const int64_t month = t.month == 0 ? 1 : t.month, day = t.day == 0 ? 1 : t.day;
  // The fraction of a second is dropped: 03:04:05.678 adds 3 * 3600 + 4 * 60 + 5 = 11045 seconds
  // to the day.
  return TimePoint{DaysFromCivil(t.year, month, day) * 86400 + int64_t{t.hour} * 3600 +
                       int64_t{t.minute} * 60 + int64_t{t.second},
                   0};
}

}  // namespace

// What the connection has received so far, counted by the kernel; nullopt when it cannot tell.
std::optional<uint64_t> BytesReceived(MYSQL* m) {
  tcp_info info{};
  socklen_t len = sizeof info;
  const int fd = static_cast<int>(MySql().get_socket(m));
  // An older kernel may fill a shorter tcp_info and says so in len, so the field counts only if it
  // was written. On a socket that is not TCP the call fails, and the nullopt makes ReadRows skip
  // its length check.
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

base::Error ClientError(MYSQL* m) {
  return Coded(MySql().errnum(m), MySql().sqlstate(m), MySql().error(m));
}

base::Result<std::unique_ptr<PreparedStatement>> PreparedStatement::Prepare(MYSQL* m,
                                                                            std::string_view text) {
  MYSQL_STMT* stmt = MySql().stmt_init(m);
  if (!stmt) return ClientError(m);
  // Owned before the prepare, so a failed one closes the handle through the destructor; the error
  // is built from the handle before that happens.
  std::unique_ptr<PreparedStatement> p(new PreparedStatement(m, stmt));
  if (MySql().stmt_prepare(stmt, text.data(), text.size()) != 0) return p->Fault();
  return p;
}

PreparedStatement::~PreparedStatement() { MySql().stmt_close(stmt_); }

base::Error PreparedStatement::Fault() const {
  // Some failures (a lost link, a stopped fetch) are recorded on the connection only.
  if (MySql().stmt_errno(stmt_) == 0 && MySql().errnum(m_) != 0) return ClientError(m_);
  return Coded(MySql().stmt_errno(stmt_), MySql().stmt_sqlstate(stmt_), MySql().stmt_error(stmt_));
}

base::Status PreparedStatement::Execute(const std::vector<Param>& params) {
  // stmt_bind_param is not told how long the array is and reads one bind per placeholder, so too
  // few parameters would make it read past the end.
  const unsigned long want = MySql().stmt_param_count(stmt_);
  if (want != params.size()) {
    return base::Error(
        base::Sprintf("the statement takes %d parameters, %d given", want, params.size()));
  }
  // All four vectors get their full size before the loop because the binds keep pointers to their
  // elements, which growth would move. They must live until stmt_execute returns, since the
  // library reads the values only then.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<int64_t> ints(params.size());
  std::vector<double> doubles(params.size());
  // Not std::vector<bool>, whose packed bits have no address to bind.
  std::vector<signed char> bools(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Param& p = params[i];
    if (const auto* s = std::get_if<std::string>(&p)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      // Points into `params` without a copy; the cast is needed only because MYSQL_BIND also
      // serves for results.
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
      b.length_value = s->size();
      b.length = &b.length_value;
    } else if (const auto* n = std::get_if<int64_t>(&p)) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const auto* d = std::get_if<double>(&p)) {
      doubles[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (const auto* t = std::get_if<bool>(&p)) {
      bools[i] = *t ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &bools[i];
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!binds.empty() && MySql().stmt_bind_param(stmt_, binds.data()) != 0) return Fault();
  // Read before the statement is sent, so that all of the server's answer counts towards the
  // difference ReadRows checks.
  received_before_ = BytesReceived(m_);
  if (MySql().stmt_execute(stmt_) != 0) return Fault();
  return {};
}

base::Status PreparedStatement::BindColumns(MYSQL_RES* meta) {
  const unsigned count = MySql().num_fields(meta);
  const MYSQL_FIELD* fields = MySql().fetch_fields(meta);
  columns_.assign(count, Column{});
  result_binds_.assign(count, MYSQL_BIND{});
  names_.clear();
  for (unsigned c = 0; c < count; ++c) {
    const MYSQL_FIELD& f = fields[c];
    // Copied, because ReadRows frees the metadata as soon as this method returns.
    names_.emplace_back(f.name, f.name_length);
    Column& col = columns_[c];
    MYSQL_BIND& b = result_binds_[c];
    std::memset(&b, 0, sizeof b);
    b.is_null = &col.is_null;
    b.error = &col.error;
    b.length = &col.length;
    if (IsInteger(f.type)) {
      const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      // Narrower unsigned types fit into int64_t, as INT UNSIGNED 4000000000 does; only a 64-bit
      // one can exceed it and has to be read back as uint64_t.
      col.kind = is_unsigned && f.type == MYSQL_TYPE_LONGLONG ? Column::kUnsigned : Column::kSigned;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &col.i;
      b.is_unsigned = is_unsigned;
    } else if (f.type == MYSQL_TYPE_FLOAT) {
      col.kind = Column::kFloat;
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &col.f;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      col.kind = Column::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &col.d;
    } else if (IsDateTime(f.type)) {
      col.kind = Column::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &col.time;
    } else {
      col.kind = Column::kBytes;
      // Just a starting size. A value of 600 bytes is first fetched truncated, then ReadRows grows
      // the buffer to 600 and fetches it again.
      col.bytes.resize(64);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = col.bytes.data();
      b.buffer_length = col.bytes.size();
    }
  }
  if (MySql().stmt_bind_result(stmt_, result_binds_.data()) != 0) return Fault();
  return {};
}

base::Result<std::vector<Value>> PreparedStatement::ReadRows() {
  // Rows come straight off the connection without being stored first, so after an early return the
  // unread ones would block its next command.
  struct Release {
    MYSQL_STMT* s;
    ~Release() { MySql().stmt_free_result(s); }
  } release{stmt_};
  std::vector<Value> rows;
  if (MySql().stmt_field_count(stmt_) == 0) return rows;
  // A repeated statement with the same number of columns keeps its names, binds and grown buffers.
  if (!columns_bound_ || MySql().stmt_field_count(stmt_) != columns_.size()) {
    MYSQL_RES* meta = MySql().stmt_result_metadata(stmt_);
    if (!meta)
      return base::Error(Fault().Message(), std::make_shared<ReadFault>(ReadFault::kColumns));
    base::Status st = BindColumns(meta);
    MySql().free_result(meta);
    if (!st)
      return base::Error(st.error().Message(), std::make_shared<ReadFault>(ReadFault::kColumns));
    columns_bound_ = true;
  }
  const RowBuilder builder(names_);
  std::vector<Value> values;
  for (;;) {
    const int rc = MySql().stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1)
      return base::Error(Fault().Message(), std::make_shared<ReadFault>(ReadFault::kRows));
    bool rebind = false;
    // A truncated row is still a row: its null flags and full lengths are set, and only byte
    // columns that did not fit need a second fetch.
    for (unsigned c = 0; c < columns_.size() && rc == MYSQL_DATA_TRUNCATED; ++c) {
      Column& col = columns_[c];
      if (col.kind != Column::kBytes || col.is_null || col.length <= col.bytes.size()) continue;
      // The client library takes a value's length from the row as the server wrote it and
      // would copy that much from its buffer: a length past what has arrived is refused.
      const std::optional<uint64_t> received = BytesReceived(m_);
      // If 1000 bytes had arrived at execution and 1200 have now, a value of more than 200 bytes
      // is refused.
      if (received && received_before_ && col.length > *received - *received_before_) {
        return base::Error(
            base::Sprintf("the server announced a value of %d bytes, more than it sent",
                          static_cast<uint64_t>(col.length)),
            std::make_shared<ReadFault>(ReadFault::kRow));
      }
      // Grow the buffer for this and later rows, then fetch the whole value again.
      col.bytes.resize(col.length);
      MYSQL_BIND& b = result_binds_[c];
      b.buffer = col.bytes.data();
      b.buffer_length = col.bytes.size();
      if (MySql().stmt_fetch_column(stmt_, &b, c, 0) != 0) {
        return base::Error(Fault().Message(), std::make_shared<ReadFault>(ReadFault::kRow));
      }
      rebind = true;
    }
    // Build was given the vector as an rvalue and may have taken its storage, so it is set up anew
    // for each row.
    values.clear();
    values.reserve(columns_.size());
    for (Column& col : columns_) {
      // Tested first, since the buffer of a null column may still hold an earlier row's value.
      if (col.is_null) {
        values.push_back(Value::Null());
        continue;
      }
      switch (col.kind) {
        case Column::kSigned:
          values.push_back(ScriptValue(Cell{col.i}));
          break;
        case Column::kUnsigned:
          values.push_back(ScriptValue(Cell{static_cast<uint64_t>(col.i)}));
          break;
        case Column::kFloat:
          values.push_back(ScriptValue(Cell{static_cast<double>(col.f)}));
          break;
        case Column::kDouble:
          values.push_back(ScriptValue(Cell{col.d}));
          break;
        case Column::kTime: {
          auto time = FromMySQLTime(col.time);
          if (!time) {
            return base::Error(time.error().Message(),
                               std::make_shared<ReadFault>(ReadFault::kRow));
          }
          values.push_back(ScriptValue(Cell{*time}));
          break;
        }
        case Column::kBytes:
          // The buffer stays as large as the longest value so far, so bytes past `length` may be
          // left over from earlier rows.
          values.push_back(ScriptValue(Cell{Bytes{col.bytes.substr(0, col.length)}}));
          break;
      }
    }
    rows.push_back(builder.Build(std::move(values)));
    // The library still holds the addresses from the last bind, which the resize may have freed;
    // it needs the new ones before the next fetch.
    if (rebind && MySql().stmt_bind_result(stmt_, result_binds_.data()) != 0) {
      return base::Error(Fault().Message(), std::make_shared<ReadFault>(ReadFault::kRow));
    }
  }
  return rows;
}

base::Result<CommandResult> PreparedStatement::Run(const std::vector<Param>& params) {
  if (auto st = Execute(params); !st) return st.error();
  CommandResult r;
  // A SELECT run as a command leaves rows pending, which have to be taken off the connection
  // before its next command.
  if (MySql().stmt_field_count(stmt_) > 0) {
    MySql().stmt_store_result(stmt_);
    MySql().stmt_free_result(stmt_);
  }
  const my_ulonglong affected = MySql().stmt_affected_rows(stmt_);
  // The library marks a missing count with -1 cast to unsigned; it is reported as 0.
  r.affected = affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(affected);
  r.insert_id = static_cast<int64_t>(MySql().stmt_insert_id(stmt_));
  return r;
}

// The cache keeps ownership, so the pointer is good only until Clear() or a later Prepare that
// finds the cache full. A text that fails to prepare is not stored and goes to the server again
// next time.
base::Result<PreparedStatement*> StatementCache::Prepare(const std::string& text) {
  if (auto it = cache_.find(text); it != cache_.end()) return it->second.get();
  auto p = PreparedStatement::Prepare(m_, text);
  if (!p) return p.error();
  // With 64 statements held, a new text closes them all. This comes after the prepare, so a faulty
  // text does not cost the cache its contents.
  if (cache_.size() >= kCapacity) cache_.clear();
  PreparedStatement* raw = p->get();
  cache_.emplace(text, std::move(*p));
  return raw;
}

}  // namespace tavik::connect
