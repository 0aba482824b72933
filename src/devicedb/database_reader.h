// DatabaseReader: the one way into the Tarvel register databases.
//
// Every register has its own SQLite file, owned and written by the Tarvel
// product while we run. Handles to these files never create a missing file,
// hold at most one connection (replaced once 5 s old, so a file replaced on
// disk is picked up) and have no busy handler: a read that meets the
// product's lock fails at once with "database is locked".
//
// The reader keeps:
//  - a summary (DeviceData) per register, loaded in the background, one task
//    per enabled register, and broadcast as `device.data.updated`;
//  - a cache of handles by database path for the history queries.
//
// Threads: every public method may be called from any thread. Summary loads
// run on threads of their own (LoadDevicesData) or on the caller's thread
// (LoadSingleDeviceData); history queries run on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "core/timefmt.h"
#include "devicedb/records.h"
#include "devices/registry.h"
#include "devices/settings_ini.h"
#include "logging/logger.h"

namespace orvik::messaging {
class Hub;
}

namespace orvik::devicedb {

struct ReaderOptions {
  /// Limit of one attempt of a summary read and of the connection check.
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);
  /// Attempts per summary read; below 1 counts as 1.
  int retry_attempts = 3;
  /// Pause between attempts.
  std::chrono::nanoseconds retry_backoff = std::chrono::seconds(5);
};

/// A handle to a register database: opened read-write, never created, one
/// connection replaced once 5 s old, no busy handler. Opening touches nothing;
/// the file is opened by the first use.
std::shared_ptr<SqliteDb> OpenDeviceDB(const std::string& path);

/// `SELECT id, NAME, ISCASH FROM PayForms ORDER BY id` on `db` under `ctx`;
/// unreadable rows are skipped with a warning.
Result<std::vector<PayFormData>> ReadPayForms(const Context& ctx, SqliteDb& db,
                                              logging::Logger& logger);

/// True when `err` is a time-out: `ctx`'s deadline has passed or the error
/// chain carries one.
bool IsTimeout(const Error& err, const Context& ctx);

class DatabaseReader : public std::enable_shared_from_this<DatabaseReader> {
 public:
  /// `ini_loader` may be null (no key data then); `tarvel_path` locates each
  /// register's dat.ini.
  static std::shared_ptr<DatabaseReader> New(std::shared_ptr<logging::Logger> logger,
                                             ReaderOptions options, std::string tarvel_path,
                                             std::shared_ptr<devices::INILoader> ini_loader);

  DatabaseReader(const DatabaseReader&) = delete;
  DatabaseReader& operator=(const DatabaseReader&) = delete;
  virtual ~DatabaseReader();

  const ReaderOptions& options() const { return options_; }

  // ---- handles ----

  /// The cached handle for exactly this path, created on first use.
  Result<std::shared_ptr<SqliteDb>> GetDB(const std::string& path);
  /// Empties the handle cache and closes the old handles outside the lock.
  void CloseDBCache();
  /// Closes the cached handles; called at shutdown.
  void Close();

  /// Runs `read` under the retry rule of the summary reads: each attempt gets
  /// `timeout`; only time-outs are retried, after `retry_backoff`, unless
  /// `ctx` ends first (its own error is returned then).
  template <typename T>
  Result<T> RunQueryWithRetry(const Context& ctx, std::string_view query,
                              const std::string& fiscal_number,
                              const std::function<Result<T>(const Context&)>& read);

  // ---- summaries ----

  /// Starts the load of every register and returns at once: a placeholder
  /// for each disabled one (in this thread), one task per enabled one.
  void LoadDevicesData(const Context& ctx, const std::vector<devices::DevicePtr>& devices,
                       std::shared_ptr<messaging::Hub> hub);
  /// Loads one register in this thread, stores and broadcasts the result.
  void LoadSingleDeviceData(const Context& ctx, const devices::Device& device,
                            const std::shared_ptr<messaging::Hub>& hub);
  /// Stores and broadcasts the summary of a disabled register.
  void StorePlaceholderForDisabledDevice(const devices::Device& device,
                                         const std::shared_ptr<messaging::Hub>& hub);
  /// The cached summary, or null.
  DeviceDataPtr GetDeviceData(const std::string& fiscal_number) const;
  /// Replaces the payment forms of a cached summary; nothing when none.
  void UpdatePayForms(const std::string& fiscal_number, RowList<PayFormData> pay_forms);
  /// Empties the summary cache and closes the cached handles.
  void ClearData();
  /// Blocks until every load started by LoadDevicesData has finished.
  void WaitForLoads();

