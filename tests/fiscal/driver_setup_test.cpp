/*
 * Tests NewOLEDriver, which returns either a mock OLE client or a Windows client that also serves
 * as supervisor. The fixture sets a fake class name, a 10 s timeout and zero mock delay, and logs
 * into a MemorySink whose lines the tests count. The cases cover an explicit mock, a real client
 * answering through FakeHost, bitness auto-detection with fallback to the mock when cscript is
 * missing, and a preset bitness left unchanged.
 */
#include "fiscal/driver_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fiscal/fake_host.h"
#include "fiscal/mock_ole_client.h"
#include "fiscal/windows_ole_client.h"

namespace orvik::fiscal {
namespace {

using namespace std::chrono_literals;
using testing::MemorySink;

class DriverSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.class_name = "Fake.Fiscal";
    config_.timeout = 10s;
    config_.mock_delay = 0s;
  }
  config::OLEConfig config_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Logger> logger_ = testing::TestLogger(sink_);
};

// Requesting the mock yields a MockOLEClient with no supervisor.
TEST_F(DriverSetupTest, MockWhenAsked) {
  config_.use_mock = true;
  OLEDriver d = NewOLEDriver(logger_, config_, "/tmp");
  EXPECT_NE(dynamic_cast<MockOLEClient*>(d.client.get()), nullptr);
  EXPECT_EQ(d.supervisor, nullptr);
  EXPECT_EQ(sink_->Count("Initializing OLE client"), 1u);
}

// The supervisor is the same WindowsOLEClient object as the client; its script exists after
// creation and is removed by Close.
TEST_F(DriverSetupTest, RealDriverWithSupervisor) {
  testing::FakeHost host;
  OLEDriver d = NewOLEDriver(logger_, config_, host.dir());
  auto* real = dynamic_cast<WindowsOLEClient*>(d.client.get());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(dynamic_cast<WindowsOLEClient*>(d.supervisor.get()), real);
  std::string script = real->ScriptPath();
  EXPECT_TRUE(std::filesystem::exists(script));  // beside the executable
  // The worker runs in the Tarvel folder and answers through the fake host.
  auto status = d.client->GetShiftStatus(Context::Background(), "1");
  EXPECT_TRUE(status.ok());
  ASSERT_TRUE(d.client->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(script));
}

// Only PRRO64/Tarvel.dll exists, so detection writes "64" back into config_. SystemRoot points at
// a missing folder, so cscript is not found and the driver falls back to the mock. The variable is
// restored right after the call so later tests see the original.
TEST_F(DriverSetupTest, DetectedBitnessIsStoredAndFailureFallsBackToMock) {
  testing::FakeHost host;
  std::filesystem::create_directories(host.dir() + "/PRRO64");
  { std::ofstream(host.dir() + "/PRRO64/Tarvel.dll") << "x"; }
  config_.prro_path = host.dir();
  const char* saved = std::getenv("SystemRoot");
  std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("SystemRoot", (host.dir() + "/no-windows").c_str(), 1);
  OLEDriver d = NewOLEDriver(logger_, config_, host.dir());
  if (saved != nullptr) {
    ::setenv("SystemRoot", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SystemRoot");
  }
  EXPECT_EQ(config_.bitness, "64");
  EXPECT_EQ(sink_->Count("Auto-detected cscript bitness from Tarvel installation"), 1u);
  EXPECT_EQ(sink_->Count("Windows OLE client creation failed, falling back to mock"), 1u);
  EXPECT_EQ(sink_->Count("cscript.exe not found at"), 1u);
  EXPECT_NE(dynamic_cast<MockOLEClient*>(d.client.get()), nullptr);
  EXPECT_EQ(d.supervisor, nullptr);
}

// A preset bitness of "86" is kept even though PRRO32 exists; it is logged as an unknown cscript
// bitness and the result is the mock.
TEST_F(DriverSetupTest, ConfiguredBitnessIsNotOverridden) {
  testing::FakeHost host;
  std::filesystem::create_directories(host.dir() + "/PRRO32");
  { std::ofstream(host.dir() + "/PRRO32/Tarvel.dll") << "x"; }
  config_.prro_path = host.dir();
  config_.bitness = "86";
  OLEDriver d = NewOLEDriver(logger_, config_, host.dir());
  EXPECT_EQ(config_.bitness, "86");
  EXPECT_EQ(sink_->Count("Auto-detected"), 0u);
  EXPECT_EQ(sink_->Count("unknown cscript bitness"), 1u);
  EXPECT_NE(dynamic_cast<MockOLEClient*>(d.client.get()), nullptr);
}

}  // namespace
}  // namespace orvik::fiscal
