/*
 * Tests the parsers that read the register's attribute-style replies: MatchAttr with its named
 * patterns, the status-bar line collector, entity decoding, declaration stripping, the result
 * parsers built on these, AtoiSafe and ParseMoneyToKopiykas. The replies are matched as text
 * rather than parsed as XML, so the inputs include fragments, unclosed values and non-XML text as
 * well as whole elements. Each pattern has its own rules for case, word start and white space
 * around '=', and the first table spells those rules out row by row. On a non-zero Err, some
 * result parsers clear their other fields and some keep them, as the cases show.
 */
#include "fiscal/result_parse.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/encoding.h"

namespace orvik::fiscal {
namespace {

// One MatchAttr row. The pattern is held by address because the patterns are named objects from
// the header, and an empty want stands both for an empty value and for no match.
struct PatternCase {
  const AttrPattern* pattern;
  std::string text;
  std::string want;
};

// The kOle patterns and their kin are exact: case-sensitive, with no white space around '='. They
// still match at the end of a longer name, so LastErr='9' is found before Err='1' and DocFN before
// FN, but not a longer name that starts with the same letters, such as ErrHelp. An unclosed value
// lets the search go on to the next name.
TEST(MatchAttr, PatternTable) {
  // The Sm, Remainder and cloud URL patterns ignore case and allow white space around '='. Only
  // URL also needs a word start: '<', a space or the start of the text counts, while a letter or
  // '_' before it does not.
  std::vector<PatternCase> cases = {
      // Quotes of both kinds; the value runs to the next quote of the same kind.
      {&kOleErrPattern, "Err='5'", "5"},
      {&kOleErrPattern, "Err=\"it's\"", "it's"},
      {&kOleErrPattern, "Err='say \"hi\"'", "say \"hi\""},
      {&kOleErrPattern, "Err=''", ""},
      {&kOleErrPattern, "Err='open", ""},
      {&kOleErrPattern, "Err='open Err=\"7\"", "7"},
      // No white space around '=' for the exact patterns.
      {&kOleErrPattern, "Err = '5'", ""},
      {&kOleErrPattern, "err='5'", ""},
      // Not a word start: found at the end of a longer name, not before "Help".
      {&kOleErrPattern, "LastErr='9' Err='1'", "9"},
      {&kOleErrPattern, "ErrHelp='x' Err='2'", "2"},
      {&kErrHelpPattern, "ErrHelp='Зміна не відкрита'", "Зміна не відкрита"},
      // Spaces, tabs and line breaks allowed where the table says so.
      {&kShiftNumberPattern, "ShiftNumber = \"0\"", "0"},
      {&kShiftNumberPattern, "ShiftNumber\t=\n'12'", "12"},
      {&kShiftNumberPattern, "shiftnumber='12'", ""},
      {&kLocalCheckNumPattern, "LocalCheckNumber ='41'", "41"},
      {&kCashierPattern, "Cashier= 'Іваненко'", "Іваненко"},
      {&kShiftStartPattern, "ShiftStart='01.03.2025 10:15:30'", "01.03.2025 10:15:30"},
      {&kOfflinePattern, "Offline='1'", "1"},
      {&kCashBalancePattern, "CashBalance='1234,50'", "1234,50"},
      {&kClPattern, "CL='5'", "5"},
      {&kClPattern, "CL = '5'", ""},
      {&kCheckIdPattern, "CheckID='123456789'", "123456789"},
      {&kFnAttrPattern, "FN='4000123456'", "4000123456"},
      {&kFnAttrPattern, "DocFN='1' FN='2'", "1"},
      {&kAoUpdatePattern, "UpDate='1'", "1"},
      {&kAoNamePattern, "AddNewOperator='Петренко'", "Петренко"},
      {&kAoInnPattern, "INN='2345678901'", "2345678901"},
      // Case-insensitive, word start required.
      {&kCloudUrlPattern, "url='x'", "x"},
      {&kCloudUrlPattern, "Url = \"https://a/b?c=1&d=2\"", "https://a/b?c=1&d=2"},
      {&kCloudUrlPattern, "XURL='no'", ""},
      {&kCloudUrlPattern, "X_URL='no' URL='yes'", "yes"},
      {&kCloudUrlPattern, "<r URL='yes'/>", "yes"},
      // Case-insensitive, no word start.
      {&kRemainderPattern, "REMAINDER = '12'", "12"},
      {&kRemainderPattern, "SmsRemainder='3'", "3"},
      {&kSmErrHelpPattern, "errhelp = 'h'", "h"},
      {&kSmErrPattern, "ERR = '5'", "5"},
      {&kSmErrPattern, "LastErr='9' err='1'", "1"},
      {&kSmErrPattern, "ErrHelp='x'", ""},
  };
  for (const auto& c : cases) {
    // The pattern name in the message tells which row failed.
    EXPECT_EQ(MatchAttr(*c.pattern, c.text), c.want) << c.pattern->name << " in " << c.text;
  }
}

// A matcher that rescanned the rest of the text after each failed candidate would go quadratic
// here. The input has 200000 names whose values never open until one final unclosed quote, and
// 100000 URL names followed by spaces but no '='.
TEST(MatchAttr, StaysLinearOnHostileInput) {
  // Many names, one value that never closes: each search must stay linear.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "Err=L1=";
  text += "'";
  EXPECT_EQ(MatchAttr(kOleErrPattern, text), "");
  std::string spaces;
  for (int i = 0; i < 100000; ++i) spaces += "URL   ";
  EXPECT_EQ(MatchAttr(kCloudUrlPattern, spaces), "");
  // With 100000 trailing 'L's there is still no complete line attribute, since every L1= is
  // followed by 'E' or by the one unclosed quote.
  EXPECT_TRUE(FindStatusBarLines(text + std::string(100000, 'L')).empty());
}

// Lines are sorted by number, not by their place in the text, so L10 comes after L2. An explicit
// CL sets line_count even when fewer lines exist, giving three lines with a count of 5, and
// loaded_at must be set.
TEST(ParseStatusBarXml, LinesInNumberOrderAndCount) {
  auto r = ParseStatusBarXML("<r L2=\"two\" L10='ten' L1='one' CL='5' CheckID='77' FN='400'/>");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"one", "two", "ten"}));
  EXPECT_EQ(r->line_count, 5);
  EXPECT_EQ(r->check_id, "77");
  EXPECT_EQ(r->fn, "400");
  EXPECT_NE(r->loaded_at, SysTime{});
}

