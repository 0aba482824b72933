/*
 * Tests the INI reader and writer used for the register files, together with the value parsers,
 * CP1251 file decoding, fiscal-number checks and XML text helpers. IniDocument::Parse accepts any
 * bytes and never fails. Serialize returns a result that can fail, and when it succeeds it writes
 * a normal form with CRLF line endings. Section and key names are case-sensitive. A repeated
 * header continues its section, and a repeated key keeps its first position but takes its last
 * value. Several tests parse what was written to check that values survive the round trip.
 */
#include "devices/ini.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "devices/tarvel_files.h"

namespace orvik::devices {
namespace {

// Unwraps Serialize's result, turning an error into a test failure and an empty string, so a
// failed write shows up both as a failure and as a text mismatch.
std::string Serialized(const IniDocument &doc, IniLayout layout = IniLayout::kCompact) {
  auto text = doc.Serialize(layout);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().Message());
  return text.ok() ? *text : std::string();
}

// Trims spaces around headers, names and values, and accepts '=' or ':' as the separator,
// splitting at the first one ("Colon: value: with colon" keeps the second colon in the value). A
// line with no separator becomes a flag key, and only a matching pair of quotes is removed.
TEST(IniDialectTest, ParsesSectionsKeysFlagsQuotesAndRepeats) {
  const std::string text =
      "\xEF\xBB\xBF"
      "top=1\r\n"
      "; about global\n"
      "  [ Global ]  \n"
      "WWW = https://tarvel.example \n"
      "Colon: value: with colon\n"
      "Flag\n"
      "Quoted=\"  padded  \"\n"
      "Single='x'\n"
      "Half=\"x\n"
      "Empty=\n"
      "Dup=first\n"
      "# about dup\n"
      "Dup=second\n"
      "\n"
      "[global]\n"
      "lower=1\n"
      "[Global]\n"
      "Later=2\n";
  IniDocument doc = IniDocument::Parse(text);

  // Keys that come before any header belong to the section named by the empty string.
  const IniSection *def = doc.Section("");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Get("top"),
            "1");  // the byte-order mark is not part of the name

  const IniSection *g = doc.Section("Global");
  ASSERT_NE(g, nullptr);
  // "; about global" comes before the [Global] header and is stored with that section, with the
  // marker and the following space removed.
  ASSERT_EQ(g->comments.size(), 1u);
  EXPECT_EQ(g->comments[0].text, "about global");
  EXPECT_EQ(g->Get("WWW"), "https://tarvel.example");
  EXPECT_EQ(g->Get("Colon"), "value: with colon");
  ASSERT_NE(g->Find("Flag"), nullptr);
  EXPECT_TRUE(g->Find("Flag")->flag);
  EXPECT_EQ(g->Get("Quoted"), "  padded  ");
  EXPECT_EQ(g->Get("Single"), "x");
  // An opening quote without a closing partner stays part of the value.
  EXPECT_EQ(g->Get("Half"), "\"x");
  ASSERT_NE(g->Find("Empty"), nullptr);
  // "Empty=" has a separator, so it is a key with an empty value, not a flag.
  EXPECT_FALSE(g->Find("Empty")->flag);
  EXPECT_EQ(g->Get("Dup"), "second");
  // The second [Global] header appends to the first section, while [global] forms a separate
  // section.
  EXPECT_EQ(g->Get("Later"), "2");  // a repeated header continues the section
  EXPECT_EQ(g->Find("lower"), nullptr);
  ASSERT_NE(doc.Section("global"), nullptr);  // names are case-sensitive
  EXPECT_EQ(g->Find("www"), nullptr);

  // The repeated key stays in its first position.
  std::vector<std::string> names;
  for (const auto &k : g->keys) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"WWW", "Colon", "Flag", "Quoted", "Single", "Half",
                                             "Empty", "Dup", "Later"}));
}

