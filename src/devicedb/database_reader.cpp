/*
 * Reads each device's SQLite database into an in-memory DeviceData summary keyed by fiscal number,
 * and answers history queries (operators, tax rates, shifts, checks, check items, check search)
 * against the same files. LoadDevicesData starts one thread per enabled device; each runs
 * LoadDevice on a handle of its own, and Store publishes the record under mu_ and broadcasts it
 * through the hub. WaitForLoads blocks until the waiter thread of every batch has finished.
 * History queries share handles cached per path by GetDB, which CloseDBCache and ClearData
 * release. Stored records are replaced as a whole, so UpdatePayForms copies a record before it
 * edits it.
 */
#include "devicedb/database_reader.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "devicedb/rows.h"
#include "messaging/hub.h"
#include "messaging/message.h"

namespace orvik::devicedb {
namespace {

// Status of the three offline statements, read together.
struct OfflineStatus {
  // Set when the first query finds a document with offline 2 or 3 and doctype 9; since then holds
  // that row's dt text.
  bool offline = false;
  std::string since;
  // Number of ksef rows with offline = 2, counted only when offline is set; 0 if that count fails
  // with anything but a timeout.
  int64_t count = 0;
  // Number of fns rows whose used column is NULL; 0 if the count fails with anything but a
  // timeout.
  int64_t reserved = 0;
};

// Result of the open-shift query: found marks a matching row, whose ID and DATEBEG text fill id
// and start.
struct ShiftStatus {
  bool found = false;
  int64_t id = 0;
  std::string start;
};

}  // namespace

// Builds a handle for one device file that is configured never to create the file. Both the
// per-load handle in LoadDevice and the cached handles in GetDB come from here.
std::shared_ptr<SqliteDb> OpenDeviceDB(const std::string& path) {
  // SQLite reads a name that starts with "file:" as a URI, whose parameters
  // could ask for the file to be created ("mode=rwc"). A register's Path is
  // always a plain file name: keep it one.
  std::string name = path;
  // Case-insensitive test for a leading "file:". For example, "File:x.db" becomes "./File:x.db",
  // which SQLite reads as a relative path and not as a URI.
  if (name.size() >= 5 && (name[0] == 'f' || name[0] == 'F') &&
      (name[1] == 'i' || name[1] == 'I') && (name[2] == 'l' || name[2] == 'L') &&
      (name[3] == 'e' || name[3] == 'E') && name[4] == ':') {
    name = "./" + name;
  }
  // Each handle gets create off, a maximum lifetime of five seconds and a busy timeout of zero.
  SqliteDb::Options o;
  o.create = false;
  o.max_lifetime = std::chrono::seconds(5);
  o.busy_timeout_ms = 0;
  return std::make_shared<SqliteDb>(name, o);
}

// Counts as a timeout when the error itself is a deadline error, or when the given context has
// ended with one. The latter covers failures that surface as some other error once a deadline has
// passed.
bool IsTimeout(const Error& err, const Context& ctx) {
  if (err.Is(ErrorKind::kDeadlineExceeded)) return true;
  auto cerr = ctx.Err();
  return cerr && cerr->Is(ErrorKind::kDeadlineExceeded);
}

// Always hands out the reader inside a shared_ptr, because LoadDevicesData calls shared_from_this
// to keep the reader alive in its threads.
std::shared_ptr<DatabaseReader> DatabaseReader::New(
    std::shared_ptr<logging::Logger> logger, ReaderOptions options, std::string tarvel_path,
    std::shared_ptr<devices::INILoader> ini_loader) {
  return std::shared_ptr<DatabaseReader>(new DatabaseReader(
      std::move(logger), options, std::move(tarvel_path), std::move(ini_loader)));
}

DatabaseReader::DatabaseReader(std::shared_ptr<logging::Logger> logger, ReaderOptions options,
                               std::string tarvel_path,
                               std::shared_ptr<devices::INILoader> ini_loader)
    : logger_(std::move(logger)),
      options_(options),
      tarvel_path_(std::move(tarvel_path)),
      ini_loader_(std::move(ini_loader)) {}

// Does not call Close; the cached handles are released only as their shared pointers go, without
// the logged close that CloseDBCache gives.
DatabaseReader::~DatabaseReader() = default;

// ---------------------------------------------------------------------------
// Handles.

Result<std::shared_ptr<SqliteDb>> DatabaseReader::GetDB(const std::string& path) {
  // SQLite would open a private temporary database for an empty name.
  if (path.empty()) return Error::New("database path is empty", ErrorKind::kInvalidArgument);
  // The lock is held while the file is opened, so two callers asking for the same new path end up
  // with one handle, not two.
  std::lock_guard lock(db_cache_mu_);
  auto it = db_cache_.find(path);
  if (it != db_cache_.end()) return it->second;
  auto db = OpenDeviceDB(path);
  // Cached until CloseDBCache or ClearData; every later call with the same path returns this same
  // handle.
  db_cache_.emplace(path, db);
  return db;
}

void DatabaseReader::CloseDBCache() {
  // The cache is emptied under the lock and closed outside it, so GetDB is not held up by slow
  // closes; a GetDB call after the swap opens a fresh handle.
  std::map<std::string, std::shared_ptr<SqliteDb>> old;
  {
    std::lock_guard lock(db_cache_mu_);
    old.swap(db_cache_);
  }
  for (auto& [path, db] : old) {
    // A failed close is logged, not returned, and the remaining handles are still closed.
    if (auto st = db->Close(); !st.ok()) {
      logger_->Warn("closing cached device DB failed", {{"db_path", path}, {"error", st.error()}});
    }
  }
}

void DatabaseReader::Close() { CloseDBCache(); }

// ---------------------------------------------------------------------------
// Summaries.

void DatabaseReader::LoadDevicesData(const Context& ctx,
                                     const std::vector<devices::DevicePtr>& devices,
                                     std::shared_ptr<messaging::Hub> hub) {
  // Returns at once; records arrive through Store as each device finishes, and WaitForLoads is the
  // way to wait for all of them.
  logger_->Info("Starting background database loading with broadcast",
                {{"device_count", devices.size()}});
  std::vector<std::thread> tasks;
  // Every thread holds this pointer, so the reader outlives the call until the last load and the
  // waiter thread have ended.
  auto self = shared_from_this();
  {
    std::lock_guard lock(loads_mu_);
    // Counted once per call, not once per device; the waiter thread below takes it back after
    // every load of this batch has joined.
    ++loads_running_;
  }
  for (const auto& device : devices) {
    // Null entries are skipped and produce no record.
    if (!device) continue;
    if (!device->config.on) {
      // Disabled devices get their record synchronously on the caller's thread and start no
      // thread.
      StorePlaceholderForDisabledDevice(*device, hub);
      continue;
    }
    // ctx and device are captured by copy of their handles, so each load keeps them valid after
    // this call has returned.
    tasks.emplace_back([self, ctx, device, hub] {
      // Nothing a load throws may end the program or leave the register
      // without a record.
      try {
        self->LoadSingleDeviceData(ctx, *device, hub);
      } catch (const std::exception& e) {
        self->StoreLoadFailure(*device, e.what(), hub);
      } catch (...) {
        self->StoreLoadFailure(*device, "unknown exception", hub);
      }
    });
  }
  // One more task waits for the loads, so that this call returns at once.
  std::thread([self, tasks = std::move(tasks)]() mutable {
    // Joins in start order; the counter drops only after every load of the batch has ended, even
    // when one of them threw.
    for (auto& t : tasks) t.join();
    self->logger_->Info("All database loading completed");
    {
      std::lock_guard lock(self->loads_mu_);
      --self->loads_running_;
    }
    // Wakes every WaitForLoads caller; each rechecks the counter, since other batches may still be
    // running.
    self->loads_cv_.notify_all();
  }).detach();
}

// Records a load that threw as an error record, so the device still gets a stored and broadcast
// entry.
void DatabaseReader::StoreLoadFailure(const devices::Device& device, std::string_view what,
                                      const std::shared_ptr<messaging::Hub>& hub) {
  logger_->Error("Panic in device data loading",
                 {{"fiscal_number", device.fiscal_number}, {"panic", what}});
  DeviceData d;
  d.fiscal_number = device.fiscal_number;
  d.state = "error";
  d.error = fmt::format("Internal error: {}", what);
  d.loaded_at = std::chrono::system_clock::now();
  // A second throw from Store is logged and swallowed, since this runs inside a load thread where
  // nothing may escape.
  try {
    Store(std::move(d), hub);
  } catch (const std::exception& e) {
    logger_->Error("Failed to store device data after a failed load",
                   {{"fiscal_number", device.fiscal_number}, {"error", e.what()}});
  }
}

void DatabaseReader::WaitForLoads() {
  std::unique_lock lock(loads_mu_);
  // Returns at once when no batch is running; the predicate guards against spurious wake-ups.
  loads_cv_.wait(lock, [this] { return loads_running_ == 0; });
}

// Stores an offline record for a switched-off device, carrying over its last offline error, with
// no database access.
void DatabaseReader::StorePlaceholderForDisabledDevice(const devices::Device& device,
                                                       const std::shared_ptr<messaging::Hub>& hub) {
  DeviceData d;
  d.fiscal_number = device.fiscal_number;
  d.state = "offline";
  d.error = "Device disabled in settings";
  d.last_offline_err = device.config.last_offline_err;
  d.loaded_at = std::chrono::system_clock::now();
  Store(std::move(d), hub);
}

void DatabaseReader::LoadSingleDeviceData(const Context& ctx, const devices::Device& device,
                                          const std::shared_ptr<messaging::Hub>& hub) {
  Store(LoadDevice(ctx, device), hub);
}

// Replaces the device's record under the exclusive lock. The record is immutable, so a reader
// holding the old pointer keeps a consistent snapshot. The broadcast happens after the lock is
// released.
void DatabaseReader::Store(DeviceData data, const std::shared_ptr<messaging::Hub>& hub) {
  auto record = std::make_shared<const DeviceData>(std::move(data));
  {
    std::unique_lock lock(mu_);
    data_[record->fiscal_number] = record;
  }
  // Without a hub the record is stored only and nothing is sent.
  if (!hub) return;
  auto msg = messaging::NewMessage("device.data.updated", DeviceDataUpdatedPayload(*record));
  if (!msg.ok()) {
    logger_->Error("Failed to create WebSocket message",
                   {{"fiscal_number", record->fiscal_number}, {"error", msg.error()}});
    return;
  }
  // A failed message build or broadcast is logged, but the stored record stays in place.
  if (auto st = hub->Broadcast(*msg); !st.ok()) {
    logger_->Error("Failed to broadcast device update",
                   {{"fiscal_number", record->fiscal_number}, {"error", st.error()}});
  }
}

// Returns the current record for the fiscal number under the shared lock, or nullptr when none has
// been stored.
DeviceDataPtr DatabaseReader::GetDeviceData(const std::string& fiscal_number) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(fiscal_number);
  return it == data_.end() ? nullptr : it->second;
}

