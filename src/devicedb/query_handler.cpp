/*
 * Answers the browser's register requests: device list, payment forms, operators, tax rates,
 * shifts, checks, check items, check search and refresh. After decoding, each handler finds the
 * register in the holder. It then reads the reader's cached summary, queries the register's
 * database through the reader, or writes payment forms on a handle of its own. It ends with one
 * SendResponse or SendError. Most database queries run under a context capped at kQueryTimeout,
 * and time-outs get their own error code. Payment form writes are serialised by payment_mu_, and
 * refresh hands its work to a detached thread.
 */
#include "devicedb/query_handler.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <set>
#include <thread>

#include "devicedb/database_reader.h"
#include "devicedb/rows.h"
#include "messaging/reply.h"

namespace orvik::devicedb {
namespace json = boost::json;
using messaging::ErrorCode;
using messaging::SendError;
using messaging::SendResponse;

void DecodePayload(messaging::PayloadReader& in, FiscalNumberRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
}
void DecodePayload(messaging::PayloadReader& in, CreatePaymentMethodRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("name", out.name);
}
void DecodePayload(messaging::PayloadReader& in, UpdatePaymentMethodRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("id", out.id);
  in.Read("name", out.name);
}
void DecodePayload(messaging::PayloadReader& in, ShiftsRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("from", out.from);
  in.Read("to", out.to);
}
void DecodePayload(messaging::PayloadReader& in, ChecksRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("shiftId", out.shift_id);
}
void DecodePayload(messaging::PayloadReader& in, CheckItemsRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("checkFiscalNumber", out.check_fiscal_number);
}
// An empty deviceFiscalNumber means every permitted register is searched.
void DecodePayload(messaging::PayloadReader& in, CheckSearchRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("deviceFiscalNumber", out.device_fiscal_number);
}

namespace {

/// A request without keys of its own: only the optional requestId.
struct EmptyRequest {};
// Reads nothing, so any decodable payload is accepted; only the request id is used.
void DecodePayload(messaging::PayloadReader&, EmptyRequest&) {}

// Example: "  Card " becomes "Card". A name of blanks only becomes empty, which both payment form
// handlers reject.
std::string Trim(std::string_view v) {
  const char* ws = " \t\r\n\v\f";
  size_t b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(v.substr(b, v.find_last_not_of(ws) - b + 1));
}

// Converts the handler's fixed limit into the context clock's duration so it can be passed to
// Context::WithTimeout.
Context::Clock::duration QueryLimit() {
  return std::chrono::duration_cast<Context::Clock::duration>(QueryHandler::kQueryTimeout);
}

}  // namespace

QueryHandler::QueryHandler(std::shared_ptr<logging::Logger> logger,
                           std::shared_ptr<devices::Holder> holder,
                           std::shared_ptr<DatabaseReaderInterface> reader)
    : logger_(std::move(logger)), holder_(std::move(holder)), reader_(std::move(reader)) {}

// A null holder behaves like an empty registry.
devices::DevicePtr QueryHandler::FindDevice(const std::string& fiscal_number) const {
  return holder_ ? holder_->FindDevice(fiscal_number) : nullptr;
}

// An empty string stands for both an unknown register and one with an empty configured path; every
// caller answers both with "Device not found".
std::string QueryHandler::FindDeviceDBPath(const std::string& fiscal_number) const {
  auto d = FindDevice(fiscal_number);
  return d ? d->config.path : std::string();
}

// stable_sort orders by index and keeps the holder's order among registers that share an index;
// the list reply and the search order both come from here.
std::vector<devices::DevicePtr> QueryHandler::SortedDevices() const {
  std::vector<devices::DevicePtr> devices =
      holder_ ? holder_->Devices() : std::vector<devices::DevicePtr>{};
  std::stable_sort(
      devices.begin(), devices.end(),
      [](const devices::DevicePtr& a, const devices::DevicePtr& b) { return a->index < b->index; });
  return devices;
}

void QueryHandler::HandleDeviceListQuery(const Context&, messaging::Client& client,
                                         const messaging::Message& msg) {
  // The list takes no keys: a request without any payload is answered too.
  std::optional<messaging::Decoded<EmptyRequest>> req;
  // Only a non-empty payload is decoded, so a malformed payload is still refused while a missing
  // one is answered.
  if (msg.payload.empty()) {
    req.emplace();
    req->request_id = msg.RequestIdOrEmpty();
  } else {
    req = messaging::UnmarshalPayload<EmptyRequest>(*logger_, client, msg);
    if (!req) return;
  }
  logger_->Debug("Handling device list query",
                 {{"client_id", client.Id()}, {"request_id", req->request_id}});

  // Admins (and connections without a user, possible only without
  // authorization) see every register; others the ones they hold a right on.
  auto user = client.User();
  // A non-admin user sees a register if any of its permissions names that fiscal number, whatever
  // the section; the check search instead requires section 1.
  const bool all = !user || user->IsAdmin();
  std::set<std::string> visible;
  if (!all) {
    for (const auto& p : user->permissions) visible.insert(p.fiscal_number);
  }
  json::array list;
  for (const auto& d : SortedDevices()) {
    if (!all && !visible.count(d->fiscal_number)) continue;
    json::object o;
    o["fiscalNumber"] = d->fiscal_number;
    o["index"] = d->index;
    o["enabled"] = d->config.on;
    o["tin"] = d->config.tin;
    o["dbPath"] = d->config.path;
    // Summary text fields are added only when non-empty. offlineCount, reservedNumbers, dataLoaded
    // and keyDataAvailable are always sent, as 0 or false when no summary has been loaded yet.
    auto data = reader_->GetDeviceData(d->fiscal_number);
    if (data) {
      if (!data->company.empty()) o["company"] = data->company;
      if (!data->state.empty()) o["state"] = data->state;
    }
    o["offlineCount"] = data ? data->offline_count : 0;
    if (data && !data->offline_since.empty()) o["offlineSince"] = data->offline_since;
    o["reservedNumbers"] = data ? data->reserved_numbers : 0;
    if (data) {
      if (!data->last_offline_err.empty()) o["lastOfflineErr"] = data->last_offline_err;
      if (!data->shift_status.empty()) o["shiftStatus"] = data->shift_status;
      if (!data->shift_start.empty()) o["shiftStart"] = data->shift_start;
      // A shift id of 0 is treated as no shift and left out.
      if (data->shift_id != 0) o["shiftId"] = data->shift_id;
      if (!data->error.empty()) o["error"] = data->error;
    }
    o["dataLoaded"] = data.has_value();
    o["keyDataAvailable"] = data ? data->key_data_available : false;
    list.push_back(std::move(o));
  }
  const size_t count = list.size();
  SendResponse(*logger_, client, "device.response.list", json::object{{"devices", std::move(list)}},
               req->request_id);
  logger_->Debug("Device list response sent", {{"device_count", count}});
}

void QueryHandler::HandlePaymentMethodsQuery(const Context&, messaging::Client& client,
                                             const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<FiscalNumberRequest>(*logger_, client, msg);
  if (!req) return;
  const std::string& fn = req->value.fiscal_number;
  // Answered from the cached summary, not the database. kNotFound therefore also covers a known
  // register whose summary has not loaded yet.
  auto data = reader_->GetDeviceData(fn);
  if (!data) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device data not found");
    return;
  }
  SendResponse(*logger_, client, "device.response.payment-methods",
               json::object{{"fiscalNumber", fn}, {"paymentMethods", ToJson(data->pay_forms)}},
               req->request_id);
}