// Normal form puts no spaces around '=' and writes each comment as its marker plus one space, with
// the comment's own padding trimmed. Exactly one blank line separates sections, placed before a
// section's leading comments, and the closing comment of the file also gets one. Quoted values
// keep the quote character they were read with.
TEST(IniDialectTest, SerializesInNormalForm) {
  IniDocument doc = IniDocument::Parse(
      "k0=v0\n"
      ";c1\n"
      "#  c2  \n"
      "[A]\n"
      "x = 1\n"
      ";  key comment\n"
      "flag\n"
      "pad=\"  p \"\n"
      "q='\"in quotes\"'\n"
      "\n\n"
      "[B]\n"
      "y=2\n"
      "; trailing\n");
  EXPECT_EQ(Serialized(doc),
            "k0=v0\r\n"
            "\r\n"
            "; c1\r\n"
            "# c2\r\n"
            "[A]\r\n"
            "x=1\r\n"
            "; key comment\r\n"
            "flag\r\n"
            "pad=\"  p \"\r\n"
            "q='\"in quotes\"'\r\n"
            "\r\n"
            "[B]\r\n"
            "y=2\r\n"
            "\r\n"
            "; trailing\r\n");
  // What was written reads back to the same values.
  IniDocument again = IniDocument::Parse(Serialized(doc));
  EXPECT_EQ(again.Section("A")->Get("pad"), "  p ");
  EXPECT_EQ(again.Section("A")->Get("q"), "\"in quotes\"");
  // Serializing a second time gives the same text, so the normal form is stable.
  EXPECT_EQ(Serialized(again), Serialized(doc));
}

// Text already in normal form comes back byte for byte. This covers backslashes, ';' and '#'
// inside a value (these are not inline comments) and values in either kind of quotes.
TEST(IniDialectTest, NormalFormFileRoundTripsByteForByte) {
  const std::string text =
      "; Tarvel settings\r\n"
      "[Global]\r\n"
      "WWW=https://x\r\n"
      "\r\n"
      "[Fns]\r\n"
      "1=3000000001\r\n"
      "\r\n"
      "[F1]\r\n"
      "Path=C:\\ProgramData\\Tarvel\\DB\\1.db\r\n"
      "PrinterName=\"  EPSON \"\r\n"
      "Quoted='single'\r\n"
      "Doubled=\"x\"\r\n"
      "LastOfflineErr=a;b#c\\\r\n";
  EXPECT_EQ(Serialized(IniDocument::Parse(text)), text);
}

// The implicit empty-named section is left out when it has no keys, so an empty document
// serializes to nothing.
TEST(IniDialectTest, DefaultSectionWithoutKeysIsNotWritten) {
  IniDocument doc = IniDocument::Parse("[A]\na=1\n");
  EXPECT_EQ(Serialized(doc), "[A]\r\na=1\r\n");
  EXPECT_EQ(Serialized(IniDocument::Parse("")), "");
}

// A value set by the program is wrapped in double quotes only when it has leading or trailing
// spaces or would otherwise be read back with its quotes removed. For example "'q'" is wrapped,
// while a lone '"' is written bare, because an unmatched quote stays in the value. The original
// 'x' quoting is not reused, and every case is parsed back to confirm the value.
TEST(IniDialectTest, ValuesSetByTheProgramAreQuotedWhenNeeded) {
  IniDocument doc = IniDocument::Parse("[A]\nq='x'\n");
  struct Case {
    std::string value, written;
  } cases[] = {
      {"plain", "plain"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\"q\"", "\"\"q\"\""},
      {"'q'", "\"'q'\""},
      {"\"", "\""},
      {"", ""},
  };
  for (const auto &c : cases) {
    doc.Section("A")->Set("q", c.value);
    EXPECT_EQ(Serialized(doc), "[A]\r\nq=" + c.written + "\r\n") << c.value;
    EXPECT_EQ(IniDocument::Parse(Serialized(doc)).Section("A")->Get("q"), c.value);
  }
}

// Set changes an existing key where it stands (flag f turns into f=now a value), puts a new key at
// the end of its section, and SectionOrAdd appends a new section at the end of the file.
TEST(IniDialectTest, SetAppendsAtSectionEndAndSectionOrAddAtFileEnd) {
  IniDocument doc = IniDocument::Parse("[A]\na=1\nf\n[B]\nb=2\n");
  doc.Section("A")->Set("new", "v");
  doc.Section("A")->Set("f", "now a value");
  doc.SectionOrAdd("C").Set("c", "3");
  EXPECT_EQ(Serialized(doc),
            "[A]\r\na=1\r\nf=now a "
            "value\r\nnew=v\r\n\r\n[B]\r\nb=2\r\n\r\n[C]\r\nc=3\r\n");
}

// In [Upload] the longest name is "LastError" with 9 characters, so "Z" gets 8 padding spaces
// before " = ". [Other] has only "ab" and gets none. Flag keys are written bare.
TEST(IniDialectTest, AlignedLayoutPadsToLongestNameOfEachSection) {
  IniDocument doc = IniDocument::Parse("[Upload]\nZ=3\nLastError=OK\nflag\n[Other]\nab=1\n");
  EXPECT_EQ(Serialized(doc, IniLayout::kAligned),
            "[Upload]\r\n"
            "Z         = 3\r\n"
            "LastError = OK\r\n"
            "flag\r\n"
            "\r\n"
            "[Other]\r\n"
            "ab = 1\r\n");
}