// Swaps in a new pay-form list by copying the record, so pointers already handed out keep the old
// list. An unknown fiscal number is ignored.
void DatabaseReader::UpdatePayForms(const std::string& fiscal_number,
                                    RowList<PayFormData> pay_forms) {
  std::unique_lock lock(mu_);
  auto it = data_.find(fiscal_number);
  if (it == data_.end()) return;
  auto copy = std::make_shared<DeviceData>(*it->second);
  copy->pay_forms = std::move(pay_forms);
  it->second = std::move(copy);
}

// The record map is cleared before the cache is closed; the two steps use separate locks.
void DatabaseReader::ClearData() {
  {
    std::unique_lock lock(mu_);
    data_.clear();
  }
  CloseDBCache();
}

// Reads every payment form ordered by id, skipping rows with an unreadable id or ISCASH. Only an
// ISCASH of exactly 1 marks cash, so a value such as 2 reads as not cash.
Result<std::vector<PayFormData>> ReadPayForms(const Context& ctx, SqliteDb& db,
                                              logging::Logger& logger) {
  std::vector<PayFormData> out;
  Status st = db.WithConn(ctx, [&](SqliteConn& c) -> Status {
    return ForEachRow(
        ctx, c, "SELECT id, NAME, ISCASH FROM PayForms ORDER BY id", nullptr, [&](const Stmt& s) {
          PayFormData p;
          int64_t is_cash = 0;
          // A skipped row is logged and left out, and the remaining rows are still read.
          if (!ColInt(s, 0, p.id) || !ColIntOrZero(s, 2, is_cash)) {
            logger.Warn("Failed to scan PayForm row", {{"error", "unreadable column value"}});
            return;
          }
          p.form_name = ColText(s, 1);
          p.is_cash = is_cash == 1;
          out.push_back(std::move(p));
        });
  });
  if (!st.ok()) return st.error();
  return out;
}

