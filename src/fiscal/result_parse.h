// Reading the result texts of the fiscal COM server.
//
// After each operation the server describes the outcome in an XML-like text
// (StatusBarXML). It is never parsed as a document: each value is found by
// searching for one attribute at a time, and the printable lines of a receipt
// or report are collected from the numbered attributes L1, L2, ... All
// functions here are pure (apart from stamping the current time), linear in
// the size of their input, and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fiscal/ole_client.h"

namespace orvik::fiscal {

/// One attribute search: `name`, then `=` and a value in single or double
/// quotes running up to the next quote of the same kind.
struct AttrPattern {
  std::string_view name;
  bool space_around_equals = false;  ///< white space allowed on both sides of '='
  bool ignore_case = false;          ///< ASCII letter case of the name ignored
  bool word_start = false;           ///< the name must not follow a letter, digit or '_'
};

inline constexpr AttrPattern kOleErrPattern{"Err"};
inline constexpr AttrPattern kAoErrPattern{"Err"};
inline constexpr AttrPattern kErrHelpPattern{"ErrHelp"};
inline constexpr AttrPattern kShiftNumberPattern{"ShiftNumber", true};
inline constexpr AttrPattern kLocalCheckNumPattern{"LocalCheckNumber", true};
inline constexpr AttrPattern kCashierPattern{"Cashier", true};
inline constexpr AttrPattern kShiftStartPattern{"ShiftStart", true};
inline constexpr AttrPattern kOfflinePattern{"Offline", true};
inline constexpr AttrPattern kCashBalancePattern{"CashBalance", true};
inline constexpr AttrPattern kClPattern{"CL"};
inline constexpr AttrPattern kCheckIdPattern{"CheckID"};
inline constexpr AttrPattern kFnAttrPattern{"FN"};
inline constexpr AttrPattern kAoUpdatePattern{"UpDate"};
inline constexpr AttrPattern kAoNamePattern{"AddNewOperator"};
inline constexpr AttrPattern kAoInnPattern{"INN"};
inline constexpr AttrPattern kCloudUrlPattern{"URL", true, true, true};
inline constexpr AttrPattern kRemainderPattern{"Remainder", true, true, false};
inline constexpr AttrPattern kSmErrHelpPattern{"ErrHelp", true, true, false};
inline constexpr AttrPattern kSmErrPattern{"Err", true, true, true};

/// The value of the first match of `pattern` in `text`, or "" when none.
std::string MatchAttr(const AttrPattern& pattern, std::string_view text);

/// One numbered line attribute `L<digits>=...`, value already decoded.
struct StatusBarLine {
  int64_t number = 0;
  std::string text;
};
/// Every line attribute of `text`, left to right; matches whose number does
/// not fit a 64-bit integer are dropped.
std::vector<StatusBarLine> FindStatusBarLines(std::string_view text);

/// Decodes HTML character references: named ones ("&amp;", "&quot;", the
/// whole HTML table, legacy names also without ";") and numeric ones
/// ("&#39;", "&#x41F;"), as a browser does.
std::string UnescapeHtml(std::string_view text);

/// Removes the encoding declaration (`encoding="..."` with the blanks before
/// it) from an XML declaration found within the first 200 bytes.
std::string StripXmlEncodingDecl(std::string_view text);

/// Collects the receipt or report lines of a result text. A text without any
/// line gives found=false and the error "No receipt lines found in
/// StatusBarXML response" (not an error value). Non-UTF-8 input is read as
/// Windows-1251.
Result<CheckPreviewData> ParseStatusBarXML(std::string_view text);

ShiftStatus ParseShiftStatusXML(const std::string& fiscal_number, std::string_view text);
ShiftOpenResult ParseOpenShiftResult(std::string_view text);
SaleResult ParseSaleResult(std::string_view text);
CashOpResult ParseCashOpResult(std::string_view text);
AddOperatorResult ParseAddOperatorStatusXML(std::string_view text);
/// `ok`: the main command was answered "OK=True".
CheckCloudURL ParseCheckCloudURLStatusXML(std::string_view text, bool ok);
MessageBalance ParseMessageBalanceStatusXML(std::string_view text);
SendMessageResult ParseSendMessageStatusXML(std::string_view text, bool ok);

/// "Err=<e>" or "Err=<e>: <ErrHelp>".
std::string OleErrText(std::string_view err, std::string_view text);
/// Trimmed decimal integer with optional sign; junk gives 0, overflow
/// saturates.
int64_t AtoiSafe(std::string_view text);
/// Hryvnias text ("1234,50") to kopiykas, halves away from zero; junk gives 0.
int64_t ParseMoneyToKopiykas(std::string_view text);

}  // namespace orvik::fiscal
