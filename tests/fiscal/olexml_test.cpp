/*
 * Pins the exact text that the olexml builders produce: the fiscal receipt document, the small
 * InputParameters documents, the two attribute escapers, the fixed-point number forms and the
 * period-date rewrite. Most checks compare whole strings byte for byte, so any change of attribute
 * order, spacing, quoting or case in a builder shows up here. BreadSale supplies one base sale
 * that each receipt test copies and changes in place. In the receipt, checkhead, the optional l
 * element, payments and goods come in that order, and LineElement relies on that order to cut out
 * the part between checkhead and payments.
 */
#include "fiscal/olexml.h"

#include <gtest/gtest.h>

namespace orvik::fiscal::olexml {
namespace {

// The builders return UTF-8 even though the declaration names windows-1251, since the expected
// strings below are UTF-8 literals; the client tests show the conversion happening when the line
// is sent.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";

// Amounts are integers in hundredths and quantities in thousandths, so quantity 1000 prints as
// 1.000 and price 3250 as 32.50. The two trailing empty strings are uktzed and barcode, which the
// goods element omits while they are empty.
SaleRequest BreadSale() {
  SaleRequest r;
  r.fiscal_number = "4000123456";
  r.operation_type = 0;
  r.number = 5;
  r.uuid = "u1";
  r.items.push_back({"1", "Хліб", 1000, 3250, 3250, 1, "", ""});
  r.payments.push_back({1, 3250});
  // request_id is set only so OptionalPartsAndOrder can show that it never reaches the document.
  r.request_id = "req-1";
  return r;
}

// The empty comment and the absent acquirer leave nothing between checkhead and payments, and no
// white space separates the elements.
TEST(FiscalReceiptXml, OneItemSaleIsByteExact) {
  EXPECT_EQ(FiscalReceiptXML(BreadSale()),
            std::string(kDecl) +
                "<check number=\"5\" fn=\"4000123456\" operationtype=\"0\" uuid=\"u1\">"
                "<checkhead><ver>1</ver></checkhead>"
                "<payments><payment id=\"1\" sum=\"32.50\"/></payments>"
                "<goods><good code=\"1\" name=\"Хліб\" quantity=\"1.000\" price=\"32.50\" "
                "sum=\"32.50\" taxrate=\"1\"/></goods></check>");
}

// idcancel must follow uuid on check, uktzed then barcode must follow taxrate, and payments keep
// the order in which they were added.
TEST(FiscalReceiptXml, OptionalPartsAndOrder) {
  SaleRequest r = BreadSale();
  r.operation_type = 1;
  r.id_cancel = "777";
  r.items[0].uktzed = "1905";
  r.items[0].barcode = "482";
  // 100 hundredths must print as 1.00, with both decimals.
  r.payments.push_back({2, 100});
  std::string doc = FiscalReceiptXML(r);
  EXPECT_NE(doc.find("<check number=\"5\" fn=\"4000123456\" operationtype=\"1\" uuid=\"u1\" "
                     "idcancel=\"777\">"),
            std::string::npos);
  EXPECT_NE(doc.find("taxrate=\"1\" uktzed=\"1905\" barcode=\"482\"/>"), std::string::npos);
  EXPECT_NE(doc.find("<payment id=\"1\" sum=\"32.50\"/><payment id=\"2\" sum=\"1.00\"/>"),
            std::string::npos);
  // The request id belongs to the request and not to the receipt, so neither its attribute name
  // nor its value may appear.
  EXPECT_EQ(doc.find("requestId"), std::string::npos);
  EXPECT_EQ(doc.find("req-1"), std::string::npos);
}

// Each case compares only the text between checkhead and payments, so the rest of the receipt can
// change without touching these expectations.
TEST(FiscalReceiptXml, LineElement) {
  struct Case {
    std::string name;
    std::string comment;
    std::optional<AcquirerInfo> acquirer;
    std::string want;  // the text between checkhead and payments
  };
  AcquirerInfo only_rrn;
  only_rrn.rrn = "R1";
  // Aggregate order fills the fields that print as PA, PB, PD, PSNM, PE, RRN and RID, in the order
  // the last case expects.
  AcquirerInfo full{"A", "T", "4444", "VISA", "AC", "RRN9", "12"};
  // A present but all-empty acquirer still gives a bare l element, while an absent one gives
  // nothing; a non-empty comment comes first as DN1.
  std::vector<Case> cases = {
      {"nothing", "", std::nullopt, ""},
      {"comment only", "Дякуємо", std::nullopt, "<l DN1=\"Дякуємо\"/>"},
      {"acquirer with rrn", "", only_rrn, "<l RRN=\"R1\"/>"},
      {"acquirer all empty", "", AcquirerInfo{}, "<l/>"},
      {"comment and full acquirer", "c", full,
       "<l DN1=\"c\" PA=\"A\" PB=\"T\" PD=\"4444\" PSNM=\"VISA\" PE=\"AC\" RRN=\"RRN9\" "
       "RID=\"12\"/>"},
  };
  for (const auto& c : cases) {
    SaleRequest r = BreadSale();
    r.comment = c.comment;
    r.acquirer = c.acquirer;
    std::string doc = FiscalReceiptXML(r);
    std::string head = "</checkhead>";
    // from lands just past the closing checkhead tag and to lands on the opening payments tag, so
    // the difference is the length of the l element, or zero.
    size_t from = doc.find(head) + head.size();
    size_t to = doc.find("<payments>");
    EXPECT_EQ(doc.substr(from, to - from), c.want) << c.name;
  }
}

// Numeric references keep quotes, ampersands, angle brackets, apostrophes and CR/LF from closing
// the attribute or splitting the document across lines.
TEST(FiscalReceiptXml, EscapingKeepsOneLineAndClosedAttributes) {
  SaleRequest r = BreadSale();
  r.items[0].name = "Сік \"Сонце\" & <Ко> 'х'";
  r.comment = "рядок1\r\nрядок2";
  std::string doc = FiscalReceiptXML(r);
  EXPECT_NE(doc.find("name=\"Сік &#34;Сонце&#34; &#38; &#60;Ко&#62; &#39;х&#39;\""),
            std::string::npos);
  EXPECT_NE(doc.find("DN1=\"рядок1&#13;&#10;рядок2\""), std::string::npos);
  // The document travels as one line of the worker's line protocol, so no raw line break may
  // remain anywhere.
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_EQ(doc.find('\r'), std::string::npos);
}

// EscapeReceiptAttr writes decimal references for the five XML specials and CR/LF and leaves
// non-ASCII text as UTF-8. EscapeXmlAttr uses named entities for four specials, keeps the
// apostrophe, and writes each non-ASCII code point as one hex reference, even above U+FFFF. Both
// replace malformed UTF-8 with U+FFFD, the first as its three bytes, the second as a reference.
TEST(Escaping, Tables) {
  struct Case {
    std::string in, receipt, name;
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"\"&'<>", "&#34;&#38;&#39;&#60;&#62;", "&quot;&amp;'&lt;&gt;"},
      {"a\rb\nc", "a&#13;b&#10;c", "a&#13;b&#10;c"},
      {"Кафе 'Ранок' & Co", "Кафе &#39;Ранок&#39; &#38; Co",
       "&#x41A;&#x430;&#x444;&#x435; '&#x420;&#x430;&#x43D;&#x43E;&#x43A;' &amp; Co"},
      {"і€😀", "і€😀", "&#x456;&#x20AC;&#x1F600;"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "a&#xFFFD;b"},                        // invalid byte
      {"\xD0", "\xEF\xBF\xBD", "&#xFFFD;"},  // truncated sequence
      {"\t~", "\t~", "\t~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeReceiptAttr(c.in), c.receipt) << c.in;
    EXPECT_EQ(EscapeXmlAttr(c.in), c.name) << c.in;
  }
}

TEST(NumberForms, MoneyAndQuantity) {
  struct Case {
    int64_t v;
    std::string money, quantity;
  };
  std::vector<Case> cases = {
      {150050, "1500.50", "150.050"}, {5, "0.05", "0.005"},
      {-150, "-1.50", "-0.150"},      {0, "0.00", "0.000"},
      {1000, "10.00", "1.000"},       {1500, "15.00", "1.500"},
      {-5, "-0.05", "-0.005"},        {INT64_MIN, "-92233720368547758.08", "-9223372036854775.808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMoney(c.v), c.money) << c.v;
    EXPECT_EQ(FormatQuantity(c.v), c.quantity) << c.v;
  }
}

// Spacing before the closing '/>' differs between builders: StatusRequest, ZReport, PeriodReport
// and AddOperator put a space there, the others do not. Attribute case differs as well, as in fn
// against FN, and both must be kept exactly.
TEST(SmallDocuments, ExactForms) {
  EXPECT_EQ(StatusRequestXML("4000123456"),
            "<InputParameters><Parameters FN=\"4000123456\" /></InputParameters>");
  EXPECT_EQ(CheckLookupXML("4000123456", "123456789", 0),
            "<InputParameters><Parameters FN=\"4000123456\" TaxNum=\"123456789\" "
            "type=\"0\"/></InputParameters>");
  EXPECT_EQ(OpenShiftXML("1", "2345678901"),
            "<InputParameters><Parameters FN=\"1\" OperatorID=\"2345678901\"/></InputParameters>");
  // ZReport sends an empty Operatorid, written with a lower-case id.
  EXPECT_EQ(ZReportXML("1"),
            "<InputParameters><Parameters FN=\"1\" Operatorid=\"\" /></InputParameters>");
  EXPECT_EQ(PeriodReportXML("1", "2025-03-01", "2025-03-31"),
            "<InputParameters><Parameters FN=\"1\" StartDate=\"01032025\" EndDate=\"31032025\" "
            "/></InputParameters>");
  // A sum that is zero or negative is omitted, so (0, 0) leaves only FN, and -5 drops SumIn while
  // 2550 still gives SumOut 25.50.
  EXPECT_EQ(CashInOutXML("1", 0, 0), "<InputParameters><Parameters FN=\"1\"/></InputParameters>");
  EXPECT_EQ(CashInOutXML("1", 10000, 2550),
            "<InputParameters><Parameters FN=\"1\" SumIn=\"100.00\" SumOut=\"25.50\"/>"
            "</InputParameters>");
  EXPECT_EQ(CashInOutXML("1", -5, 2550),
            "<InputParameters><Parameters FN=\"1\" SumOut=\"25.50\"/></InputParameters>");
  EXPECT_EQ(SendMessageXML("1", "99", "3", "380501234567"),
            "<InputParameters><Parameters FN=\"1\" CheckID=\"99\" messagetype=\"3\" "
            "Dest=\"380501234567\"/></InputParameters>");
  // An empty destination drops Dest altogether.
  EXPECT_EQ(SendMessageXML("1", "99", "4", ""),
            "<InputParameters><Parameters FN=\"1\" CheckID=\"99\" messagetype=\"4\"/>"
            "</InputParameters>");
  // operatorname goes through the hex/named-entity escaper and keypass through the decimal one
  // (&#34;); the backslashes of keypath pass unchanged.
  EXPECT_EQ(AddOperatorXML("1", "Кафе 'Ранок' & Co", "C:\\Keys\\k.dat", "p\"w", "123"),
            "<InputParameters><Parameters fn=\"1\" operatorname=\"&#x41A;&#x430;&#x444;&#x435; "
            "'&#x420;&#x430;&#x43D;&#x43E;&#x43A;' &amp; Co\" keypath=\"C:\\Keys\\k.dat\" "
            "keypass=\"p&#34;w\" inn=\"123\" /></InputParameters>");
  // Values can never close an attribute or break the line.
  EXPECT_EQ(StatusRequestXML("1\" X=\"2\n"),
            "<InputParameters><Parameters FN=\"1&#34; X=&#34;2&#10;\" /></InputParameters>");
}

// Only the length is checked. A ten-character value is rearranged by fixed positions, turning
// yyyy-mm-dd into ddmmyyyy, and any other length is returned as is. So a ten-character dotted
// value is cut up by the same positions, as the third case records.
TEST(PeriodDates, RewriteLooksOnlyAtLength) {
  EXPECT_EQ(RewritePeriodDate("2025-03-01"), "01032025");
  EXPECT_EQ(RewritePeriodDate("1.3.2025"), "1.3.2025");
  EXPECT_EQ(RewritePeriodDate("01.03.2025"), "25.201.0");
  EXPECT_EQ(RewritePeriodDate(""), "");
}

}  // namespace
}  // namespace orvik::fiscal::olexml
