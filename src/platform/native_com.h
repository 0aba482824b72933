// In-process COM automation for the fiscal receipt preview.
//
// Windows: creates the automation object by programmatic identifier in a
// single-threaded apartment on the calling thread and calls its methods by
// name. Elsewhere every call fails with kind kUnsupported, since COM does not
// exist there.
#pragma once

#include <string>

#include "core/error.h"

namespace orvik::platform {

struct NativeGetCheckResult {
  bool found = false;
  std::string text;  ///< StatusBarXML result (UTF-8) when found
};

/// Calls `GetCheck(lookup_document)` on a new object of `class_name` and, when
/// it answers true, `StatusBarXML(status_document)`. Runs entirely on the
/// calling thread, which must stay the same for the whole call (the thread's
/// COM apartment). Error texts: "CoInitializeEx failed: ...",
/// "CreateObject(<class>) failed: ...", "QueryInterface(IDispatch) failed:
/// ...", "GetCheck COM call failed: ...", "StatusBarXML COM call failed: ...".
Result<NativeGetCheckResult> NativeGetCheck(const std::string& class_name,
                                            const std::string& lookup_document,
                                            const std::string& status_document);

/// True where in-process COM exists (Windows).
bool NativeComAvailable();

}  // namespace orvik::platform
