#include "fiscal/worker_protocol.h"

#include "core/encoding.h"
#include "fiscal/utf8.h"

namespace orvik::fiscal {
namespace {

// The script follows the protocol exactly: one start-up line, then one reply
// line plus the end marker per request, errors of the COM server in hex form.
constexpr std::string_view kScript =
    R"VBS(' ole-worker.vbs - ORVIK POS Management worker for the Tarvel fiscal COM server.
' Usage: cscript //nologo ole-worker.vbs <ClassName>
' Reads one request per line from standard input ("<COMMAND> <document>") and
' answers each with one reply line followed by "<<<EOD>>>". Texts that come
' from the COM server are written as four hex digits per UTF-16 code unit, so
' every reply line is plain ASCII.
Option Explicit

Dim stdIn, stdOut, stdErr, obj, line
Set stdIn = WScript.StdIn
Set stdOut = WScript.StdOut
Set stdErr = WScript.StdErr

Function HexEncode(s)
  Dim i, n, parts
  If IsNull(s) Or IsEmpty(s) Then
    HexEncode = ""
    Exit Function
  End If
  s = CStr(s)
  n = Len(s)
  If n = 0 Then
    HexEncode = ""
    Exit Function
  End If
  ReDim parts(n - 1)
  For i = 1 To n
    parts(i - 1) = Right("000" & Hex(AscW(Mid(s, i, 1)) And &HFFFF&), 4)
  Next
  HexEncode = Join(parts, "")
End Function

Function OkReply(result)
  If CBool(result) Then
    OkReply = "OK=True"
  Else
    OkReply = "OK=False"
  End If
End Function

Function StartsWith(s, prefix)
  StartsWith = (Left(s, Len(prefix)) = prefix)
End Function

Function ArgOf(s, prefix)
  ArgOf = Mid(s, Len(prefix) + 1)
End Function

Sub HandleLine(s)
  Dim reply, result
  reply = ""
  On Error Resume Next
  Err.Clear
  If StartsWith(s, "GETCHECK ") Then
    result = obj.GetCheck(ArgOf(s, "GETCHECK "))
    If Err.Number = 0 Then
      If CBool(result) Then
        reply = "FOUND=1"
      Else
        reply = "FOUND=0"
      End If
    End If
  ElseIf StartsWith(s, "STATUSBAR ") Then
    result = obj.StatusBarXML(ArgOf(s, "STATUSBAR "))
    If Err.Number = 0 Then reply = "HEX=" & HexEncode(result)
  ElseIf StartsWith(s, "REPORTX ") Then
    result = obj.ReportX(ArgOf(s, "REPORTX "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "REPORTZ ") Then
    result = obj.ReportZ(ArgOf(s, "REPORTZ "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "REPORTPERIOD ") Then
    result = obj.GetPeriodReport(ArgOf(s, "REPORTPERIOD "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "ADDOPERATOR ") Then
    result = obj.AddOperator(ArgOf(s, "ADDOPERATOR "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "GETCLOUDURL ") Then
    result = obj.GetCheckCloudurl(ArgOf(s, "GETCLOUDURL "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "SENDMESSAGE ") Then
    result = obj.SendMessage(ArgOf(s, "SENDMESSAGE "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "GETCURRENTSTATUS ") Then
    result = obj.GetCurrentStatus(ArgOf(s, "GETCURRENTSTATUS "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "OPENSHIFT ") Then
    result = obj.OpenShift(ArgOf(s, "OPENSHIFT "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "FISCALRECEIPT ") Then
    result = obj.FiscalReceipt(ArgOf(s, "FISCALRECEIPT "))
    If Err.Number = 0 Then reply = OkReply(result)
  ElseIf StartsWith(s, "CASHINOUT ") Then
    result = obj.CashInOut(ArgOf(s, "CASHINOUT "))
    If Err.Number = 0 Then reply = OkReply(result)
  Else
    reply = "ERR=Unknown command"
  End If
  If Err.Number <> 0 Then
    reply = "ERR=HEX:" & HexEncode(Err.Description)
    Err.Clear
  End If
  On Error GoTo 0
  stdOut.WriteLine reply
  stdOut.WriteLine "<<<EOD>>>"
End Sub

If WScript.Arguments.Count < 1 Then
  stdErr.WriteLine "Usage: cscript //nologo ole-worker.vbs <ClassName>"
  WScript.Quit 2
End If

On Error Resume Next
Set obj = CreateObject(WScript.Arguments(0))
If Err.Number <> 0 Then
  stdOut.WriteLine "INIT_ERROR=HEX:" & HexEncode(Err.Description)
  WScript.Quit 10
End If
On Error GoTo 0
stdOut.WriteLine "READY"

Do While Not stdIn.AtEndOfStream
  line = stdIn.ReadLine
  If Len(line) > 0 Then
    If Left(line, 4) = "QUIT" Then Exit Do
    HandleLine line
  End If
Loop

Set obj = Nothing
WScript.Quit 0
)VBS";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view WorkerScriptText() { return kScript; }

std::string DecodeHexUtf16(std::string_view text) {
  if (text.size() % 4 != 0) return std::string(text);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 4) {
    char32_t unit = 0;
    for (size_t j = 0; j < 4; ++j) {
      int d = HexDigit(text[i + j]);
      if (d < 0) return std::string(text);
      unit = (unit << 4) | static_cast<char32_t>(d);
    }
    AppendUtf8(out, unit);  // lone surrogates become U+FFFD
  }
  return out;
}

std::string DecodeWorkerErrorMsg(std::string_view text) {
  if (text.substr(0, 4) == "HEX:") return DecodeHexUtf16(text.substr(4));
  if (IsValidUtf8(text)) return std::string(text);
  return Cp1251ToUtf8(text);
}

std::string HexEncodeUtf16(std::string_view utf8) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](uint32_t unit) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
  };
  ForEachRune(utf8, [&](char32_t r, std::string_view) {
    if (r >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<uint32_t>(r));
    }
  });
  return out;
}

}  // namespace orvik::fiscal
