/*
 * Tests ServiceControlService against a ServiceControl.ini in a temporary folder, with
 * RecordingMonitor standing in for live service states. Each fixture builds the service over that
 * folder and the shared monitor. Tests can then inspect the file bytes and the exact name lists
 * the service asked the monitor about. The List helper fails the test on an error result and
 * returns an empty list in that case, so the asserts that follow still run. The last test needs no
 * fixture: it checks the portable monitor and the mapping from state codes to names.
 */
#include "devices/service_control.h"

#include <gtest/gtest.h>

#include "devices/test_util.h"

namespace orvik::devices {
namespace {

using testing::Cp1251;
using testing::FileNames;
using testing::ReadBytes;
using testing::TempDir;
using testing::TestLogger;
using testing::WriteBytes;

// Stands in for the service control manager, which does not exist here:
// reports fixed states and remembers what it was asked.
class RecordingMonitor : public platform::ServiceMonitor {
 public:
  // Answers only two names; any other name is left out of the map, which shows how the service
  // treats a name the monitor said nothing about. Every call's name list is recorded first.
  std::map<std::string, platform::ServiceLiveState> QueryStates(
      const std::vector<std::string>& names) override {
    calls.push_back(names);
    std::map<std::string, platform::ServiceLiveState> out;
    for (const auto& n : names) {
      if (n == "TarvelSync") out[n] = {"running", ""};
      if (n == "TarvelGone") out[n] = {"unknown", "open service: the service does not exist"};
    }
    return out;
  }
  // One element per QueryStates call, in call order, so tests can check that a listing asks once
  // for all names.
  std::vector<std::vector<std::string>> calls;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.File("ServiceControl.ini"); }
  ServiceControlList List(ServiceControlService& service) {
    auto r = service.List(Context::Background());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : ServiceControlList{};
  }

  TempDir dir_;
  std::shared_ptr<RecordingMonitor> monitor_ = std::make_shared<RecordingMonitor>();
  // Declared after dir_ and monitor_ because members initialise in declaration order, and the
  // service needs both already built.
  ServiceControlService service_{TestLogger(), dir_.path(), monitor_};
};

TEST_F(ServiceControlTest, ListsNamedEntriesInIndexOrderWithLiveStates) {
  // The keys x and 01 and the empty name at 2 are expected to be dropped; 01 neither becomes an
  // entry nor replaces index 1.
  WriteBytes(File(),
             "[Name]\n3=TarvelGone\n1=TarvelSync\nx=Ignored\n2=\n01=NeverFound\n10=Other\n"
             "[Switch]\n1=on\n3=ON\n10=off\n"
             "[Error]\n3=Служба не відповідає\n");
  ServiceControlList list = List(service_);
  EXPECT_TRUE(list.available);
  // Entries come out in numeric index order 1, 3, 10: not file order, and not string order, which
  // would put 10 before 3.
  ASSERT_EQ(list.entries.size(), 3u);

  const ServiceControlEntry& first = list.entries[0];
  EXPECT_EQ(first.index, 1);
  EXPECT_EQ(first.name, "TarvelSync");
  EXPECT_EQ(first.switch_state, "on");
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.live_state, "running");
  EXPECT_EQ(first.live_error, "");

  const ServiceControlEntry& second = list.entries[1];
  EXPECT_EQ(second.index, 3);
  EXPECT_EQ(second.switch_state, "off");  // "ON" is not "on"
  EXPECT_EQ(second.error, "Служба не відповідає");
  EXPECT_EQ(second.live_state, "unknown");
  EXPECT_EQ(second.live_error.rfind("open service: ", 0), 0u);

  const ServiceControlEntry& third = list.entries[2];
  EXPECT_EQ(third.index, 10);
  EXPECT_EQ(third.live_state, "unknown");  // the monitor gave nothing for it
  EXPECT_EQ(third.live_error, "");

  ASSERT_EQ(monitor_->calls.size(), 1u);
  // The monitor gets every listed name in index order, in a single batch; the dropped NeverFound
  // is not asked about.
  EXPECT_EQ(monitor_->calls[0], (std::vector<std::string>{"TarvelSync", "TarvelGone", "Other"}));
}

