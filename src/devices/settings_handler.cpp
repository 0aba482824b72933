/*
 * Serves the device.* routes: each handler decodes its payload struct, calls one
 * SettingsServiceInterface method, and maps a failure to its own error code (kLogError,
 * kLastCheckError, kBackupError, kValidationError) or the result to a JSON object with camelCase
 * keys. The update-backup-z command writes first and then reads the backup info again, so its
 * reply shows the state after the change.
 */
#include "devices/settings_handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "logging/logger.h"
#include "messaging/payload.h"
#include "messaging/reply.h"

namespace orvik::devices {
namespace {

namespace json = boost::json;
using messaging::ErrorCode;

struct LogRequest {
  std::string fiscal_number;
  std::string file_name;
  int64_t offset = 0;
  int64_t limit = 0;
  std::string request_id;
};
// Reads the five fields of the log query; offset and limit pass on unchanged except for the limit
// default the handler applies.
void DecodePayload(messaging::PayloadReader& in, LogRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("fileName", out.file_name);
  in.Read("offset", out.offset);
  in.Read("limit", out.limit);
  in.Read("requestId", out.request_id);
}

struct FiscalNumberRequest {
  std::string fiscal_number;
  std::string request_id;
};
// Shared by the last-check and backup queries, which need only the register's fiscal number.
void DecodePayload(messaging::PayloadReader& in, FiscalNumberRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("requestId", out.request_id);
}

struct UpdateBackupZRequest {
  std::string fiscal_number;
  int64_t z = 0;
  std::string request_id;
};
void DecodePayload(messaging::PayloadReader& in, UpdateBackupZRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("z", out.z);
  in.Read("requestId", out.request_id);
}

// Maps every BackupInfo field one to one; hasError is sent as the service set it, not derived
// here.
json::value BackupJson(const BackupInfo& b) {
  json::object o;
  o["fiscalNumber"] = b.fiscal_number;
  o["enabled"] = b.enabled;
  o["z"] = b.z;
  o["lastOrder"] = b.last_order;
  o["startAttempt"] = b.start_attempt;
  o["dateError"] = b.date_error;
  o["lastError"] = b.last_error;
  o["hasError"] = b.has_error;
  return o;
}

// Builds the check with its items, discounts and payments as arrays of objects in the service's
// order; each discount carries parentLineN alongside its own lineNumber.
json::value LastCheckJson(const LastCheck& c) {
  json::array items;
  for (const auto& i : c.items) {
    items.push_back(json::object{{"lineNumber", i.line_number},
                                 {"code", i.code},
                                 {"name", i.name},
                                 {"sum", i.sum},
                                 {"quantity", i.quantity},
                                 {"price", i.price},
                                 {"taxGroup", i.tax_group}});
  }
  json::array discounts;
  for (const auto& d : c.discounts) {
    discounts.push_back(json::object{{"lineNumber", d.line_number},
                                     {"parentLineN", d.parent_line_n},
                                     {"sum", d.sum},
                                     {"taxGroup", d.tax_group}});
  }
  json::array payments;
  for (const auto& p : c.payments) {
    payments.push_back(json::object{
        {"lineNumber", p.line_number}, {"type", p.type}, {"name", p.name}, {"sum", p.sum}});
  }
  json::object o;
  o["found"] = c.found;
  o["fiscalNumber"] = c.fiscal_number;
  o["taxNumber"] = c.tax_number;
  o["docIndex"] = c.doc_index;
  o["checkType"] = c.check_type;
  o["checkNumber"] = c.check_number;
  o["timestamp"] = c.timestamp;
  o["totalSum"] = c.total_sum;
  o["items"] = std::move(items);
  o["discounts"] = std::move(discounts);
  o["payments"] = std::move(payments);
  o["mac"] = c.mac;
  // rawXml is left out of the reply when the service returned no XML text, rather than sent empty.
  if (!c.raw_xml.empty()) o["rawXml"] = c.raw_xml;
  return o;
}

}  // namespace

SettingsHandler::SettingsHandler(std::shared_ptr<logging::Logger> logger,
                                 std::shared_ptr<SettingsServiceInterface> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

void SettingsHandler::HandleLogQuery(const Context&, messaging::Client& client,
                                     const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<LogRequest>(*logger_, client, msg);
  if (!req) return;
  const LogRequest& r = req->value;
  // A request with limit 0 (or -5) is served with kDefaultLogLimit; any positive value passes
  // through as given.
  const int64_t limit = r.limit <= 0 ? kDefaultLogLimit : r.limit;
  auto chunk = service_->ReadLogChunk(r.fiscal_number, r.file_name, r.offset, limit);
  if (!chunk.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kLogError,
                         chunk.error().Message());
    return;
  }
  json::object o;
  o["fiscalNumber"] = r.fiscal_number;
  o["content"] = chunk->content;
  o["totalSize"] = chunk->total_size;
  // Echoes the requested offset as sent; together with bytesRead and hasMore from the chunk it
  // describes which part of the file was returned.
  o["offset"] = r.offset;
  o["bytesRead"] = chunk->bytes_read;
  o["hasMore"] = chunk->has_more;
  messaging::SendResponse(*logger_, client, "device.response.log", json::value(std::move(o)),
                          req->request_id);
}

void SettingsHandler::HandleLastCheckQuery(const Context&, messaging::Client& client,
                                           const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<FiscalNumberRequest>(*logger_, client, msg);
  if (!req) return;
  // The fiscal number goes to the service as received, with no trimming or existence check here.
  auto check = service_->ReadLastCheck(req->value.fiscal_number);
  if (!check.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kLastCheckError,
                         check.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "device.response.last-check", LastCheckJson(*check),
                          req->request_id);
}

void SettingsHandler::HandleBackupQuery(const Context&, messaging::Client& client,
                                        const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<FiscalNumberRequest>(*logger_, client, msg);
  if (!req) return;
  // A read failure is reported with kBackupError and the error's message text.
  auto info = service_->GetBackupInfo(req->value.fiscal_number);
  if (!info.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kBackupError,
                         info.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "device.response.backup", BackupJson(*info),
                          req->request_id);
}

void SettingsHandler::HandleUpdateBackupZ(const Context&, messaging::Client& client,
                                          const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<UpdateBackupZRequest>(*logger_, client, msg);
  if (!req) return;
  // The update runs first; any failure from it is answered with kValidationError and nothing is
  // reread.
  if (auto st = service_->UpdateBackupZ(req->value.fiscal_number, req->value.z); !st) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kValidationError,
                         st.error().Message());
    return;
  }
  // The reply comes from a second GetBackupInfo call, so it shows the values after the update; if
  // that read fails the client gets kBackupError although the update already succeeded.
  auto info = service_->GetBackupInfo(req->value.fiscal_number);
  if (!info.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kBackupError,
                         info.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "device.response.update-backup-z", BackupJson(*info),
                          req->request_id);
}

}  // namespace orvik::devices
