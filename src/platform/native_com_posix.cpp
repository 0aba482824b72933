/*
 * Used where COM does not exist: NativeGetCheck always fails with kind kUnsupported, and
 * NativeComAvailable always reports false.
 */
#include "platform/native_com.h"

namespace orvik::platform {

Result<NativeGetCheckResult> NativeGetCheck(const std::string& /*class_name*/,
                                            const std::string& /*lookup_document*/,
                                            const std::string& /*status_document*/) {
  return Error::New("native COM is not available on this platform", ErrorKind::kUnsupported);
}

bool NativeComAvailable() { return false; }

}  // namespace orvik::platform
