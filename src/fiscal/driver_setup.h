// Choosing and building the fiscal driver at start-up.
//
// NewOLEDriver does the whole driver step of the start-up wiring:
//   - `use_mock`: the simulated driver with `mock_delay`;
//   - otherwise: when `bitness` is empty, the script-host bitness is detected
//     from the Tarvel installation `prro_path` (and stored back into the
//     configuration); then the worker-based driver is created with a retry
//     cooldown of 30 s. If that fails, a warning is logged and the simulated
//     driver is used instead.
// The caller then builds the OLEService over `client`, and, when
// `supervisor` is set, installs the status callback and starts it.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "fiscal/ole_client.h"
#include "logging/logger.h"

namespace orvik::fiscal {

struct OLEDriver {
  std::shared_ptr<OLEClient> client;
  /// The same object as `client` when it keeps a worker alive; null for the
  /// simulated driver (which reports no up/down changes).
  std::shared_ptr<OLESupervisor> supervisor;
};

OLEDriver NewOLEDriver(std::shared_ptr<logging::Logger> logger, config::OLEConfig& ole,
                       const std::string& tarvel_path);

}  // namespace orvik::fiscal
