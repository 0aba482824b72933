/*
 * Converts the user records to Boost.JSON objects for replies and reads permission and binding
 * objects from request payloads, with camelCase keys on both sides. Optional text fields and a
 * zero operator id are left out of the output rather than written empty.
 */
#include "users/handlers/user_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orvik::users {
namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const DevicePermission& p) {
  json::object o;
  o["fiscalNumber"] = p.fiscal_number;
  o["section"] = p.section;
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const CashierBinding& b) {
  json::object o;
  o["fiscalNumber"] = b.fiscal_number;
  // A zero operatorId and an empty INN or name are omitted, so a binding without an operator is
  // just its fiscal number.
  if (b.operator_id != 0) o["operatorId"] = b.operator_id;
  if (!b.operator_inn.empty()) o["operatorInn"] = b.operator_inn;
  if (!b.operator_name.empty()) o["operatorName"] = b.operator_name;
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const UserDTO& u) {
  json::object o;
  o["id"] = u.id;
  o["login"] = u.login;
  o["name"] = u.name;
  o["role"] = u.role;
  if (!u.email.empty()) o["email"] = u.email;
  if (!u.phone.empty()) o["phone"] = u.phone;
  if (!u.notes.empty()) o["notes"] = u.notes;
  o["disabled"] = u.disabled;
  o["createdAt"] = u.created_at;
  o["updatedAt"] = u.updated_at;
  json::array perms;
  // permissions is always written, as an empty array when there are none; binding only when
  // present.
  for (const auto& p : u.permissions) perms.push_back(json::value_from(p));
  o["permissions"] = std::move(perms);
  if (u.binding) o["binding"] = json::value_from(*u.binding);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const AuthStatus& s) {
  json::object o;
  o["hasAdmin"] = s.has_admin;
  o["authenticated"] = s.authenticated;
  // The user is sent only for an authenticated status, even if one was set.
  if (s.authenticated && s.user) o["user"] = json::value_from(*s.user);
  o["demoMode"] = s.demo_mode;
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const LoginResponse& r) {
  json::object o;
  o["token"] = r.token;
  o["user"] = json::value_from(r.user);
  o["expiresAt"] = r.expires_at;
  jv = std::move(o);
}

void DecodePayload(messaging::PayloadReader& in, DevicePermission& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("section", out.section);
}

// Reads the same keys that the binding encoder writes.
void DecodePayload(messaging::PayloadReader& in, CashierBinding& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("operatorId", out.operator_id);
  in.Read("operatorInn", out.operator_inn);
  in.Read("operatorName", out.operator_name);
}

}  // namespace orvik::users
