// Request documents of the fiscal COM server.
//
// Every COM method takes one XML text naming the register by its fiscal
// number. The documents are written by hand, byte for byte as the server
// expects them: single line, attributes in a fixed order, values escaped so
// that they can never close an attribute or break the line. The fiscal
// receipt declares windows-1251 because the worker line is sent in that code
// page.
//
// Money is written from kopiykas with two decimals ("1500.50"), quantities
// from thousandths with three ("1.500").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::fiscal {

/// One article line of a receipt (JSON keys in field order).
struct SaleItem {
  std::string code;      ///< "code"
  std::string name;      ///< "name"
  int64_t quantity = 0;  ///< "quantity": thousandths of a unit (1 piece = 1000)
  int64_t price = 0;     ///< "price": unit price in kopiykas
  int64_t sum = 0;       ///< "sum": line amount in kopiykas as computed by the client
  int64_t tax_rate = 0;  ///< "taxRate": tax group code of the register
  std::string uktzed;    ///< "uktzed", omitted when empty
  std::string barcode;   ///< "barcode", omitted when empty
};

struct SalePayment {
  int64_t id = 0;   ///< "id": payment form of the register
  int64_t sum = 0;  ///< "sum": kopiykas
};

/// Card terminal data of a card payment; every member omitted when empty.
struct AcquirerInfo {
  std::string acquirer_id;     ///< "acquirerId"
  std::string terminal_id;     ///< "terminalId"
  std::string card;            ///< "card"
  std::string payment_system;  ///< "paymentSystem"
  std::string auth_code;       ///< "authCode"
  std::string rrn;             ///< "rrn"
  std::string receipt_no;      ///< "receiptNo"
};

/// A sale or return as the browser sends it.
struct SaleRequest {
  std::string fiscal_number;    ///< "fiscalNumber"
  int64_t operation_type = 0;   ///< "operationType": 1 is a return, anything else a sale
  int64_t number = 0;           ///< "number": receipt number
  std::string uuid;             ///< "uuid": the client's id of this receipt, stable on retries
  std::string id_cancel;        ///< "idCancel": returned receipt's fiscal number,
                                ///< omitted when empty
  std::string comment;          ///< "comment", omitted when empty
  std::vector<SaleItem> items;  ///< "items"
  std::vector<SalePayment> payments;     ///< "payments"
  std::optional<AcquirerInfo> acquirer;  ///< "acquirer", omitted when absent
  std::string request_id;                ///< "requestId": correlation key, never written to
                                         ///< the document
};

/// A cash deposit and/or withdrawal as the browser sends it.
struct CashOpRequest {
  std::string fiscal_number;  ///< "fiscalNumber"
  int64_t sum_in = 0;         ///< "sumIn", kopiykas
  int64_t sum_out = 0;        ///< "sumOut", kopiykas
  std::string request_id;     ///< "requestId"
};

namespace olexml {

/// Receipt escaping: " & ' < > CR LF become decimal references ("&#34;" ...);
/// everything else, Cyrillic included, stays. Invalid UTF-8 bytes become
/// U+FFFD.
std::string EscapeReceiptAttr(std::string_view value);
/// Name escaping (operator names): " & < > as named entities, CR LF as
/// "&#13;" "&#10;", every character from U+0080 as "&#x<HEX>;"; ' stays.
std::string EscapeXmlAttr(std::string_view value);
/// Appends ` name="<receipt-escaped value>"`, or nothing when `value` is empty.
void WriteAttr(std::string& out, std::string_view name, std::string_view value);

/// 150050 → "1500.50", 5 → "0.05", -150 → "-1.50".
std::string FormatMoney(int64_t kopiykas);
/// 1500 → "1.500".
std::string FormatQuantity(int64_t thousandths);
/// "2025-03-01" → "01032025"; a value not exactly ten bytes long is kept.
std::string RewritePeriodDate(std::string_view date);

/// The fiscal receipt of a sale or return (command FISCALRECEIPT).
std::string FiscalReceiptXML(const SaleRequest& request);
/// Cash operation (CASHINOUT); a sum of 0 or less is left out.
std::string CashInOutXML(std::string_view fiscal_number, int64_t sum_in, int64_t sum_out);
/// Receipt message (SENDMESSAGE): type "3" sends to `dest`, "4" asks the
/// balance.
std::string SendMessageXML(std::string_view fiscal_number, std::string_view check_id,
                           std::string_view message_type, std::string_view dest);
/// Operator registration (ADDOPERATOR). Holds the key password: never log it.
std::string AddOperatorXML(std::string_view fiscal_number, std::string_view operator_name,
                           std::string_view key_path, std::string_view key_password,
                           std::string_view inn);

/// Status request (STATUSBAR, GETCURRENTSTATUS, REPORTX).
std::string StatusRequestXML(std::string_view fiscal_number);
/// Receipt look-up (GETCHECK, GETCLOUDURL).
std::string CheckLookupXML(std::string_view fiscal_number, std::string_view check_fiscal_number,
                           int64_t document_type);
/// Shift opening (OPENSHIFT).
std::string OpenShiftXML(std::string_view fiscal_number, std::string_view operator_id);
/// Z report (REPORTZ), with the operator id always empty.
std::string ZReportXML(std::string_view fiscal_number);
/// Period report (REPORTPERIOD), dates rewritten with RewritePeriodDate.
std::string PeriodReportXML(std::string_view fiscal_number, std::string_view start_date,
                            std::string_view end_date);

}  // namespace olexml
}  // namespace orvik::fiscal