// Serialize fails instead of writing a value that contains LF, CR or NUL, or a key name that
// contains '='. Reading such text back would give different lines or keys, and the first case
// would create a new [F2] section.
TEST(IniDialectTest, RefusesToWriteWhatWouldChangeTheFileStructure) {
  struct Case {
    const char *name;
    std::string value;
  } cases[] = {
      {"line feed", "EPSON\n[F2]\nOn=1"},
      {"carriage return", "a\rb"},
      {"nul", std::string("a\0b", 3)},
  };
  for (const auto &c : cases) {
    IniDocument doc = IniDocument::Parse("[F1]\nPrinterName=x\n");
    doc.Section("F1")->Set("PrinterName", c.value);
    EXPECT_FALSE(doc.Serialize().ok()) << c.name;
  }
  IniDocument doc = IniDocument::Parse("[F1]\n");
  doc.Section("F1")->Set("a=b", "1");
  EXPECT_FALSE(doc.Serialize().ok());
}

// Arbitrary bytes parse without trouble, and the serialize result is ignored because only survival
// is checked here. A 4 MiB value (4 << 20 bytes) is kept whole.
TEST(IniDialectTest, BadInputNeverCrashes) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  IniDocument doc = IniDocument::Parse(binary);
  (void)doc.Serialize();
  std::string huge(4 << 20, 'x');
  IniDocument big = IniDocument::Parse("[A]\nk=" + huge + "\n[");
  EXPECT_EQ(big.Section("A")->Get("k").size(), huge.size());
  EXPECT_NE(big.Section("A")->Find("["),
            nullptr);  // an unterminated header is a flag key
}