// Called after a successful write. It re-reads PayForms on the same handle and context and pushes
// the list into the cached summary, so later HandlePaymentMethodsQuery answers match, then
// replies. A failed re-read is only logged; the empty list is then stored and sent.
void QueryHandler::ReplyPaymentMethods(const Context& ctx, messaging::Client& client,
                                       const std::string& request_id, const std::string& reply_type,
                                       const std::string& fiscal_number, SqliteDb& db) {
  auto forms = ReadPayForms(ctx, db, *logger_);
  std::vector<PayFormData> list;
  if (forms.ok()) {
    list = std::move(*forms);
  } else {
    logger_->Warn("Failed to query PayForms after write",
                  {{"fiscal_number", fiscal_number}, {"error", forms.error()}});
  }
  reader_->UpdatePayForms(fiscal_number, list);
  SendResponse(*logger_, client, reply_type,
               json::object{{"fiscalNumber", fiscal_number}, {"paymentMethods", ToJson(list)}},
               request_id);
}

namespace {

/// Runs one statement returning a single count.
Result<int64_t> Count(const Context& ctx, SqliteDb& db, std::string_view sql,
                      const std::function<void(Stmt&)>& bind) {
  // n starts at 0 and is overwritten with column 0 of every row; a COUNT(*) yields exactly one
  // row, so n ends as that count.
  int64_t n = 0;
  Status st = db.WithConn(ctx, [&](SqliteConn& c) {
    return ForEachRow(ctx, c, sql, bind, [&](const Stmt& s) { ColIntOrZero(s, 0, n); });
  });
  if (!st.ok()) return st.error();
  return n;
}

}  // namespace

