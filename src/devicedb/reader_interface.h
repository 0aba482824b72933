// What the message handlers see of the register databases, and the
// forwarding adapter that gives them the DatabaseReader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "devicedb/records.h"
#include "devices/registry.h"

namespace orvik::messaging {
class Hub;
}

namespace orvik::devicedb {

class DatabaseReader;

/// Handler-side view of the register databases. Safe for concurrent use.
class DatabaseReaderInterface {
 public:
  virtual ~DatabaseReaderInterface() = default;

  /// The cached summary of a register, or nullopt when none was loaded yet.
  virtual std::optional<DeviceDataView> GetDeviceData(const std::string& fiscal_number) = 0;
  /// Reloads one register's summary in the calling thread and broadcasts it.
  virtual void RefreshSingleDevice(const Context& ctx, const devices::Device& device) = 0;
  virtual void UpdatePayForms(const std::string& fiscal_number, RowList<PayFormData> forms) = 0;

  virtual Result<std::vector<OperatorData>> QueryOperators(const Context& ctx,
                                                           const std::string& fiscal_number,
                                                           const std::string& db_path) = 0;
  virtual Result<std::vector<TaxRate>> QueryTaxRates(const Context& ctx,
                                                     const std::string& db_path) = 0;
  virtual Result<std::vector<ShiftData>> QueryShifts(const Context& ctx, const std::string& db_path,
                                                     const std::string& from,
                                                     const std::string& to) = 0;
  virtual Result<std::vector<CheckData>> QueryChecks(const Context& ctx, const std::string& db_path,
                                                     int64_t shift_id) = 0;
  /// The same rows handed one at a time to `visit` (the record is valid only
  /// during the call), for replies written while the rows are read.
  virtual Status ForEachCheck(const Context& ctx, const std::string& db_path, int64_t shift_id,
                              const std::function<void(const CheckData&)>& visit) = 0;
  virtual Result<std::vector<CheckItem>> QueryCheckItems(const Context& ctx,
                                                         const std::string& db_path,
                                                         const std::string& check_fn) = 0;
  virtual Result<CheckSearchResult> SearchCheckByFiscalNumber(
      const Context& ctx, const std::string& fiscal_number,
      const std::vector<DeviceSearchInfo>& devices) = 0;
};

/// Forwards to a DatabaseReader; refreshes broadcast through `hub`. Also
/// offers the operator update used by the operator key messages.
class DatabaseReaderAdapter final : public DatabaseReaderInterface {
 public:
  DatabaseReaderAdapter(std::shared_ptr<DatabaseReader> reader,
                        std::shared_ptr<messaging::Hub> hub);

  std::optional<DeviceDataView> GetDeviceData(const std::string& fiscal_number) override;
  void RefreshSingleDevice(const Context& ctx, const devices::Device& device) override;
  void UpdatePayForms(const std::string& fiscal_number, RowList<PayFormData> forms) override;
  Result<std::vector<OperatorData>> QueryOperators(const Context& ctx,
                                                   const std::string& fiscal_number,
                                                   const std::string& db_path) override;
  Result<std::vector<TaxRate>> QueryTaxRates(const Context& ctx,
                                             const std::string& db_path) override;
  Result<std::vector<ShiftData>> QueryShifts(const Context& ctx, const std::string& db_path,
                                             const std::string& from,
                                             const std::string& to) override;
  Result<std::vector<CheckData>> QueryChecks(const Context& ctx, const std::string& db_path,
                                             int64_t shift_id) override;
  Status ForEachCheck(const Context& ctx, const std::string& db_path, int64_t shift_id,
                      const std::function<void(const CheckData&)>& visit) override;
  Result<std::vector<CheckItem>> QueryCheckItems(const Context& ctx, const std::string& db_path,
                                                 const std::string& check_fn) override;
  Result<CheckSearchResult> SearchCheckByFiscalNumber(
      const Context& ctx, const std::string& fiscal_number,
      const std::vector<DeviceSearchInfo>& devices) override;

  /// Renames an operator and sets its INN in the register database.
  Status UpdateOperator(const Context& ctx, const std::string& db_path, int64_t operator_id,
                        const std::string& name, const std::string& inn);

 private:
  const std::shared_ptr<DatabaseReader> reader_;
  const std::shared_ptr<messaging::Hub> hub_;
};

}  // namespace orvik::devicedb
