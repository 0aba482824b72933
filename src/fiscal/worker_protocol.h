// The worker script and the line protocol spoken with it.
//
// The fiscal COM server is driven from a `cscript` process running the
// script below (written beside the executable at start-up as
// "ole-worker.vbs"). The script prints "READY" (or "INIT_ERROR=HEX:<hex>")
// once, then answers each request line "<COMMAND> <document>" with one reply
// line and the end marker "<<<EOD>>>". Texts coming from the COM server are
// sent in hex form: four upper-case hex digits per UTF-16 code unit.
#pragma once

#include <string>
#include <string_view>

namespace orvik::fiscal {

/// File name of the worker script.
inline constexpr std::string_view kWorkerScriptName = "ole-worker.vbs";
/// Line that ends every reply.
inline constexpr std::string_view kEndMarker = "<<<EOD>>>";

/// The VBScript text of the worker.
std::string_view WorkerScriptText();

/// Hex form back to UTF-8. Input whose length is not a multiple of four, or
/// holding a group that is not hexadecimal, is returned unchanged. Units are
/// not paired: surrogates come out as U+FFFD.
std::string DecodeHexUtf16(std::string_view text);

/// Decodes what follows "ERR=" or "INIT_ERROR=": "HEX:<hex>" → DecodeHexUtf16;
/// otherwise valid UTF-8 stays, anything else is read as Windows-1251.
std::string DecodeWorkerErrorMsg(std::string_view text);

/// UTF-8 to the hex form (used by tests and tools that play the worker).
std::string HexEncodeUtf16(std::string_view utf8);

}  // namespace orvik::fiscal