void QueryHandler::HandleCreatePaymentMethod(const Context& ctx, messaging::Client& client,
                                             const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<CreatePaymentMethodRequest>(*logger_, client, msg);
  if (!req) return;
  const std::string& fn = req->value.fiscal_number;
  const std::string& rid = req->request_id;
  // The name is trimmed before the empty check, the duplicate check and the insert, so "  Card"
  // and "Card" count as the same name.
  const std::string name = Trim(req->value.name);
  if (name.empty()) {
    SendError(*logger_, client, rid, ErrorCode::kValidationError, "Назва не може бути порожньою");
    return;
  }
  const std::string path = FindDeviceDBPath(fn);
  if (path.empty()) {
    SendError(*logger_, client, rid, ErrorCode::kNotFound, "Device not found");
    return;
  }
  // payment_mu_ keeps the count check, duplicate check and write of one create or update from
  // interleaving with another in this handler. It is taken only after the cheap checks, so invalid
  // requests never wait on it. Other writers of the file are not covered.
  std::lock_guard lock(payment_mu_);
  // A fresh handle rather than the reader's cache, closed after the reply. Every step below shares
  // qctx, so the whole sequence, not each statement, is capped at kQueryTimeout.
  auto db = OpenDeviceDB(path);
  Context qctx = ctx.WithTimeout(QueryLimit());
  auto fail = [&](const char* text, const Error& e) {
    logger_->Warn(text, {{"fiscal_number", fn}, {"error", e}});
    SendError(*logger_, client, rid, ErrorCode::kDbError, text);
  };
  auto total = Count(qctx, *db, "SELECT COUNT(*) FROM PayForms", nullptr);
  if (!total.ok()) return fail("Failed to check count", total.error());
  // With kMaxPaymentMethods rows or more, the create is refused before the duplicate check runs.
  if (*total >= kMaxPaymentMethods) {
    SendError(*logger_, client, rid, ErrorCode::kLimitError, "Максимум 99 форм оплати");
    return;
  }
  auto same = Count(qctx, *db, "SELECT COUNT(*) FROM PayForms WHERE NAME = ?",
                    [&](Stmt& s) { s.Bind(1, name); });
  if (!same.ok()) return fail("Failed to check duplicate", same.error());
  if (*same > 0) {
    SendError(*logger_, client, rid, ErrorCode::kDuplicateError,
              "Форма оплати з такою назвою вже існує");
    return;
  }
  // New forms always get ISCASH 0, and only the trimmed name is bound.
  Status ins = db->WithConn(qctx, [&](SqliteConn& c) -> Status {
    auto s = c.Prepare("INSERT INTO PayForms (NAME, ISCASH) VALUES (?, 0)");
    if (!s.ok()) return s.error();
    s->Bind(1, name);
    return s->Run();
  });
  if (!ins.ok()) return fail("Failed to create payment method", ins.error());
  ReplyPaymentMethods(qctx, client, rid, "device.response.create-payment-method", fn, *db);
  logger_->Info("Payment method created", {{"fiscal_number", fn}, {"name", name}});
  (void)db->Close();
}

