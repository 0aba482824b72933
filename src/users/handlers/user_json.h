// JSON forms of the user records, for replies (value_from) and request
// payloads (DecodePayload, see messaging/payload.h). Found by argument-
// dependent lookup, so any handler that includes this header can put these
// records into its replies.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "messaging/payload.h"
#include "users/service.h"
#include "users/user_types.h"

namespace orvik::users {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DevicePermission& p);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CashierBinding& b);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const UserDTO& u);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AuthStatus& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const LoginResponse& r);

void DecodePayload(messaging::PayloadReader& in, DevicePermission& out);
void DecodePayload(messaging::PayloadReader& in, CashierBinding& out);

}  // namespace orvik::users