TEST_F(ServiceControlTest, MissingOrEmptyFile) {
  ServiceControlList none = List(service_);
  EXPECT_FALSE(none.available);
  EXPECT_TRUE(none.entries.empty());

  WriteBytes(File(), "[Name]\nx=a\n2=\n[Switch]\n1=on\n");
  ServiceControlList empty = List(service_);
  EXPECT_TRUE(empty.available);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(monitor_->calls.empty());  // nothing to ask about

  // Index 2 exists in [Name] but with an empty name, so SetSwitch treats it as unknown.
  Status toggle = service_.SetSwitch(Context::Background(), 2, true);
  ASSERT_FALSE(toggle.ok());
  EXPECT_EQ(toggle.error().Message(), "unknown service index: 2");
  // With the file gone, the toggle fails at the read step, and the check that follows shows the
  // failed toggle did not create the file.
  std::filesystem::remove(File());
  toggle = service_.SetSwitch(Context::Background(), 1, true);
  ASSERT_FALSE(toggle.ok());
  EXPECT_EQ(toggle.error().Message().rfind("failed to read " + File() + ": ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ServiceControlTest, ToggleRewritesOnlyTheSwitchInTheAlignedLayout) {
  const std::string original =
      "[Name]\r\n1=TarvelSync\r\n2=TarvelGone\r\n[Switch]\r\n1=ON\r\n2=on\r\n"
      "[Error]\r\n2=Служба не відповідає\r\n";
  // Runs once per encoding; the expected bytes pass through the same encoder, so the save must
  // keep the file's encoding.
  for (bool cp1251 : {false, true}) {
    SCOPED_TRACE(cp1251 ? "windows-1251" : "utf-8");
    auto enc = [&](const std::string& s) { return cp1251 ? Cp1251(s) : s; };
    WriteBytes(File(), enc(original));
    ASSERT_TRUE(service_.SetSwitch(Context::Background(), 1, true).ok());
    // The save rewrites the whole file in the spaced "key = value" layout with CRLF endings and a
    // blank line between sections; only index 1's ON becomes on.
    EXPECT_EQ(ReadBytes(File()), enc("[Name]\r\n"
                                     "1 = TarvelSync\r\n"
                                     "2 = TarvelGone\r\n"
                                     "\r\n"
                                     "[Switch]\r\n"
                                     "1 = on\r\n"
                                     "2 = on\r\n"
                                     "\r\n"
                                     "[Error]\r\n"
                                     "2 = Служба не відповідає\r\n"));
    // Turning index 2 off must leave its [Error] text intact when read back through List.
    ASSERT_TRUE(service_.SetSwitch(Context::Background(), 2, false).ok());
    ServiceControlList list = List(service_);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].switch_state, "on");
    EXPECT_EQ(list.entries[1].switch_state, "off");
    EXPECT_EQ(list.entries[1].error, "Служба не відповідає");
  }
  // No extra file is left in the folder after the saves.
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{"ServiceControl.ini"});
}

TEST_F(ServiceControlTest, ToggleCreatesMissingSwitchSection) {
  WriteBytes(File(), "[Name]\n7=TarvelSync\n");
  ASSERT_TRUE(service_.SetSwitch(Context::Background(), 7, true).ok());
  // The LF input comes back with CRLF endings, and the missing [Switch] section is appended after
  // [Name] with a blank line before it.
  EXPECT_EQ(ReadBytes(File()), "[Name]\r\n7 = TarvelSync\r\n\r\n[Switch]\r\n7 = on\r\n");
}

TEST(ServiceMonitorTest, PortableMonitorReportsUnknownWithReason) {
#ifndef _WIN32
  // Only built off Windows, where this monitor is expected to answer every requested name with
  // unknown and a non-empty reason.
  platform::WindowsServiceMonitor monitor;
  auto states = monitor.QueryStates({"TarvelSync", "Other"});
  ASSERT_EQ(states.size(), 2u);
  for (const auto& [name, st] : states) {
    EXPECT_EQ(st.state, "unknown") << name;
    EXPECT_FALSE(st.error.empty()) << name;
  }
#endif
  // Codes 1, 4 and 7 have names; 0 and 8 fall outside and map to unknown.
  EXPECT_EQ(platform::ServiceStateName(1), "stopped");
  EXPECT_EQ(platform::ServiceStateName(4), "running");
  EXPECT_EQ(platform::ServiceStateName(7), "paused");
  EXPECT_EQ(platform::ServiceStateName(0), "unknown");
  EXPECT_EQ(platform::ServiceStateName(8), "unknown");
}

}  // namespace
}  // namespace orvik::devices