void QueryHandler::HandleUpdatePaymentMethod(const Context& ctx, messaging::Client& client,
                                             const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<UpdatePaymentMethodRequest>(*logger_, client, msg);
  if (!req) return;
  const std::string& fn = req->value.fiscal_number;
  const std::string& rid = req->request_id;
  const int64_t id = req->value.id;
  // Ids 1 to 4, and any id of 0 or below, are refused before the register is even looked up.
  if (id <= 4) {
    SendError(*logger_, client, rid, ErrorCode::kValidationError,
              "Перші 4 форми оплати не можна редагувати");
    return;
  }
  const std::string name = Trim(req->value.name);
  if (name.empty()) {
    SendError(*logger_, client, rid, ErrorCode::kValidationError, "Назва не може бути порожньою");
    return;
  }
  const std::string path = FindDeviceDBPath(fn);
  if (path.empty()) {
    SendError(*logger_, client, rid, ErrorCode::kNotFound, "Device not found");
    return;
  }
  std::lock_guard lock(payment_mu_);
  auto db = OpenDeviceDB(path);
  Context qctx = ctx.WithTimeout(QueryLimit());
  auto fail = [&](const char* text, const Error& e) {
    logger_->Warn(text, {{"fiscal_number", fn}, {"error", e}});
    SendError(*logger_, client, rid, ErrorCode::kDbError, text);
  };
  // The form's own id is excluded, so renaming a form to its present name passes the duplicate
  // check.
  auto same = Count(qctx, *db, "SELECT COUNT(*) FROM PayForms WHERE NAME = ? AND id != ?",
                    [&](Stmt& s) { s.Bind(1, name).Bind(2, id); });
  if (!same.ok()) return fail("Failed to check duplicate", same.error());
  if (*same > 0) {
    SendError(*logger_, client, rid, ErrorCode::kDuplicateError,
              "Форма оплати з такою назвою вже існує");
    return;
  }
  int changed = 0;
  Status upd = db->WithConn(qctx, [&](SqliteConn& c) -> Status {
    auto s = c.Prepare("UPDATE PayForms SET NAME = ? WHERE id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, name).Bind(2, id);
    if (auto r = s->Run(); !r.ok()) return r;
    changed = c.Changes();
    return OkStatus();
  });
  if (!upd.ok()) return fail("Failed to update payment method", upd.error());
  // No changed row means no form with that id, and the reply is kNotFound; the duplicate check has
  // already run by then.
  if (changed == 0) {
    SendError(*logger_, client, rid, ErrorCode::kNotFound, "Форму оплати не знайдено");
    return;
  }
  ReplyPaymentMethods(qctx, client, rid, "device.response.update-payment-method", fn, *db);
  logger_->Info("Payment method updated", {{"fiscal_number", fn}, {"id", id}, {"name", name}});
  (void)db->Close();
}

void QueryHandler::HandleOperatorsQuery(const Context& ctx, messaging::Client& client,
                                        const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<FiscalNumberRequest>(*logger_, client, msg);
  if (!req) return;
  const std::string& fn = req->value.fiscal_number;
  const std::string path = FindDeviceDBPath(fn);
  if (path.empty()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device not found");
    return;
  }
  // This query gets the caller's ctx without the kQueryTimeout cap. Every failure, time-outs
  // included, is reported as kDbError with the reader's message appended.
  auto ops = reader_->QueryOperators(ctx, fn, path);
  if (!ops.ok()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kDbError,
              "Failed to query operators: " + ops.error().Message());
    return;
  }
  SendResponse(*logger_, client, "device.response.operators",
               json::object{{"fiscalNumber", fn}, {"operators", ToJson(*ops)}}, req->request_id);
}

void QueryHandler::HandleTaxRatesQuery(const Context& ctx, messaging::Client& client,
                                       const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<FiscalNumberRequest>(*logger_, client, msg);
  if (!req) return;
  const std::string& fn = req->value.fiscal_number;
  const std::string path = FindDeviceDBPath(fn);
  if (path.empty()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device not found");
    return;
  }
  Context qctx = ctx.WithTimeout(QueryLimit());
  auto rates = reader_->QueryTaxRates(qctx, path);
  if (!rates.ok()) {
    // IsTimeout looks at both qctx's deadline and the error chain, so a time-out gets kTimeout
    // however it surfaced. Other errors pass their message through as kQueryError. The shifts,
    // checks and items queries use the same mapping.
    if (IsTimeout(rates.error(), qctx)) {
      SendError(*logger_, client, req->request_id, ErrorCode::kTimeout, "Query timeout");
    } else {
      SendError(*logger_, client, req->request_id, ErrorCode::kQueryError, rates.error().Message());
    }
    return;
  }
  SendResponse(*logger_, client, "device.response.tax-rates", TaxRatesPayload(fn, *rates),
               req->request_id);
}

