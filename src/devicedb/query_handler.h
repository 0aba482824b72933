// QueryHandler: the browser's questions about the registers — the device list
// with live status, payment methods, operators, tax rates, shifts, documents
// and their lines, the receipt search — the refresh of one register's
// summary, and the creation and renaming of payment methods.
//
// Threads: handlers run on the sending client's handler task (one message of
// a client at a time, clients concurrently). The payment-method commands
// write the register database and run one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/sqlite.h"
#include "devicedb/reader_interface.h"
#include "devices/registry.h"
#include "logging/logger.h"
#include "messaging/client.h"
#include "messaging/message.h"
#include "messaging/payload.h"

namespace orvik::devicedb {

// Request payloads.
struct FiscalNumberRequest {
  std::string fiscal_number;
};
struct CreatePaymentMethodRequest {
  std::string fiscal_number;
  std::string name;
};
struct UpdatePaymentMethodRequest {
  std::string fiscal_number;
  int64_t id = 0;
  std::string name;
};
struct ShiftsRequest {
  std::string fiscal_number;
  std::string from;
  std::string to;
};
struct ChecksRequest {
  std::string fiscal_number;
  int64_t shift_id = 0;
};
struct CheckItemsRequest {
  std::string fiscal_number;
  std::string check_fiscal_number;
};
struct CheckSearchRequest {
  std::string fiscal_number;  ///< of the document
  std::string device_fiscal_number;
};

void DecodePayload(messaging::PayloadReader& in, FiscalNumberRequest& out);
void DecodePayload(messaging::PayloadReader& in, CreatePaymentMethodRequest& out);
void DecodePayload(messaging::PayloadReader& in, UpdatePaymentMethodRequest& out);
void DecodePayload(messaging::PayloadReader& in, ShiftsRequest& out);
void DecodePayload(messaging::PayloadReader& in, ChecksRequest& out);
void DecodePayload(messaging::PayloadReader& in, CheckItemsRequest& out);
void DecodePayload(messaging::PayloadReader& in, CheckSearchRequest& out);

class QueryHandler {
 public:
  /// Time limit of the history queries, the search and the payment-method
  /// commands.
  static constexpr std::chrono::seconds kQueryTimeout{10};
  static constexpr int64_t kMaxPaymentMethods = 99;

  QueryHandler(std::shared_ptr<logging::Logger> logger, std::shared_ptr<devices::Holder> holder,
               std::shared_ptr<DatabaseReaderInterface> reader);

  void HandleDeviceListQuery(const Context& ctx, messaging::Client& client,
                             const messaging::Message& msg);
  void HandlePaymentMethodsQuery(const Context& ctx, messaging::Client& client,
                                 const messaging::Message& msg);
  void HandleCreatePaymentMethod(const Context& ctx, messaging::Client& client,
                                 const messaging::Message& msg);
  void HandleUpdatePaymentMethod(const Context& ctx, messaging::Client& client,
                                 const messaging::Message& msg);
  void HandleOperatorsQuery(const Context& ctx, messaging::Client& client,
                            const messaging::Message& msg);
  void HandleTaxRatesQuery(const Context& ctx, messaging::Client& client,
                           const messaging::Message& msg);
  void HandleShiftsQuery(const Context& ctx, messaging::Client& client,
                         const messaging::Message& msg);
  void HandleChecksQuery(const Context& ctx, messaging::Client& client,
                         const messaging::Message& msg);
  void HandleCheckItemsQuery(const Context& ctx, messaging::Client& client,
                             const messaging::Message& msg);
  void HandleCheckSearchQuery(const Context& ctx, messaging::Client& client,
                              const messaging::Message& msg);
  void HandleRefreshDevice(const Context& ctx, messaging::Client& client,
                           const messaging::Message& msg);

 private:
  /// The database path of the first register with exactly this fiscal
  /// number; empty when there is none or its Path is empty.
  std::string FindDeviceDBPath(const std::string& fiscal_number) const;
  devices::DevicePtr FindDevice(const std::string& fiscal_number) const;
  /// The registry's registers in index order.
  std::vector<devices::DevicePtr> SortedDevices() const;
  /// Shared tail of create and rename: re-read, cache and reply.
  void ReplyPaymentMethods(const Context& ctx, messaging::Client& client,
                           const std::string& request_id, const std::string& reply_type,
                           const std::string& fiscal_number, SqliteDb& db);

  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<devices::Holder> holder_;
  const std::shared_ptr<DatabaseReaderInterface> reader_;
  // Serialises the payment-method commands from their count check to their
  // write, so the limit and the duplicate check still hold at the write.
  std::mutex payment_mu_;
};

}  // namespace orvik::devicedb