// Reads every operator ordered by id; rows whose id cannot be read are logged and skipped, and the
// text columns are taken as they are.
Result<std::vector<OperatorData>> DatabaseReader::ReadOperators(const Context& ctx, SqliteDb& db) {
  std::vector<OperatorData> out;
  Status st = db.WithConn(ctx, [&](SqliteConn& c) -> Status {
    return ForEachRow(
        ctx, c, "SELECT id, OPERATORNAME, KEYPATH, INN FROM operators ORDER BY id", nullptr,
        [&](const Stmt& s) {
          OperatorData o;
          if (!ColInt(s, 0, o.id)) {
            logger_->Warn("Failed to scan operator row", {{"error", "unreadable column value"}});
            return;
          }
          o.operator_name = ColText(s, 1);
          o.key_path = ColText(s, 2);
          o.inn = ColText(s, 3);
          out.push_back(std::move(o));
        });
  });
  if (!st.ok()) return st.error();
  return out;
}

// Copies key information from dat.ini onto operators whose INN matches a key entry.
// key_data_available is reset first and turns true only when the loader, a tarvel path and a key
// map are all present.
void DatabaseReader::EnrichWithKeys(const std::string& fiscal_number,
                                    std::vector<OperatorData>& operators, bool& key_data_available,
                                    std::vector<ExpiringKeyOperator>* expiring) {
  key_data_available = false;
  if (!ini_loader_ || tarvel_path_.empty()) return;
  auto keys = ini_loader_->LoadOperatorKeys(tarvel_path_, fiscal_number);
  // A failed load is logged and leaves the operators untouched and key data unavailable.
  if (!keys.ok()) {
    logger_->Warn("Failed to load operator keys from dat.ini",
                  {{"fiscal_number", fiscal_number}, {"error", keys.error()}});
    return;
  }
  // An empty result means no key data for this fiscal number; this is not an error.
  if (!keys->has_value()) return;
  const auto& map = **keys;
  key_data_available = true;
  int found = 0;
  for (auto& op : operators) {
    auto it = map.find(op.inn);
    if (it == map.end()) continue;
    ++found;
    op.key_info = it->second;
    // Only entries whose status text is exactly "expiring" are listed, and only when the caller
    // asked for the list.
    if (expiring && it->second.status == "expiring") {
      expiring->push_back({op.operator_name, op.inn, it->second.days_left, it->second.end_key});
    }
  }
  // The summary is logged only on the path that collects expiring keys, which is the path
  // LoadDevice uses.
  if (expiring) {
    logger_->Debug(
        "Enriched operators with key data",
        {{"fiscal_number", fiscal_number}, {"keys_found", found}, {"expiring", expiring->size()}});
  }
}