void QueryHandler::HandleShiftsQuery(const Context& ctx, messaging::Client& client,
                                     const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<ShiftsRequest>(*logger_, client, msg);
  if (!req) return;
  const auto& r = req->value;
  logger_->Debug("Handling shifts query", {{"client_id", client.Id()},
                                           {"request_id", req->request_id},
                                           {"fiscal_number", r.fiscal_number},
                                           {"from", r.from},
                                           {"to", r.to}});
  const std::string path = FindDeviceDBPath(r.fiscal_number);
  if (path.empty()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device not found");
    return;
  }
  Context qctx = ctx.WithTimeout(QueryLimit());
  auto shifts = reader_->QueryShifts(qctx, path, r.from, r.to);
  if (!shifts.ok()) {
    if (IsTimeout(shifts.error(), qctx)) {
      SendError(*logger_, client, req->request_id, ErrorCode::kTimeout, "Query timeout");
    } else {
      SendError(*logger_, client, req->request_id, ErrorCode::kQueryError,
                shifts.error().Message());
    }
    return;
  }
  const size_t count = shifts->size();
  SendResponse(*logger_, client, "device.response.shifts", ShiftsPayload(r.fiscal_number, *shifts),
               req->request_id);
  logger_->Debug("Shifts response sent", {{"shift_count", count}});
}

void QueryHandler::HandleChecksQuery(const Context& ctx, messaging::Client& client,
                                     const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<ChecksRequest>(*logger_, client, msg);
  if (!req) return;
  const auto& r = req->value;
  logger_->Debug("Handling checks query", {{"client_id", client.Id()},
                                           {"request_id", req->request_id},
                                           {"fiscal_number", r.fiscal_number},
                                           {"shift_id", r.shift_id}});
  const std::string path = FindDeviceDBPath(r.fiscal_number);
  if (path.empty()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device not found");
    return;
  }
  // The reply is written while the rows are read; a failure discards it.
  Context qctx = ctx.WithTimeout(QueryLimit());
  // Rows are added as ForEachCheck visits them, so no CheckData vector is built. Each record is
  // valid only during the callback, so Add must take what it needs then.
  ChecksPayloadWriter payload(r.fiscal_number, r.shift_id);
  Status st = reader_->ForEachCheck(qctx, path, r.shift_id,
                                    [&](const CheckData& check) { payload.Add(check); });
  if (!st.ok()) {
    if (IsTimeout(st.error(), qctx)) {
      SendError(*logger_, client, req->request_id, ErrorCode::kTimeout, "Query timeout");
    } else {
      SendError(*logger_, client, req->request_id, ErrorCode::kQueryError, st.error().Message());
    }
    return;
  }
  // The count is read before Finish consumes the writer through std::move.
  const size_t count = payload.count();
  SendResponse(*logger_, client, "device.response.checks", std::move(payload).Finish(),
               req->request_id);
  logger_->Debug("Checks response sent", {{"check_count", count}});
}

void QueryHandler::HandleCheckItemsQuery(const Context& ctx, messaging::Client& client,
                                         const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<CheckItemsRequest>(*logger_, client, msg);
  if (!req) return;
  const auto& r = req->value;
  const std::string path = FindDeviceDBPath(r.fiscal_number);
  if (path.empty()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device not found");
    return;
  }
  Context qctx = ctx.WithTimeout(QueryLimit());
  // Items are looked up by the check's fiscal number inside this one register's database.
  auto items = reader_->QueryCheckItems(qctx, path, r.check_fiscal_number);
  if (!items.ok()) {
    if (IsTimeout(items.error(), qctx)) {
      SendError(*logger_, client, req->request_id, ErrorCode::kTimeout, "Query timeout");
    } else {
      SendError(*logger_, client, req->request_id, ErrorCode::kQueryError, items.error().Message());
    }
    return;
  }
  SendResponse(*logger_, client, "device.response.check-items",
               CheckItemsPayload(r.fiscal_number, r.check_fiscal_number, *items), req->request_id);
}