// Without a usable CL, line_count falls back to the number of lines found. A non-number and a
// value too large to parse are both unusable.
TEST(ParseStatusBarXml, CountFromLinesWhenClMissingOrBad) {
  for (const char* text : {"<r L1='a' L2='b'/>", "<r L1='a' L2='b' CL='x'/>",
                           "<r L1='a' L2='b' CL='99999999999999999999'/>"}) {
    auto r = ParseStatusBarXML(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->line_count, 2) << text;
  }
}

// Line values are decoded, covering named, decimal and hex references, and &nbsp; becomes U+00A0.
TEST(ParseStatusBarXml, EntitiesDecodedInLines) {
  auto r = ParseStatusBarXML(
      "<r L3='Сума: 10,00 &amp; ПДВ' L4=\"&quot;Кава&quot; &#39;x&#39; &#x41F; &lt;&gt; "
      "&nbsp;|\"/>");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->lines.size(), 2u);
  EXPECT_EQ(r->lines[0], "Сума: 10,00 & ПДВ");
  EXPECT_EQ(r->lines[1], "\"Кава\" 'x' П <> \u00A0|");
}

TEST(ParseStatusBarXml, NoLinesIsNotAnError) {
  // None of these count as a line, which gives ok status with found false and a fixed error text:
  // a bare L, letters after the L, white space around '=' and an unclosed quote.
  for (const char* text : {"", "<r Err='0'/>", "<r L='x' La1='y' L1 = 'z' L1='unclosed/>"}) {
    auto r = ParseStatusBarXML(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r->found);
    EXPECT_EQ(r->error, "No receipt lines found in StatusBarXML response");
    EXPECT_TRUE(r->lines.empty());
  }
}

