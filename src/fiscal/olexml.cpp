/*
 * Builds the single-line XML request texts for the fiscal COM server by appending to one
 * std::string in a fixed attribute order. Every builder except the receipt starts with kInputOpen,
 * adds attributes with Attr (written even when empty) or WriteAttr (skipped when empty), and ends
 * with one of two closers. Values go through EscapeReceiptAttr; only the operator name uses
 * EscapeXmlAttr. Money and quantities come from integer minor units through FormatFixed.
 */
#include "fiscal/olexml.h"

#include <fmt/format.h>

#include "fiscal/utf8.h"

namespace orvik::fiscal::olexml {
namespace {

// Appends ` name="<receipt-escaped value>"` even when the value is empty.
void Attr(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  out.append(EscapeReceiptAttr(value));
  out.push_back('"');
}

void IntAttr(std::string& out, std::string_view name, int64_t value) {
  Attr(out, name, std::to_string(value));
}

std::string FormatFixed(int64_t value, uint64_t scale, int digits) {
  // The magnitude is negated in unsigned arithmetic, so INT64_MIN does not overflow. Example: -150
  // with scale 100 and 2 digits gives "-", 1, "." and the remainder 50 zero-padded to "50", so
  // "-1.50"; 5 gives "0.05".
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return fmt::format("{}{}.{:0{}}", value < 0 ? "-" : "", magnitude / scale, magnitude % scale,
                     digits);
}

// The two closers differ only by the space before "/>". AddOperator, StatusRequest, ZReport and
// PeriodReport use the spaced one; CashInOut, SendMessage, CheckLookup and OpenShift use the
// other. Swapping them changes the exact bytes sent.
constexpr std::string_view kInputOpen = "<InputParameters><Parameters";
constexpr std::string_view kInputCloseSpaced = " /></InputParameters>";
constexpr std::string_view kInputClose = "/></InputParameters>";

}  // namespace

std::string EscapeReceiptAttr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  ForEachRune(value, [&](char32_t r, std::string_view raw) {
    switch (r) {
      case '"':
        out.append("&#34;");
        break;
      case '&':
        out.append("&#38;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '<':
        out.append("&#60;");
        break;
      case '>':
        out.append("&#62;");
        break;
      case '\r':
        out.append("&#13;");
        break;
      case '\n':
        out.append("&#10;");
        break;
      default:
        // A replacement rune whose raw bytes are not the encoded U+FFFD comes from an invalid
        // byte, so U+FFFD is written in its place. A genuine U+FFFD in the input is copied
        // unchanged.
        if (r == kReplacementChar && raw != "\xEF\xBF\xBD") {
          AppendUtf8(out, r);  // an invalid byte
        } else {
          out.append(raw);
        }
    }
  });
  return out;
}

std::string EscapeXmlAttr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  ForEachRune(value, [&](char32_t r, std::string_view /*raw*/) {
    switch (r) {
      case '"':
        out.append("&quot;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '\r':
        out.append("&#13;");
        break;
      case '\n':
        out.append("&#10;");
        break;
      default:
        // Every rune from U+0080 becomes a hex reference, so Cyrillic "А" (U+0410) is written as
        // "&#x410;". ASCII other than the listed characters, including the single quote, is copied
        // as is.
        if (r >= 0x80) {
          out.append(fmt::format("&#x{:X};", static_cast<uint32_t>(r)));
        } else {
          out.push_back(static_cast<char>(r));
        }
    }
  });
  return out;
}

void WriteAttr(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) Attr(out, name, value);
}

std::string FormatMoney(int64_t kopiykas) { return FormatFixed(kopiykas, 100, 2); }

std::string FormatQuantity(int64_t thousandths) { return FormatFixed(thousandths, 1000, 3); }

std::string RewritePeriodDate(std::string_view date) {
  // Only the length is checked, not the separators. "2025-03-01" takes bytes 8–9 ("01"), 5–6
  // ("03") and 0–3 ("2025"), giving "01032025". Any other length is passed through unchanged.
  if (date.size() != 10) return std::string(date);
  std::string out;
  out.append(date.substr(8, 2));
  out.append(date.substr(5, 2));
  out.append(date.substr(0, 4));
  return out;
}

