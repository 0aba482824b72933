// JSON forms of the fiscal records exchanged with browsers.
//
// Requests (SaleRequest and its parts, CashOpRequest) decode through the
// messaging payload reader: DecodePayloadText(payload, request) finds the
// DecodePayload overloads below. Results encode with boost::json::value_from
// (the tag_invoke overloads below); keys appear in field order and members
// marked "omitted when empty" in ole_client.h / ole_service.h are left out
// when empty, false or zero.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "fiscal/ole_client.h"
#include "fiscal/ole_service.h"
#include "fiscal/olexml.h"
#include "messaging/payload.h"

namespace orvik::fiscal {

void DecodePayload(messaging::PayloadReader& in, SaleItem& out);
void DecodePayload(messaging::PayloadReader& in, SalePayment& out);
void DecodePayload(messaging::PayloadReader& in, AcquirerInfo& out);
void DecodePayload(messaging::PayloadReader& in, SaleRequest& out);
void DecodePayload(messaging::PayloadReader& in, CashOpRequest& out);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SaleItem& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SalePayment& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AcquirerInfo& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SaleRequest& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CashOpRequest& v);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ShiftStatus& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ShiftOpenResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SaleResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CashOpResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CheckCloudURL& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MessageBalance& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SendMessageResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AddOperatorResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ReportResultDto& v);

}  // namespace orvik::fiscal