// Builds a full summary from a handle of its own: a connection check, then company, offline state,
// open shift, payment forms and operators, each through RunQueryWithRetry. A failed step is logged
// and shapes its own fields, and the later steps still run. Only a failed connection check ends
// the load early.
DeviceData DatabaseReader::LoadDevice(const Context& ctx, const devices::Device& device) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& fn = device.fiscal_number;
  // Converted to the context clock's duration, so the connection check gets the same limit as the
  // configured query timeout.
  const auto timeout = std::chrono::duration_cast<Context::Clock::duration>(options_.timeout);
  logger_->Debug("Reloading device data", {{"fiscal_number", fn},
                                           {"db_path", device.config.path},
                                           {"query_timeout", options_.timeout}});
  DeviceData d;
  d.fiscal_number = fn;
  d.last_offline_err = device.config.last_offline_err;
  d.loaded_at = std::chrono::system_clock::now();

  // A handle of its own, not cached, closed when the load ends.
  std::shared_ptr<SqliteDb> db = OpenDeviceDB(device.config.path);
  // Closes the handle on every return path, including the early return after a failed check. fn
  // refers to the device's own fiscal number, which outlives this call.
  struct Closer {
    DatabaseReader* self;
    SqliteDb* db;
    const std::string& fn;
    ~Closer() {
      if (auto st = db->Close(); !st.ok()) {
        self->logger_->Warn("Database close failed",
                            {{"fiscal_number", fn}, {"error", st.error()}});
      }
    }
  } closer{this, db.get(), fn};

  // Connection check: opens the file (never creating it).
  {
    Context ping_ctx = ctx.WithTimeout(timeout);
    // An empty path is reported as a connection failure without touching SQLite, which would
    // otherwise open a temporary database.
    Status st = device.config.path.empty()
                    ? Status(Error::New("database path is empty"))
                    : db->WithConn(ping_ctx, [](SqliteConn&) { return OkStatus(); });
    if (!st.ok()) {
      d.state = "error";
      // For example, a timeout of 5s gives "Database connection timeout after 5s"; any other
      // failure carries the error's message.
      if (IsTimeout(st.error(), ping_ctx)) {
        d.error =
            fmt::format("Database connection timeout after {}", FormatDuration(options_.timeout));
        logger_->Warn("Database ping timeout",
                      {{"fiscal_number", fn}, {"timeout", options_.timeout}});
      } else {
        d.error = fmt::format("Database connection failed: {}", st.error().Message());
        logger_->Warn("Database ping failed", {{"fiscal_number", fn}, {"error", st.error()}});
      }
      return d;
    }
  }

  // Company.
  auto company = RunQueryWithRetry<std::string>(
      ctx, "company", fn, [&](const Context& actx) -> Result<std::string> {
        std::string name;
        Status st = db->WithConn(actx, [&](SqliteConn& c) -> Status {
          return ForEachRow(
              actx, c, "SELECT ORGNAME FROM TAXOBJECTS WHERE FN = ? LIMIT 1",
              [&](Stmt& s) { s.Bind(1, fn); }, [&](const Stmt& s) { name = ColText(s, 0); });
        });
        if (!st.ok()) return st.error();
        return name;
      });
  // A failed company query is only logged at debug level and leaves company empty.
  if (company.ok()) {
    d.company = *company;
  } else {
    logger_->Debug("Company query failed", {{"fiscal_number", fn}, {"error", company.error()}});
  }

  // Offline state, documents waiting, reserved numbers.
  auto offline = RunQueryWithRetry<OfflineStatus>(
      ctx, "offline_status", fn, [&](const Context& actx) -> Result<OfflineStatus> {
        OfflineStatus o;
        Status st = db->WithConn(actx, [&](SqliteConn& c) -> Status {
          Status q = ForEachRow(
              actx, c,
              "SELECT dt FROM ksef WHERE (offline = 3 OR offline = 2) AND doctype = 9 LIMIT 1",
              nullptr, [&](const Stmt& s) {
                o.offline = true;
                o.since = ColText(s, 0);
              });
          if (!q.ok()) return Error::Wrap("offline check query failed", q.error());
          // Pending documents are counted only when the device is offline, so online devices
          // report a count of 0.
          if (o.offline) {
            Status cq = ForEachRow(actx, c, "SELECT COUNT(id) FROM ksef WHERE offline = 2", nullptr,
                                   [&](const Stmt& s) { ColIntOrZero(s, 0, o.count); });
            if (!cq.ok()) {
              // Timeouts are passed up so that the whole step fails as a timeout, while other
              // count failures become 0 and the step goes on.
              if (IsTimeout(cq.error(), actx)) return cq;
              o.count = 0;
              logger_->Warn("Offline count query failed",
                            {{"fiscal_number", fn}, {"error", cq.error()}});
            }
          }
          Status rq = ForEachRow(actx, c, "SELECT COUNT(id) FROM fns WHERE used IS NULL", nullptr,
                                 [&](const Stmt& s) { ColIntOrZero(s, 0, o.reserved); });
          if (!rq.ok()) {
            if (IsTimeout(rq.error(), actx)) return rq;
            o.reserved = 0;
            logger_->Debug("Reserved numbers query failed",
                           {{"fiscal_number", fn}, {"error", rq.error()}});
          }
          return OkStatus();
        });
        if (!st.ok()) return st.error();
        return o;
      });
  if (offline.ok()) {
    // For example, a found row sets state "offline" with its dt text, and no row sets "online".
    d.state = offline->offline ? "offline" : "online";
    d.offline_since = offline->since;
    d.offline_count = offline->count;
    d.reserved_numbers = offline->reserved;
  } else if (IsTimeout(offline.error(), Context::Background()) && !ctx.Done()) {
    // Reached only when the query failed with a deadline error while the caller's context is still
    // live. With a timeout of 5s and retry_attempts of 0, the text reads "Query timeout after 5s
    // (x1)".
    const int attempts = std::max(1, options_.retry_attempts);
    d.state = "error";
    d.error =
        fmt::format("Query timeout after {} (x{})", FormatDuration(options_.timeout), attempts);
    logger_->Warn("Offline status query timeout",
                  {{"fiscal_number", fn}, {"timeout", options_.timeout}, {"attempts", attempts}});
  } else {
    // Also taken for a timeout once the caller's context has ended, so that case carries the plain
    // failure text.
    d.state = "error";
    d.error = fmt::format("Offline query failed: {}", offline.error().Message());
    logger_->Debug("Offline status query failed",
                   {{"fiscal_number", fn}, {"error", offline.error()}});
  }

  // Open shift: the Tarvel product writes the text NULL into dateend.
  auto shift = RunQueryWithRetry<ShiftStatus>(
      ctx, "shift_status", fn, [&](const Context& actx) -> Result<ShiftStatus> {
        ShiftStatus s;
        Status st = db->WithConn(actx, [&](SqliteConn& c) -> Status {
          return ForEachRow(actx, c,
                            "SELECT ID, DATEBEG FROM SHIFTS WHERE dateend = 'NULL' LIMIT 1",
                            nullptr, [&](const Stmt& row) {
                              s.found = true;
                              ColIntOrZero(row, 0, s.id);
                              s.start = ColText(row, 1);
                            });
        });
        if (!st.ok()) return st.error();
        return s;
      });
  // A failed query leaves the shift state unknown instead of claiming the shift is closed.
  if (!shift.ok()) {
    d.shift_status = "unknown";
    logger_->Debug("Shift status query failed", {{"fiscal_number", fn}, {"error", shift.error()}});
  } else if (shift->found && !shift->start.empty()) {
    d.shift_status = "open";
    d.shift_start = shift->start;
    d.shift_id = shift->id;
  } else {
    d.shift_status = "closed";
  }

  // Payment forms.
  auto forms = RunQueryWithRetry<std::vector<PayFormData>>(
      ctx, "pay_forms", fn, [&](const Context& actx) { return ReadPayForms(actx, *db, *logger_); });
  // A successful but empty read leaves pay_forms unset, while a failed read sets it to an empty
  // list.
  if (forms.ok()) {
    if (!forms->empty()) d.pay_forms = std::move(*forms);
  } else {
    d.pay_forms = std::vector<PayFormData>{};
    logger_->Warn("PayForms query failed", {{"fiscal_number", fn}, {"error", forms.error()}});
  }

  // Operators, with their key validity from dat.ini.
  auto ops = RunQueryWithRetry<std::vector<OperatorData>>(
      ctx, "operators", fn, [&](const Context& actx) { return ReadOperators(actx, *db); });
  std::vector<OperatorData> operators;
  if (ops.ok()) {
    operators = std::move(*ops);
    logger_->Debug("Loaded operators", {{"fiscal_number", fn}, {"count", operators.size()}});
  } else {
    logger_->Warn("Operators query failed", {{"fiscal_number", fn}, {"error", ops.error()}});
  }
  // Runs even when the operator query failed, on an empty list, so key_data_available still
  // reflects what dat.ini holds.
  EnrichWithKeys(fn, operators, d.key_data_available, &d.expiring_key_operators);
  // Same rule as for payment forms: failure gives an empty list, and a successful empty read
  // leaves the field unset.
  if (!ops.ok()) {
    d.operators = std::vector<OperatorData>{};
  } else if (!operators.empty()) {
    d.operators = std::move(operators);
  }

  logger_->Debug("Device data reloaded",
                 {{"fiscal_number", fn},
                  {"company", d.company},
                  {"state", d.state},
                  {"offline_count", d.offline_count},
                  {"shift_status", d.shift_status},
                  {"payment_forms_count", d.pay_forms ? d.pay_forms->size() : 0},
                  {"operators_count", d.operators ? d.operators->size() : 0},
                  {"duration", std::chrono::steady_clock::now() - started}});
  return d;
}