// A line number too large to parse drops only its own line.
TEST(ParseStatusBarXml, OverlongLineNumberDropped) {
  auto r = ParseStatusBarXML("<r L99999999999999999999='gone' L2='kept'/>");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lines, std::vector<std::string>{"kept"});
}

// The Windows-1251 bytes must give the same UTF-8 lines as the UTF-8 text, so the parser brings
// Windows-1251 input back to UTF-8 itself.
TEST(ParseStatusBarXml, Windows1251TextGivesSameLines) {
  std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r L1='Хліб білий' L2='Сума: 32,50'/>";
  auto cp = Utf8ToCp1251(utf8);
  ASSERT_TRUE(cp.ok());
  auto a = ParseStatusBarXML(utf8);
  auto b = ParseStatusBarXML(*cp);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->lines, b->lines);
  EXPECT_EQ(b->lines, (std::vector<std::string>{"Хліб білий", "Сума: 32,50"}));
}

// Twenty thousand lines and a last value that never closes: the unclosed one is dropped and the
// rest keep their order.
TEST(ParseStatusBarXml, HugeTruncatedAndQuoteHeavyInput) {
  std::string text = "<r ";
  for (int i = 1; i <= 20000; ++i)
    text += "L" + std::to_string(i) + "='line " + std::to_string(i) + "' ";
  text += "L20001='never closed";
  auto r = ParseStatusBarXML(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->lines.size(), 20000u);
  EXPECT_EQ(r->lines.front(), "line 1");
  EXPECT_EQ(r->lines.back(), "line 20000");

  // A value ends at the first quote of its own kind, so L1='''''' gives an empty line and L3 keeps
  // the double quote inside single quotes.
  auto q = ParseStatusBarXML("L1='''''' L2=\"\"\"\" L3='\"'");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->lines, (std::vector<std::string>{"", "", "\""}));
}

// Only the encoding pseudo-attribute of a declaration at the start is removed, together with the
// white space before it. An encoding attribute elsewhere, an unclosed value, and a declaration
// after 300 leading spaces are all left alone.
TEST(StripXmlEncodingDecl, Cases) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><r/>", "<?xml version=\"1.0\"?><r/>"},
      {"<?xml version='1.0' \t encoding = 'UTF-8'?><r/>", "<?xml version='1.0'?><r/>"},
      {"<?xml version=\"1.0\"?><r/>", "<?xml version=\"1.0\"?><r/>"},
      {"<r encoding='x'/>", "<r encoding='x'/>"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251?><r/>",
       "<?xml version=\"1.0\" encoding=\"windows-1251?><r/>"},
      {std::string(300, ' ') + "<?xml encoding='x'?>",
       std::string(300, ' ') + "<?xml encoding='x'?>"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripXmlEncodingDecl(c.in), c.want) << c.in;
}

// Numeric references work without ';'. Legacy names such as amp and not match as the longest
// prefix even without ';', while notin needs the ';'. Unknown or empty references stay as written.
// Zero, surrogates, values past U+10FFFF and overflowing numbers become U+FFFD, and 128 to 159 map
// as Windows-1252.
TEST(UnescapeHtml, References) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#39;&#x41F;&#X41f;", "'ПП"},
      {"&#1055", "П"},      // numeric without semicolon
      {"&amp", "&"},        // legacy name without semicolon
      {"&ampx", "&x"},      // legacy name followed by letters
      {"&notit;", "¬it;"},  // longest legacy prefix
      {"&notin;", "∉"},
      {"&copy; &euro; &hellip; &mdash;", "© € … —"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&unknown; & &#; &#x;", "&unknown; & &#; &#x;"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#128;&#x9F;", "€Ÿ"},  // C1 codes read as Windows-1252
      {"no refs", "no refs"},
      {"&", "&"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeHtml(c.in), c.want) << c.in;
}