void QueryHandler::HandleCheckSearchQuery(const Context& ctx, messaging::Client& client,
                                          const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<CheckSearchRequest>(*logger_, client, msg);
  if (!req) return;
  const auto& r = req->value;
  logger_->Info("Handling check search query", {{"client_id", client.Id()},
                                                {"request_id", req->request_id},
                                                {"fiscal_number", r.fiscal_number},
                                                {"device_fiscal_number", r.device_fiscal_number}});
  // A user who is not an administrator only searches the registers on which
  // it may see receipts (section 1), whether or not it named one.
  auto user = client.User();
  const bool restricted = user && !user->IsAdmin();
  std::vector<DeviceSearchInfo> search;
  // Filters apply in order: disabled registers are skipped, then non-admins need section 1, then
  // only the named register is kept if one was given. Example: a non-admin naming a register it
  // has no section-1 right on gets an empty list, the same as naming a disabled register.
  for (const auto& d : SortedDevices()) {
    if (!d->config.on) continue;
    if (restricted && !user->HasPermission(d->fiscal_number, 1)) continue;
    if (!r.device_fiscal_number.empty() && d->fiscal_number != r.device_fiscal_number) continue;
    DeviceSearchInfo info{d->fiscal_number, d->config.path, ""};
    // The company comes from the cached summary when there is one and stays empty otherwise.
    if (auto data = reader_->GetDeviceData(d->fiscal_number)) info.company = data->company;
    search.push_back(std::move(info));
  }
  // kNoDevices covers no enabled register, no permitted register, and a named register that is
  // unknown or was filtered out.
  if (search.empty()) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNoDevices, "No enabled devices found");
    return;
  }
  Context qctx = ctx.WithTimeout(QueryLimit());
  // One context for the whole search, so all registers searched share a single kQueryTimeout
  // deadline.
  auto found = reader_->SearchCheckByFiscalNumber(qctx, r.fiscal_number, search);
  if (!found.ok()) {
    if (IsTimeout(found.error(), qctx)) {
      SendError(*logger_, client, req->request_id, ErrorCode::kTimeout, "Check search timeout");
    } else {
      // Any other failure, a database error included, is logged and answered as not found with the
      // searched fiscal number.
      logger_->Warn("Check search failed",
                    {{"fiscal_number", r.fiscal_number}, {"error", found.error()}});
      SendError(*logger_, client, req->request_id, ErrorCode::kNotFound,
                fmt::format("Check with fiscal number {} not found", r.fiscal_number));
    }
    return;
  }
  SendResponse(*logger_, client, "device.response.check.search", CheckSearchPayload(*found),
               req->request_id);
  logger_->Info("Check search response sent", {{"device_fn", found->device_info.fiscal_number},
                                               {"shift_id", found->check.shift_id}});
}

void QueryHandler::HandleRefreshDevice(const Context&, messaging::Client& client,
                                       const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<FiscalNumberRequest>(*logger_, client, msg);
  if (!req) return;
  const std::string& fn = req->value.fiscal_number;
  auto device = FindDevice(fn);
  if (!device) {
    SendError(*logger_, client, req->request_id, ErrorCode::kNotFound, "Device not found");
    return;
  }
  // The reload is not bound to the request: it runs on under a context of
  // its own and reaches every client as a broadcast.
  std::thread([reader = reader_, device, logger = logger_] {
    // Everything is caught because an exception escaping a detached thread's function would call
    // std::terminate and end the process.
    try {
      reader->RefreshSingleDevice(Context::Background(), *device);
    } catch (const std::exception& e) {
      logger->Error("Panic in device data loading",
                    {{"fiscal_number", device->fiscal_number}, {"panic", e.what()}});
    } catch (...) {
      logger->Error("Panic in device data loading",
                    {{"fiscal_number", device->fiscal_number}, {"panic", "unknown exception"}});
    }
  }).detach();
  // The reply only says the reload started. It is sent before the load finishes, and the load's
  // outcome is never reported to this request.
  SendResponse(*logger_, client, "device.response.refresh",
               json::object{{"fiscalNumber", fn}, {"started", true}}, req->request_id);
}

}  // namespace orvik::devicedb