  // ---- history (run once on the cached handle, under the caller's ctx) ----

  Result<std::vector<OperatorData>> QueryOperators(const Context& ctx,
                                                   const std::string& fiscal_number,
                                                   const std::string& db_path);
  Status UpdateOperator(const Context& ctx, const std::string& db_path, int64_t operator_id,
                        const std::string& name, const std::string& inn);
  Result<std::vector<TaxRate>> QueryTaxRates(const Context& ctx, const std::string& db_path);
  Result<std::vector<ShiftData>> QueryShifts(const Context& ctx, const std::string& db_path,
                                             const std::string& from, const std::string& to);
  Result<std::vector<CheckData>> QueryChecks(const Context& ctx, const std::string& db_path,
                                             int64_t shift_id);
  /// The rows of QueryChecks handed one at a time to `visit`, without
  /// collecting them; the record is only valid during the call.
  Status ForEachCheck(const Context& ctx, const std::string& db_path, int64_t shift_id,
                      const std::function<void(const CheckData&)>& visit);
  Result<std::vector<CheckItem>> QueryCheckItems(const Context& ctx, const std::string& db_path,
                                                 const std::string& check_fiscal_number);
  Result<CheckSearchResult> SearchCheckByFiscalNumber(const Context& ctx,
                                                      const std::string& fiscal_number,
                                                      const std::vector<DeviceSearchInfo>& devices);

 protected:
  DatabaseReader(std::shared_ptr<logging::Logger> logger, ReaderOptions options,
                 std::string tarvel_path, std::shared_ptr<devices::INILoader> ini_loader);

  /// Reads one register's summary from its database and dat.ini. A subclass
  /// may replace it (a test does, to make one register's load throw); the
  /// load tasks of LoadDevicesData contain whatever it throws.
  virtual DeviceData LoadDevice(const Context& ctx, const devices::Device& device);

 private:
  /// What a load task stores and broadcasts when its load threw `what`.
  void StoreLoadFailure(const devices::Device& device, std::string_view what,
                        const std::shared_ptr<messaging::Hub>& hub);
  void EnrichWithKeys(const std::string& fiscal_number, std::vector<OperatorData>& operators,
                      bool& key_data_available, std::vector<ExpiringKeyOperator>* expiring);
  Result<std::vector<OperatorData>> ReadOperators(const Context& ctx, SqliteDb& db);
  Result<CheckSearchResult> SearchInDevice(const Context& ctx, const std::string& fiscal_number,
                                           const DeviceSearchInfo& device);
  void Store(DeviceData data, const std::shared_ptr<messaging::Hub>& hub);

  const std::shared_ptr<logging::Logger> logger_;
  const ReaderOptions options_;
  const std::string tarvel_path_;
  const std::shared_ptr<devices::INILoader> ini_loader_;

  // Guards data_. Never held together with db_cache_mu_.
  mutable std::shared_mutex mu_;
  std::map<std::string, DeviceDataPtr> data_;

  // Guards db_cache_ (map access only; handles are closed outside it).
  std::mutex db_cache_mu_;
  std::map<std::string, std::shared_ptr<SqliteDb>> db_cache_;

  // Guards loads_running_: batches started by LoadDevicesData still running.
  std::mutex loads_mu_;
  std::condition_variable loads_cv_;
  int loads_running_ = 0;
};

template <typename T>
Result<T> DatabaseReader::RunQueryWithRetry(const Context& ctx, std::string_view query,
                                            const std::string& fiscal_number,
                                            const std::function<Result<T>(const Context&)>& read) {
  const int attempts = std::max(1, options_.retry_attempts);
  for (int attempt = 1;; ++attempt) {
    std::optional<Result<T>> result;
    bool timed_out = false;
    {
      Context attempt_ctx =
          ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(options_.timeout));
      result.emplace(read(attempt_ctx));
      if (!result->ok()) timed_out = IsTimeout(result->error(), attempt_ctx);
      attempt_ctx.Cancel();  // released as soon as the read returns
    }
    if (result->ok() || !timed_out || attempt >= attempts) return std::move(*result);
    logger_->Warn("Query timeout, retrying", {{"query", query},
                                              {"fiscal_number", fiscal_number},
                                              {"attempt", attempt},
                                              {"max_attempts", attempts},
                                              {"backoff", options_.retry_backoff}});
    if (ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(options_.retry_backoff))) {
      return *ctx.Err();
    }
  }
}

}  // namespace orvik::devicedb