// ---------------------------------------------------------------------------
// History.

namespace {

// Prefixes errors from GetDB so that callers can tell an open failure from a query failure.
Error OpenFailed(const Error& e) { return Error::Wrap("failed to open database", e); }

}  // namespace

// Reads operators through the cached handle; keys are added only when a fiscal number is given,
// and the availability flag is discarded.
Result<std::vector<OperatorData>> DatabaseReader::QueryOperators(const Context& ctx,
                                                                 const std::string& fiscal_number,
                                                                 const std::string& db_path) {
  auto db = GetDB(db_path);
  if (!db.ok()) return OpenFailed(db.error());
  auto ops = ReadOperators(ctx, **db);
  if (!ops.ok()) return ops.error();
  if (!fiscal_number.empty()) {
    bool available = false;
    EnrichWithKeys(fiscal_number, *ops, available, nullptr);
  }
  return std::move(*ops);
}

// Sets name and INN of one operator by id through the cached handle.
Status DatabaseReader::UpdateOperator(const Context& ctx, const std::string& db_path,
                                      int64_t operator_id, const std::string& name,
                                      const std::string& inn) {
  auto db = GetDB(db_path);
  if (!db.ok()) return OpenFailed(db.error());
  Status st = (*db)->WithConn(ctx, [&](SqliteConn& c) -> Status {
    auto s = c.Prepare("UPDATE operators SET OPERATORNAME = ?, INN = ? WHERE id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, name).Bind(2, inn).Bind(3, operator_id);
    // Run errors go through WithContext, which is given the caller's context along with the error.
    if (auto r = s->Run(); !r.ok()) return WithContext(ctx, r.error());
    return OkStatus();
  });
  if (!st.ok()) return Error::Wrap("update operator failed", st.error());
  return OkStatus();
}

// Reads tax rates ordered by ID; a positive EXCISE value sets the excise flag, and rows with an
// unreadable ID, EXCISE or TAXPRC are skipped.
Result<std::vector<TaxRate>> DatabaseReader::QueryTaxRates(const Context& ctx,
                                                           const std::string& db_path) {
  auto db = GetDB(db_path);
  if (!db.ok()) return OpenFailed(db.error());
  std::vector<TaxRate> out;
  Status st = (*db)->WithConn(ctx, [&](SqliteConn& c) -> Status {
    return ForEachRow(
        ctx, c, "SELECT ID, NAME, EXCISE, TAXPRC FROM TAXES ORDER BY ID", nullptr,
        [&](const Stmt& s) {
          TaxRate t;
          double excise = 0;
          if (!ColIntOrZero(s, 0, t.code) || !ColReal(s, 2, excise) || !ColReal(s, 3, t.percent)) {
            logger_->Warn("Failed to scan tax row", {{"error", "unreadable column value"}});
            return;
          }
          t.letter = ColText(s, 1);
          t.excise = excise > 0;
          out.push_back(std::move(t));
        },
        "query tax rates");
  });
  if (!st.ok()) return st.error();
  return out;
}

namespace {

// Reads six shift columns starting at index first: id, start, end, operator name, operator id and
// last local check number. QueryShifts passes 0, and the joined search row passes 9.
bool ReadShift(const Stmt& s, int first, ShiftData& sh) {
  // Only the two numeric columns can make the row unreadable; the text columns are taken as they
  // come.
  if (!ColIntOrZero(s, first, sh.id) || !ColIntOrZero(s, first + 5, sh.last_local_check_number)) {
    return false;
  }
  ColTextInto(s, first + 1, sh.start_date);
  ColTextInto(s, first + 2, sh.end_date);
  ColTextInto(s, first + 3, sh.operator_name);
  ColTextInto(s, first + 4, sh.operator_id);
  return true;
}

// Expects the check column order of ForEachCheck and the search query: id, doctype, local number,
// fiscal number, dt, sum, offline, mac.
bool ReadCheck(const Stmt& s, CheckData& ch) {
  if (!ColInt(s, 0, ch.id) || !ColIntOrZero(s, 1, ch.document_type) ||
      !ColIntOrZero(s, 2, ch.check_number) || !ColReal(s, 5, ch.total_sum) ||
      !ColIntOrZero(s, 6, ch.offline_status)) {
    return false;
  }
  ColTextInto(s, 3, ch.fiscal_number);
  ColTextInto(s, 4, ch.date_time);
  ColTextInto(s, 7, ch.mac);
  return true;
}

/// A goods name without blanks around it and without the extra data the
/// Tarvel product appends after the "~`~" separator.
std::string CleanGoodsName(std::string_view name) {
  // The same blanks that SearchCheckByFiscalNumber trims; text that is blank throughout becomes
  // empty.
  auto trim = [](std::string_view v) {
    const char* ws = " \t\r\n\v\f";
    size_t b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    size_t e = v.find_last_not_of(ws);
    return v.substr(b, e - b + 1);
  };
  // For example, "  Milk ~`~extra " trims to "Milk ~`~extra", is cut at the separator to "Milk ",
  // and trims again to "Milk".
  std::string_view t = trim(name);
  if (size_t pos = t.find("~`~"); pos != std::string_view::npos) t = trim(t.substr(0, pos));
  return std::string(t);
}

}  // namespace

// Lists shifts whose DATEBEG lies between from and to, both bounds bound as text and included,
// newest first.
Result<std::vector<ShiftData>> DatabaseReader::QueryShifts(const Context& ctx,
                                                           const std::string& db_path,
                                                           const std::string& from,
                                                           const std::string& to) {
  auto db = GetDB(db_path);
  if (!db.ok()) return OpenFailed(db.error());
  std::vector<ShiftData> out;
  Status st = (*db)->WithConn(ctx, [&](SqliteConn& c) -> Status {
    return ForEachRow(
        ctx, c,
        "SELECT ID, DATEBEG, DATEEND, ONAME, OPERATORID, LASTLOCALCHECKNUMBER\n"
        "FROM SHIFTS\n"
        "WHERE DATEBEG >= ? AND DATEBEG <= ?\n"
        "ORDER BY DATEBEG DESC",
        [&](Stmt& s) { s.Bind(1, from).Bind(2, to); },
        [&](const Stmt& s) {
          ShiftData sh;
          if (!ReadShift(s, 0, sh)) {
            logger_->Warn("Failed to scan shift row", {{"error", "unreadable column value"}});
            return;
          }
          out.push_back(std::move(sh));
        });
  });
  if (!st.ok()) return st.error();
  return out;
}

// Collects copies of every check of one shift in dt order; each visit copies the reused record
// that ForEachCheck passes in.
Result<std::vector<CheckData>> DatabaseReader::QueryChecks(const Context& ctx,
                                                           const std::string& db_path,
                                                           int64_t shift_id) {
  std::vector<CheckData> out;
  Status st = ForEachCheck(ctx, db_path, shift_id, [&](const CheckData& ch) { out.push_back(ch); });
  if (!st.ok()) return st.error();
  return out;
}

// Streams the checks of one shift in ascending dt order without building a list; unreadable rows
// are logged and skipped.
Status DatabaseReader::ForEachCheck(const Context& ctx, const std::string& db_path,
                                    int64_t shift_id,
                                    const std::function<void(const CheckData&)>& visit) {
  auto db = GetDB(db_path);
  if (!db.ok()) return OpenFailed(db.error());
  // One record for all rows: its texts keep their buffers from row to row.
  CheckData ch;
  return (*db)->WithConn(ctx, [&](SqliteConn& c) -> Status {
    return ForEachRow(
        ctx, c,
        "SELECT id, doctype, localchecknumber, checkidficscal, dt, sum, offline, mac\n"
        "FROM KSEF\n"
        "WHERE shiftid = ?\n"
        "ORDER BY dt ASC",
        [&](Stmt& s) { s.Bind(1, shift_id); },
        [&](const Stmt& s) {
          // visit gets a reference to the record that the next row overwrites, so a visitor that
          // keeps a check must copy it.
          if (!ReadCheck(s, ch)) {
            logger_->Warn("Failed to scan check row", {{"error", "unreadable column value"}});
            return;
          }
          visit(ch);
        });
  });
}

// Lists the goods lines of the document whose fiscal check number equals check_fn, in body ID
// order. When no such document exists, the subquery yields NULL, no row matches and the list comes
// back empty.
Result<std::vector<CheckItem>> DatabaseReader::QueryCheckItems(const Context& ctx,
                                                               const std::string& db_path,
                                                               const std::string& check_fn) {
  auto db = GetDB(db_path);
  if (!db.ok()) return OpenFailed(db.error());
  std::vector<CheckItem> out;
  Status st = (*db)->WithConn(ctx, [&](SqliteConn& c) -> Status {
    return ForEachRow(
        ctx, c,
        "SELECT b.CODE, b.GOODSNAME, b.UNITNAME, b.AMOUNT, b.PRICE, b.LETTER, b.UKTZED\n"
        "FROM CHECKBODY b\n"
        "WHERE b.CHECKID = CAST((SELECT checkid FROM ksef WHERE checkidficscal = ?) AS INTEGER)\n"
        "ORDER BY b.ID ASC",
        [&](Stmt& s) { s.Bind(1, check_fn); },
        [&](const Stmt& s) {
          CheckItem it;
          // Only AMOUNT and PRICE can make a line unreadable; the name passes through
          // CleanGoodsName.
          if (!ColReal(s, 3, it.quantity) || !ColReal(s, 4, it.price)) {
            logger_->Warn("Failed to scan check item row", {{"error", "unreadable column value"}});
            return;
          }
          it.code = ColText(s, 0);
          it.name = CleanGoodsName(ColText(s, 1));
          it.unit_name = ColText(s, 2);
          it.tax_letter = ColText(s, 5);
          it.uktzed = ColText(s, 6);
          out.push_back(std::move(it));
        });
  });
  if (!st.ok()) return st.error();
  return out;
}

// Looks up one exact fiscal check number in one device's file and returns the check with its
// shift. A failed query is returned as that error, and no match is returned as kNotFound.
Result<CheckSearchResult> DatabaseReader::SearchInDevice(const Context& ctx,
                                                         const std::string& fiscal_number,
                                                         const DeviceSearchInfo& device) {
  auto db = GetDB(device.db_path);
  if (!db.ok()) return OpenFailed(db.error());
  std::optional<CheckSearchResult> found;
  Status st = (*db)->WithConn(ctx, [&](SqliteConn& c) -> Status {
    // For the log only: how many documents hold the text anywhere in their
    // fiscal number. LIKE wildcards in the text count literally.
    if (logger_->Enabled(logging::Level::kDebug)) {
      std::string pattern = "%";
      for (char ch : fiscal_number) {
        // Escapes LIKE wildcards; for example, "12_3" becomes the pattern "%12\_3%", so the
        // underscore matches only itself.
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
      }
      pattern += '%';
      int64_t similar = 0;
      std::string examples;
      Status dq = ForEachRow(
          ctx, c,
          "SELECT COUNT(*), GROUP_CONCAT(checkidficscal, ', ') FROM KSEF "
          "WHERE checkidficscal LIKE ? ESCAPE '\\'",
          [&](Stmt& s) { s.Bind(1, pattern); },
          [&](const Stmt& s) {
            ColIntOrZero(s, 0, similar);
            examples = ColText(s, 1);
          });
      if (dq.ok()) {
        logger_->Debug("Debug: searching for fiscal number in device",
                       {{"device", device.fiscal_number},
                        {"search_term", fiscal_number},
                        {"similar_count", similar},
                        {"examples", examples}});
      }
    }
    // The inner join means a check whose shiftid has no SHIFTS row counts as not found. Columns 0
    // to 7 are the check, 8 its shift id, and 9 to 14 the shift.
    Status q = ForEachRow(
        ctx, c,
        "SELECT\n"
        "    k.id, k.doctype, k.localchecknumber, k.checkidficscal, k.dt, k.sum, k.offline, "
        "k.mac, k.shiftid,\n"
        "    s.ID, s.DATEBEG, s.DATEEND, s.ONAME, s.OPERATORID, s.LASTLOCALCHECKNUMBER\n"
        "FROM KSEF k\n"
        "INNER JOIN SHIFTS s ON k.shiftid = s.ID\n"
        "WHERE k.checkidficscal = ?\n"
        "LIMIT 1",
        [&](Stmt& s) { s.Bind(1, fiscal_number); },
        [&](const Stmt& s) {
          CheckSearchResult r;
          if (!ReadCheck(s, r.check) || !ColIntOrZero(s, 8, r.check.shift_id) ||
              !ReadShift(s, 9, r.shift)) {
            return;  // an unreadable row counts as not found
          }
          r.device_info = device;
          found = std::move(r);
        });
    if (!q.ok()) {
      logger_->Warn("Query execution error",
                    {{"device", device.fiscal_number}, {"error", q.error()}});
      return q;
    }
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  if (!found) {
    logger_->Debug("Check not found with exact match, trying similar searches",
                   {{"device", device.fiscal_number}, {"fiscal_number", fiscal_number}});
    return Error::New(fmt::format("check not found in device {}", device.fiscal_number),
                      ErrorKind::kNotFound);
  }
  return std::move(*found);
}

// Tries the devices in the given order and returns the first match. A device that fails, whether
// by not finding the check or by a query error, is skipped unless the caller's context has ended.
Result<CheckSearchResult> DatabaseReader::SearchCheckByFiscalNumber(
    const Context& ctx, const std::string& fiscal_number,
    const std::vector<DeviceSearchInfo>& devices) {
  // Trims surrounding blanks; for example, " 123\n" becomes "123", and the trimmed text is
  // searched for exactly.
  std::string_view t = fiscal_number;
  const char* ws = " \t\r\n\v\f";
  size_t b = t.find_first_not_of(ws);
  t = b == std::string_view::npos ? std::string_view()
                                  : t.substr(b, t.find_last_not_of(ws) - b + 1);
  const std::string term(t);
  logger_->Info("Searching for check by fiscal number", {{"fiscal_number", term},
                                                         {"fiscal_number_len", term.size()},
                                                         {"device_count", devices.size()}});
  // Index counted from 1, for the log only.
  int index = 0;
  for (const auto& device : devices) {
    ++index;
    logger_->Debug("Searching in device", {{"device_index", index},
                                           {"device_fn", device.fiscal_number},
                                           {"db_path", device.db_path}});
    auto r = SearchInDevice(ctx, term, device);
    if (!r.ok()) {
      logger_->Debug("Check not found in device",
                     {{"device_fn", device.fiscal_number}, {"error", r.error()}});
      // The caller's limit covers the whole search: stop once it has passed.
      if (ctx.Done()) return WithContext(ctx, r.error());
      continue;
    }
    logger_->Info("Check found in device", {{"fiscal_number", term},
                                            {"device_fn", device.fiscal_number},
                                            {"shift_id", r->check.shift_id}});
    return r;
  }
  logger_->Warn("Check not found in any device",
                {{"fiscal_number", term}, {"devices_searched", devices.size()}});
  return Error::New(
      fmt::format("check with fiscal number {} not found in {} device(s)", term, devices.size()),
      ErrorKind::kNotFound);
}

}  // namespace orvik::devicedb
