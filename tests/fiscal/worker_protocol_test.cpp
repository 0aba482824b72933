#include "fiscal/worker_protocol.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace orvik::fiscal {
namespace {

TEST(DecodeHexUtf16, Cases) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"0041", "A"},
      {"041F043E043C0438043B043A0430", "Помилка"},
      {"041f043e", "По"},            // lower-case digits
      {"ABC", "ABC"},                // not a multiple of four
      {"04ZZ", "04ZZ"},              // not hexadecimal
      {"0041+041", "0041+041"},      // a sign is not a digit
      {"D83DDE00", "\uFFFD\uFFFD"},  // units are not paired
      {"00410000", std::string("A\0", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHexUtf16(c.in), c.want) << c.in;
}

TEST(HexEncodeUtf16, RoundTrip) {
  EXPECT_EQ(HexEncodeUtf16("Помилка"), "041F043E043C0438043B043A0430");
  EXPECT_EQ(HexEncodeUtf16("A"), "0041");
  EXPECT_EQ(HexEncodeUtf16(""), "");
  EXPECT_EQ(HexEncodeUtf16("😀"), "D83DDE00");
  std::string text = "Чек №5: 'Кава' & \"Чай\"\r\n€";
  EXPECT_EQ(DecodeHexUtf16(HexEncodeUtf16(text)), text);
}

TEST(DecodeWorkerErrorMsg, Cases) {
  auto cp = Utf8ToCp1251("Об'єкт не створено");
  ASSERT_TRUE(cp.ok());
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"HEX:041F043E043C0438043B043A0430", "Помилка"},
      {"HEX:", ""},
      {"HEX:XYZ", "XYZ"},  // the rest is not hex form and stays as it is
      {"Unknown command", "Unknown command"},
      {"Помилка", "Помилка"},
      {*cp, "Об'єкт не створено"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeWorkerErrorMsg(c.in), c.want) << c.in;
}

// The script cannot run here (no Windows Script Host); check that it carries
// the protocol: every command prefix calls its COM method, the start-up and
// reply forms, the end marker and the exit codes.
TEST(WorkerScript, CarriesTheProtocol) {
  std::string script(WorkerScriptText());
  struct Command {
    std::string prefix, method;
  };
  std::vector<Command> commands = {
      {"GETCHECK ", "GetCheck"},
      {"STATUSBAR ", "StatusBarXML"},
      {"REPORTX ", "ReportX"},
      {"REPORTZ ", "ReportZ"},
      {"REPORTPERIOD ", "GetPeriodReport"},
      {"ADDOPERATOR ", "AddOperator"},
      {"GETCLOUDURL ", "GetCheckCloudurl"},
      {"SENDMESSAGE ", "SendMessage"},
      {"GETCURRENTSTATUS ", "GetCurrentStatus"},
      {"OPENSHIFT ", "OpenShift"},
      {"FISCALRECEIPT ", "FiscalReceipt"},
      {"CASHINOUT ", "CashInOut"},
  };
  size_t last = 0;
  for (const auto& c : commands) {
    std::string test = "StartsWith(s, \"" + c.prefix + "\")";
    size_t at = script.find(test);
    ASSERT_NE(at, std::string::npos) << c.prefix;
    EXPECT_GT(at, last) << "prefixes are tried in table order: " << c.prefix;
    last = at;
    std::string call = "obj." + c.method + "(ArgOf(s, \"" + c.prefix + "\"))";
    size_t call_at = script.find(call, at);
    ASSERT_NE(call_at, std::string::npos) << call;
    EXPECT_LT(call_at, script.find("ElseIf", at + 1)) << call;
  }
  for (const char* needle :
       {"\"FOUND=1\"", "\"FOUND=0\"", "\"HEX=\" & HexEncode(result)", "\"OK=True\"", "\"OK=False\"",
        "\"ERR=Unknown command\"", "\"ERR=HEX:\" & HexEncode(Err.Description)",
        "stdOut.WriteLine \"<<<EOD>>>\"", "\"INIT_ERROR=HEX:\" & HexEncode(Err.Description)",
        "WScript.Quit 10", "WScript.Quit 2", "WScript.Quit 0", "stdOut.WriteLine \"READY\"",
        "\"Usage: cscript //nologo ole-worker.vbs <ClassName>\"", "Left(line, 4) = \"QUIT\"",
        "If Len(line) > 0 Then", "Right(\"000\" & Hex(AscW(Mid(s, i, 1)) And &HFFFF&), 4)",
        "CreateObject(WScript.Arguments(0))", "Set obj = Nothing"}) {
    EXPECT_NE(script.find(needle), std::string::npos) << needle;
  }
  // The script text is plain ASCII, so its code page never matters.
  for (unsigned char c : script) ASSERT_LT(c, 0x80);
}

}  // namespace
}  // namespace orvik::fiscal
