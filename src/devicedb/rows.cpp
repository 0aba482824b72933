/*
 * Reads loosely typed SQLite columns into typed values and runs queries row by row. ColInt accepts
 * an integer, a float with no fractional part, or text or blob that parses completely as a decimal
 * integer. ColIntOrZero and ColReal read NULL as 0, while the text readers read NULL as empty.
 * ForEachRow prepares, binds and steps a statement, calling back once per row. It wraps every
 * failure through WithContext, so a cancelled or expired Context appears in the error chain.
 */
#include "devicedb/rows.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvik::devicedb {
namespace {

bool ParseInt(std::string_view t, int64_t& out) {
  // from_chars accepts a leading '-' but not '+', so one '+' is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be consumed, so "12 " or "1.5" fail. The emptiness test runs after the
  // strip, so a lone "+" fails too.
  return ec == std::errc() && p == t.data() + t.size() && !t.empty();
}

bool ParseReal(const std::string& t, double& out) {
  if (t.empty()) return false;
  char* end = nullptr;
  // strtod also accepts forms such as "nan" and "inf". ColReal rejects those afterwards through
  // its isfinite check.
  out = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

}  // namespace

bool ColInt(const Stmt& s, int i, int64_t& out) {
  switch (s.ColumnType(i)) {
    case SQLITE_INTEGER:
      out = s.Int64(i);
      return true;
    case SQLITE_FLOAT: {
      double d = s.Double(i);
      // A fraction such as 2.5 is rejected while 3.0 gives 3. NaN fails the floor comparison, and
      // the 9.2e18 bound keeps the cast inside the int64 range, which also rejects infinities.
      if (d != std::floor(d) || std::fabs(d) > 9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return ParseInt(s.Text(i), out);
    default:
      return false;  // NULL
  }
}

bool ColIntOrZero(const Stmt& s, int i, int64_t& out) {
  if (s.IsNull(i)) {
    out = 0;
    return true;
  }
  return ColInt(s, i, out);
}

// An amount must be a finite number: "nan", "inf" or an overflowing REAL
// would make the whole reply impossible to write as JSON, so such a value is
// unreadable like any other text that is not a number.
bool ColReal(const Stmt& s, int i, double& out) {
  switch (s.ColumnType(i)) {
    case SQLITE_NULL:
      out = 0;
      return true;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = s.Double(i);
      break;
    default:
      if (!ParseReal(s.Text(i), out)) return false;
      break;
  }
  return std::isfinite(out);
}

std::string ColText(const Stmt& s, int i) { return s.Text(i); }

void ColTextInto(const Stmt& s, int i, std::string& out) {
  // Text is fetched before its byte count, as SQLite requires, so the count refers to the UTF-8
  // form. Using the length instead of the terminator keeps embedded NULs and reuses out's
  // capacity.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), i));
  if (p == nullptr) {
    out.clear();
    return;
  }
  out.assign(p, static_cast<size_t>(sqlite3_column_bytes(s.raw(), i)));
}

Error WithContext(const Context& ctx, const Error& err) {
  // Deadline and cancellation errors already name their cause, so they are returned as they are
  // and not chained to the context a second time.
  if (err.Is(ErrorKind::kDeadlineExceeded) || err.Is(ErrorKind::kCancelled)) return err;
  // Keeps err's message but puts the context's own error in the chain, so callers can test the
  // kind of the context error.
  if (auto cerr = ctx.Err()) return Error::WithCause(err.Message(), *cerr);
  return err;
}

Status ForEachRow(const Context& ctx, SqliteConn& conn, std::string_view sql,
                  const std::function<void(Stmt&)>& bind,
                  const std::function<void(const Stmt&)>& row, std::string_view what) {
  auto stmt = conn.Prepare(sql);
  if (!stmt.ok()) return Error::Wrap(what, WithContext(ctx, stmt.error()));
  // bind is a std::function and may be empty, for queries without parameters.
  if (bind) bind(*stmt);
  // first tells a failure of the first step, which is reported under `what`, apart from one in the
  // middle of iteration.
  for (bool first = true;; first = false) {
    auto step = stmt->Step();
    if (!step.ok()) {
      return Error::Wrap(first ? what : std::string_view("rows iteration failed"),
                         WithContext(ctx, step.error()));
    }
    // Step yields false once there are no more rows, which ends the loop successfully.
    if (!*step) return OkStatus();
    row(*stmt);
  }
}

}  // namespace orvik::devicedb
