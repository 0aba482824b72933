// Opens a URL in the user's browser without waiting for it.
#pragma once

#include <string>

#include "core/error.h"

namespace orvik::platform {

/// Windows: `cmd /c start <url>`. Elsewhere: `xdg-open <url>` when present.
/// Fails when the opener cannot be started.
Status OpenBrowser(const std::string& url);

}  // namespace orvik::platform
