/*
 * Chooses the fiscal driver's OLE client: the mock when configured, otherwise the Windows client,
 * with cscript bitness detected from the PRRO path when the config leaves it empty. If the Windows
 * client cannot be created, the mock is used instead.
 */
#include "fiscal/driver_setup.h"

#include "fiscal/mock_ole_client.h"
#include "fiscal/windows_ole_client.h"

namespace orvik::fiscal {

OLEDriver NewOLEDriver(std::shared_ptr<logging::Logger> logger, config::OLEConfig& ole,
                       const std::string& tarvel_path) {
  logger->Debug("Initializing OLE client", {{"use_mock", ole.use_mock}, {"platform", "windows"}});
  if (ole.use_mock) {
    return {std::make_shared<MockOLEClient>(logger, ole.mock_delay), nullptr};
  }
  if (ole.bitness.empty()) {
    std::string detected = DetectPRROBitness(ole.prro_path);
    if (!detected.empty()) {
      // Written back into the caller's config, which is passed by reference, so the detected value
      // remains visible afterwards.
      ole.bitness = detected;
      logger->Info("Auto-detected cscript bitness from Tarvel installation",
                   {{"bitness", detected}, {"prro_path", ole.prro_path}});
    }
  }
  auto client = NewWindowsOLEClient(logger, ole.class_name, ole.timeout, tarvel_path,
                                    ole.use_native_ole, std::chrono::seconds(30), ole.bitness);
  if (!client.ok()) {
    logger->Warn("Windows OLE client creation failed, falling back to mock",
                 {{"error", client.error()}});
    return {std::make_shared<MockOLEClient>(logger, ole.mock_delay), nullptr};
  }
  // The real client fills both slots of the pair; both mock paths leave the second slot null.
  return {*client, *client};
}

}  // namespace orvik::fiscal