// CashBalance uses a decimal comma and is returned in hundredths, so 1234,50 gives 123450.
TEST(ResultParsers, ShiftStatus) {
  auto s = ParseShiftStatusXML("400",
                               "<s Err='0' ShiftNumber='12' LocalCheckNumber = \"41\" "
                               "Cashier='Іваненко І.' ShiftStart='01.03.2025 10:15:30' "
                               "Offline='1' CashBalance='1234,50'/>");
  EXPECT_EQ(s.fiscal_number, "400");
  EXPECT_TRUE(s.shift_open);
  EXPECT_EQ(s.shift_number, 12);
  EXPECT_EQ(s.local_check_number, 41);
  EXPECT_EQ(s.cashier, "Іваненко І.");
  EXPECT_EQ(s.shift_start, "01.03.2025 10:15:30");
  EXPECT_TRUE(s.offline);
  EXPECT_EQ(s.cash_balance, 123450);
  EXPECT_EQ(s.error, "");

  // shift_open follows ShiftNumber, so a zero or missing number means closed.
  EXPECT_FALSE(ParseShiftStatusXML("1", "ShiftNumber = \"0\"").shift_open);
  auto none = ParseShiftStatusXML("1", "Err=''");
  EXPECT_EQ(none.shift_number, 0);
  EXPECT_FALSE(none.shift_open);
  // Only '1' is read as offline; 'true' is not.
  EXPECT_FALSE(ParseShiftStatusXML("1", "Offline='true'").offline);

  // A non-zero Err builds "Err=N: help" from ErrHelp and clears shift_number even though
  // ShiftNumber is present, but fiscal_number is kept.
  auto failed = ParseShiftStatusXML("1", "Err='5' ErrHelp='Зміна не відкрита' ShiftNumber='3'");
  EXPECT_EQ(failed.fiscal_number, "1");
  EXPECT_EQ(failed.error, "Err=5: Зміна не відкрита");
  EXPECT_EQ(failed.shift_number, 0);
  EXPECT_EQ(ParseShiftStatusXML("1", "Err='5'").error, "Err=5");
}

TEST(ResultParsers, OpenShiftSaleCash) {
  auto open = ParseOpenShiftResult("Err='0' ShiftNumber='13'");
  EXPECT_TRUE(open.success);
  EXPECT_EQ(open.shift_number, 13);
  auto open_failed = ParseOpenShiftResult("Err='5' ErrHelp='Зміна не відкрита'");
  EXPECT_FALSE(open_failed.success);
  EXPECT_EQ(open_failed.error, "Err=5: Зміна не відкрита");

  // Sale lines use the same number ordering as the status bar. A failed sale returns no lines even
  // when L attributes are present, and a sale with no lines still succeeds.
  auto sale = ParseSaleResult("<r Err='0' L2='Сума' L1='Чек' CheckID='3001'/>");
  EXPECT_TRUE(sale.success);
  EXPECT_EQ(sale.check_fiscal_number, "3001");
  EXPECT_EQ(sale.lines, (std::vector<std::string>{"Чек", "Сума"}));
  auto sale_no_lines = ParseSaleResult("<r Err='0' CheckID='3002'/>");
  EXPECT_TRUE(sale_no_lines.success);
  EXPECT_TRUE(sale_no_lines.lines.empty());
  auto sale_failed = ParseSaleResult("<r Err='12' L1='x'/>");
  EXPECT_FALSE(sale_failed.success);
  EXPECT_EQ(sale_failed.error, "Err=12");
  EXPECT_TRUE(sale_failed.lines.empty());

  // Cash operations take CheckID as their fiscal number and format errors as "Err=N: help".
  auto cash = ParseCashOpResult("Err='0' CheckID='C1'");
  EXPECT_TRUE(cash.success);
  EXPECT_EQ(cash.check_fiscal_number, "C1");
  EXPECT_EQ(ParseCashOpResult("Err='3' ErrHelp='Мало готівки'").error, "Err=3: Мало готівки");
}

// AddOperator reports errors differently: "Err=N", then a space, then the whole reply text instead
// of ErrHelp.
TEST(ResultParsers, AddOperator) {
  auto ok =
      ParseAddOperatorStatusXML("<r Err='0' UpDate='1' AddNewOperator='Петренко' INN='123'/>");
  EXPECT_TRUE(ok.updated);
  EXPECT_EQ(ok.name, "Петренко");
  EXPECT_EQ(ok.inn, "123");
  EXPECT_EQ(ok.error, "");
  std::string text = "<r Err='5' ErrHelp='Зміна не відкрита'/>";
  auto failed = ParseAddOperatorStatusXML(text);
  EXPECT_EQ(failed.error, "Err=5 " + text);
  // UpDate='0' does not count as an update.
  EXPECT_FALSE(ParseAddOperatorStatusXML("UpDate='0'").updated);
}