// Accepts an optional sign and the prefixes 0x/0X, 0b, 0o or a leading 0 for octal. "08" fails as
// octal, and spaces and fractions fail. "9223372036854775808" overflows, but with a minus sign it
// is exactly INT64_MIN.
TEST(IniValuesTest, PrefixedIntegers) {
  struct Case {
    const char *text;
    std::optional<int64_t> want;
  } cases[] = {
      {"80", 80},
      {"-7", -7},
      {"+7", 7},
      {"0x50", 80},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0o17", 15},
      {"017", 15},
      {"0", 0},
      {"08", {}},
      {"abc", {}},
      {"", {}},
      {" 5", {}},
      {"5 ", {}},
      {"0x", {}},
      {"1.5", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto &c : cases) EXPECT_EQ(ParsePrefixedInt(c.text), c.want) << c.text;
  // ParseDecimalInt takes no prefixes and reads a leading zero as decimal, so "010" gives 10, not
  // 8.
  EXPECT_EQ(ParseDecimalInt("0x50"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt("-600"), -600);
  EXPECT_EQ(ParseDecimalInt("010"), 10);
}

// Only the listed spellings count: lower case, upper case or capitalized words, 't', 'T', 'f',
// 'F', and lower-case 'y' and 'n'. Mixed case such as "tRue" is rejected, and surrounding spaces
// are not trimmed.
TEST(IniValuesTest, Flags) {
  for (const char *t :
       {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(ParseFlag(t), true) << t;
  }
  for (const char *f :
       {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(ParseFlag(f), false) << f;
  }
  for (const char *bad : {"2", "Y", "N", "tRue", "oN", "", " 1", "yes "}) {
    EXPECT_EQ(ParseFlag(bad), std::nullopt) << bad;
  }
}

// Valid UTF-8, including plain ASCII, is taken as it is with was_cp1251 false. Other bytes are
// decoded as Windows-1251 and flagged.
TEST(TarvelTextTest, EncodingDetectionAndTheUnassignedByte) {
  EXPECT_FALSE(DecodeTarvelFile("plain ascii").was_cp1251);
  TarvelText utf8 = DecodeTarvelFile("Каса");
  EXPECT_FALSE(utf8.was_cp1251);
  EXPECT_EQ(utf8.text, "Каса");

  auto cp = Utf8ToCp1251("Каса");
  ASSERT_TRUE(cp.ok());
  TarvelText decoded = DecodeTarvelFile(*cp);
  EXPECT_TRUE(decoded.was_cp1251);
  EXPECT_EQ(decoded.text, "Каса");

  // 0x98 has no character in Windows-1251; it must survive a decode and an
  // encode so that a rewrite does not fail or change the byte.
  std::string with_98 = *cp + "\x98" + "!";
  TarvelText d98 = DecodeTarvelFile(with_98);
  EXPECT_TRUE(d98.was_cp1251);
  auto back = EncodeCp1251(d98.text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with_98);

  // Characters that Windows-1251 cannot represent make EncodeCp1251 fail.
  EXPECT_FALSE(EncodeCp1251("日本").ok());
}

// Only ASCII digits pass. The message quotes the offending character with C-style escapes for
// backslash, newline and control bytes, and shows a non-ASCII UTF-8 character whole.
TEST(FiscalNumberTest, Validation) {
  EXPECT_TRUE(ValidateFiscalNumber("3000000001").ok());
  struct Case {
    std::string input;
    const char *message;
  } cases[] = {
      {"", "fiscal number is empty"},
      {"12a", "fiscal number contains invalid character: 'a'"},
      {"..", "fiscal number contains invalid character: '.'"},
      {"1/2", "fiscal number contains invalid character: '/'"},
      {"1\\2", "fiscal number contains invalid character: '\\\\'"},
      {" 1", "fiscal number contains invalid character: ' '"},
      {"1\n", "fiscal number contains invalid character: '\\n'"},
      {std::string("1\0", 2), "fiscal number contains invalid character: '\\x00'"},
      {"1Ж", "fiscal number contains invalid character: 'Ж'"},
      {"١", "fiscal number contains invalid character: '١'"},  // an Arabic-Indic
                                                               // digit is no digit
  };
  for (const auto &c : cases) {
    Status st = ValidateFiscalNumber(c.input);
    ASSERT_FALSE(st.ok()) << c.input;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

// Only the encoding attribute of the leading declaration is removed. Other attributes, their quote
// style and the spacing between them stay, and tabs or spaces around '=' are tolerated. A value
// with no closing quote is dropped up to "?>", an encoding attribute on an element is untouched,
// and a declaration after 210 leading spaces is not stripped.
TEST(XmlHelpersTest, StripEncodingDeclaration) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><RQ/>", "<?xml version=\"1.0\"?><RQ/>"},
      {"<?xml version='1.0'\tencoding = 'UTF-8' standalone=\"yes\"?><a/>",
       "<?xml version='1.0' standalone=\"yes\"?><a/>"},
      {"<?xml version=\"1.0\" encoding=\"cp1251?><a/>", "<?xml version=\"1.0\"?><a/>"},
      {"<?xml version=\"1.0\"?><a encoding=\"x\"/>", "<?xml version=\"1.0\"?><a encoding=\"x\"/>"},
      {"<RQ/>", "<RQ/>"},
      {std::string(210, ' ') + "<?xml encoding=\"x\"?>",
       std::string(210, ' ') + "<?xml encoding=\"x\"?>"},
  };
  for (const auto &c : cases) EXPECT_EQ(StripXMLEncodingDecl(c.in), c.want) << c.in;
}

// The first 14 digits of the trimmed value are read as yyyyMMddHHmmss, and extra trailing digits
// are ignored. Shorter input, such as 12 digits, gives an empty string.
TEST(XmlHelpersTest, TimestampsAndIncompleteUtf8) {
  EXPECT_EQ(FormatXMLTimestamp("20240105093000"), "2024-01-05 09:30:00");
  EXPECT_EQ(FormatXMLTimestamp(" 20240105093000123 "), "2024-01-05 09:30:00");
  EXPECT_EQ(FormatXMLTimestamp("202401050930"), "");
  EXPECT_EQ(FormatXMLTimestamp(""), "");

  const std::string zhe = "Ж";                   // 2 bytes
  const std::string euro = "€";                  // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  // Only a multi-byte sequence cut short at the end is dropped. A complete trailing character of
  // 2, 3 or 4 bytes is kept.
  EXPECT_EQ(TrimIncompleteUTF8("ab"), "ab");
  EXPECT_EQ(TrimIncompleteUTF8("a" + zhe), "a" + zhe);
  EXPECT_EQ(TrimIncompleteUTF8("a" + zhe.substr(0, 1)), "a");
  EXPECT_EQ(TrimIncompleteUTF8("a" + euro.substr(0, 2)), "a");
  EXPECT_EQ(TrimIncompleteUTF8("a" + euro), "a" + euro);
  EXPECT_EQ(TrimIncompleteUTF8("a" + emoji.substr(0, 3)), "a");
  EXPECT_EQ(TrimIncompleteUTF8("a" + emoji), "a" + emoji);
  EXPECT_EQ(TrimIncompleteUTF8(""), "");
}

}  // namespace
}  // namespace orvik::devices
