/*
 * Turns service.query.list and service.command.toggle messages into calls on the service interface
 * and replies with JSON. Both handlers decode the payload first and return at once when
 * UnmarshalPayload yields nothing; both successful paths end in ReplyWithList, so a toggle answers
 * with a freshly read list.
 */
#include "devices/service_control_handler.h"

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

struct ListRequest {
  std::string request_id;
};
// Only the request id is read; the list query has no other fields.
void DecodePayload(messaging::PayloadReader& in, ListRequest& out) {
  in.Read("requestId", out.request_id);
}

struct ToggleRequest {
  int64_t index = 0;
  bool on = false;
  std::string request_id;
};
void DecodePayload(messaging::PayloadReader& in, ToggleRequest& out) {
  in.Read("index", out.index);
  in.Read("on", out.on);
  in.Read("requestId", out.request_id);
}

// Builds {available, entries[]} with camelCase keys; switch_state goes out under "switch".
json::value ListJson(const ServiceControlList& list) {
  json::array entries;
  for (const auto& e : list.entries) {
    entries.push_back(json::object{{"index", e.index},
                                   {"name", e.name},
                                   {"switch", e.switch_state},
                                   {"error", e.error},
                                   {"liveState", e.live_state},
                                   {"liveError", e.live_error}});
  }
  json::object o;
  o["available"] = list.available;
  o["entries"] = std::move(entries);
  return o;
}

}  // namespace

ServiceControlHandler::ServiceControlHandler(
    std::shared_ptr<logging::Logger> logger,
    std::shared_ptr<ServiceControlServiceInterface> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

void ServiceControlHandler::ReplyWithList(const Context& ctx, messaging::Client& client,
                                          const std::string& request_id) {
  auto list = service_->List(ctx);
  if (!list.ok()) {
    // A failed read of the file maps to kServiceControlError with the error's message.
    messaging::SendError(*logger_, client, request_id, ErrorCode::kServiceControlError,
                         list.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "service.response.list", ListJson(*list), request_id);
}

void ServiceControlHandler::HandleList(const Context& ctx, messaging::Client& client,
                                       const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<ListRequest>(*logger_, client, msg);
  if (!req) return;
  ReplyWithList(ctx, client, req->request_id);
}

void ServiceControlHandler::HandleToggle(const Context& ctx, messaging::Client& client,
                                         const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<ToggleRequest>(*logger_, client, msg);
  if (!req) return;
  // The switch is written before the list is reread, so the reply reflects the file after the
  // change; any SetSwitch failure, an unknown index or a write error alike, is reported as
  // kValidationError.
  if (auto st = service_->SetSwitch(ctx, req->value.index, req->value.on); !st) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kValidationError,
                         st.error().Message());
    return;
  }
  // If the reread after a successful toggle fails, the client gets kServiceControlError even
  // though the switch was saved.
  ReplyWithList(ctx, client, req->request_id);
}

}  // namespace orvik::devices