// The message parsers go through the Sm patterns, so case and spaces are loose, and they join Err
// and ErrHelp with a space instead of ': '. The boolean argument gates the outcome: false gives
// found or success false whatever the text says.
TEST(ResultParsers, MessageParsers) {
  std::string err = "Err='5' ErrHelp='Зміна не відкрита'";
  auto url = ParseCheckCloudURLStatusXML("<r Err='0' URL='https://x/1'/>", true);
  EXPECT_TRUE(url.found);
  EXPECT_EQ(url.url, "https://x/1");
  EXPECT_FALSE(ParseCheckCloudURLStatusXML("<r URL='https://x/1'/>", false).found);
  EXPECT_FALSE(ParseCheckCloudURLStatusXML("<r Err='0'/>", true).found);
  // On error the URL is still read, here from a lower-case url attribute.
  auto url_err = ParseCheckCloudURLStatusXML(err + " url='u'", true);
  EXPECT_EQ(url_err.error, "Err=5 Зміна не відкрита");
  EXPECT_EQ(url_err.url, "u");

  // err = '0', with lower case and spaces, still counts as no error.
  auto balance = ParseMessageBalanceStatusXML("<r err = '0' remainder='45'/>");
  EXPECT_EQ(balance.balance, "45");
  EXPECT_EQ(balance.error, "");
  EXPECT_EQ(ParseMessageBalanceStatusXML("Err='7'").error, "Err=7");

  auto sent = ParseSendMessageStatusXML("<r Err='0' Remainder='12'/>", true);
  EXPECT_TRUE(sent.success);
  // info wraps the Remainder value in a fixed sentence.
  EXPECT_EQ(sent.info, "Залишок повідомлень: 12");
  EXPECT_EQ(sent.error, "");
  EXPECT_FALSE(ParseSendMessageStatusXML("<r Err='0'/>", false).success);
  auto failed = ParseSendMessageStatusXML(err, true);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "Err=5 Зміна не відкрита");
  EXPECT_EQ(failed.info, "");
  // The word-start rule: "LastErr" is not the error attribute of these parsers.
  EXPECT_TRUE(ParseSendMessageStatusXML("LastErr='9'", true).success);
}

// ': help' is added only when ErrHelp has a non-empty value.
TEST(OleErrText, WithAndWithoutHelp) {
  EXPECT_EQ(OleErrText("5", "ErrHelp='h'"), "Err=5: h");
  EXPECT_EQ(OleErrText("5", "ErrHelp=''"), "Err=5");
  EXPECT_EQ(OleErrText("5", ""), "Err=5");
}

// White space around the number and one sign are accepted, anything else gives 0, and out-of-range
// values clamp to the int64_t limits instead of failing.
TEST(AtoiSafe, Cases) {
  struct Case {
    std::string in;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"12", 12},
      {"  -7 \t", -7},
      {"+3", 3},
      {"", 0},
      {"abc", 0},
      {"12a", 0},
      {"1 2", 0},
      {"-", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(AtoiSafe(c.in), c.want) << c.in;
}

// A decimal comma or point is accepted, with rounding half away from zero to hundredths: 0,005
// gives 1, -0,005 gives -1 and 0,015 gives 2. Grouping spaces, two separators, two signs, 1e400
// and nan give 0, while spaces around the number are allowed.
TEST(ParseMoneyToKopiykas, Cases) {
  struct Case {
    std::string in;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"1 234,50", 0}, {"1234,50", 123450}, {"1234.50", 123450},
      {"0,005", 1},    {"-0,005", -1},      {" 12 ", 1200},
      {"", 0},         {"abc", 0},          {"1,2,3", 0},
      {"+1.5", 150},   {"-1.5", -150},      {"+-1", 0},
      {"0,015", 2},    {"1e400", 0},        {"nan", 0},
      {"0.1", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMoneyToKopiykas(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvik::fiscal