std::string FiscalReceiptXML(const SaleRequest& request) {
  std::string out = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  out.append("<check");
  IntAttr(out, "number", request.number);
  Attr(out, "fn", request.fiscal_number);
  IntAttr(out, "operationtype", request.operation_type);
  Attr(out, "uuid", request.uuid);
  WriteAttr(out, "idcancel", request.id_cancel);
  out.append(">");
  out.append("<checkhead><ver>1</ver></checkhead>");
  // The <l> element appears only with a comment or acquirer data. An acquirer whose fields are all
  // empty still yields a bare "<l/>", because WriteAttr skips each empty field.
  if (!request.comment.empty() || request.acquirer.has_value()) {
    out.append("<l");
    WriteAttr(out, "DN1", request.comment);
    if (request.acquirer.has_value()) {
      const AcquirerInfo& a = *request.acquirer;
      WriteAttr(out, "PA", a.acquirer_id);
      WriteAttr(out, "PB", a.terminal_id);
      WriteAttr(out, "PD", a.card);
      WriteAttr(out, "PSNM", a.payment_system);
      WriteAttr(out, "PE", a.auth_code);
      WriteAttr(out, "RRN", a.rrn);
      WriteAttr(out, "RID", a.receipt_no);
    }
    out.append("/>");
  }
  out.append("<payments>");
  // Payments and goods keep the order of the request. An empty list still writes the open and
  // close tags, for example "<payments></payments>".
  for (const SalePayment& p : request.payments) {
    out.append("<payment");
    IntAttr(out, "id", p.id);
    Attr(out, "sum", FormatMoney(p.sum));
    out.append("/>");
  }
  out.append("</payments>");
  out.append("<goods>");
  for (const SaleItem& item : request.items) {
    out.append("<good");
    Attr(out, "code", item.code);
    Attr(out, "name", item.name);
    Attr(out, "quantity", FormatQuantity(item.quantity));
    Attr(out, "price", FormatMoney(item.price));
    Attr(out, "sum", FormatMoney(item.sum));
    IntAttr(out, "taxrate", item.tax_rate);
    WriteAttr(out, "uktzed", item.uktzed);
    WriteAttr(out, "barcode", item.barcode);
    out.append("/>");
  }
  out.append("</goods>");
  out.append("</check>");
  return out;
}

std::string CashInOutXML(std::string_view fiscal_number, int64_t sum_in, int64_t sum_out) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  // A sum of zero or less is left out, so with both sums at zero or less only FN is written.
  if (sum_in > 0) Attr(out, "SumIn", FormatMoney(sum_in));
  if (sum_out > 0) Attr(out, "SumOut", FormatMoney(sum_out));
  out.append(kInputClose);
  return out;
}

std::string SendMessageXML(std::string_view fiscal_number, std::string_view check_id,
                           std::string_view message_type, std::string_view dest) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  Attr(out, "CheckID", check_id);
  Attr(out, "messagetype", message_type);
  // Dest is dropped when empty, as in a balance request.
  WriteAttr(out, "Dest", dest);
  out.append(kInputClose);
  return out;
}

std::string AddOperatorXML(std::string_view fiscal_number, std::string_view operator_name,
                           std::string_view key_path, std::string_view key_password,
                           std::string_view inn) {
  std::string out(kInputOpen);
  Attr(out, "fn", fiscal_number);
  // The name bypasses Attr, so it gets named entities and hex references for non-ASCII characters
  // instead of the receipt escaping used for every other value.
  out.append(" operatorname=\"").append(EscapeXmlAttr(operator_name)).append("\"");
  Attr(out, "keypath", key_path);
  Attr(out, "keypass", key_password);
  Attr(out, "inn", inn);
  out.append(kInputCloseSpaced);
  return out;
}

std::string StatusRequestXML(std::string_view fiscal_number) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  out.append(kInputCloseSpaced);
  return out;
}

std::string CheckLookupXML(std::string_view fiscal_number, std::string_view check_fiscal_number,
                           int64_t document_type) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  Attr(out, "TaxNum", check_fiscal_number);
  IntAttr(out, "type", document_type);
  out.append(kInputClose);
  return out;
}

std::string OpenShiftXML(std::string_view fiscal_number, std::string_view operator_id) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  Attr(out, "OperatorID", operator_id);
  out.append(kInputClose);
  return out;
}

std::string ZReportXML(std::string_view fiscal_number) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  // Attr writes empty values, so this always produces ` Operatorid=""`.
  Attr(out, "Operatorid", "");
  out.append(kInputCloseSpaced);
  return out;
}

std::string PeriodReportXML(std::string_view fiscal_number, std::string_view start_date,
                            std::string_view end_date) {
  std::string out(kInputOpen);
  Attr(out, "FN", fiscal_number);
  Attr(out, "StartDate", RewritePeriodDate(start_date));
  Attr(out, "EndDate", RewritePeriodDate(end_date));
  out.append(kInputCloseSpaced);
  return out;
}

}  // namespace orvik::fiscal::olexml
