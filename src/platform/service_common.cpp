/*
 * Builds the wrapper's control-failure error, keeping the cause attached and its message in the
 * text.
 */
#include <fmt/format.h>

#include "platform/service.h"

namespace orvik::platform {

Error ControlError(const std::string& action, const std::string& display_name, const Error& cause) {
  return Error::WithCause(fmt::format("Failed to {} {}: {}", action, display_name, cause.Message()),
                          cause);
}

}  // namespace orvik::platform
