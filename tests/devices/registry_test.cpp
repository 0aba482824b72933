/*
 * Tests Holder, which owns the current Settings snapshot. Load returns the snapshot pointer, and
 * FindDevice looks a register up by exact fiscal number. ReplaceDevice copies one Device, applies
 * a callback to the copy, and installs a new snapshot that shares every untouched record. Store
 * swaps in a whole new snapshot. A threaded test checks that replacements racing on different
 * registers are all kept and that readers never see a partial device list.
 */
#include "devices/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvik::devices {
namespace {

// printer_name comes from the index, so a copied record can be told apart from a freshly made one.
DevicePtr MakeDevice(std::string fn, int64_t index, bool on) {
  auto d = std::make_shared<Device>();
  d->fiscal_number = std::move(fn);
  d->index = index;
  d->config.on = on;
  d->config.printer_name = "printer-" + std::to_string(index);
  return d;
}

// The [Fns] map lists four numbers, but only three have Device records. "4000" is left without
// one.
SettingsPtr ThreeDevices() {
  auto s = std::make_shared<Settings>();
  s->global.www = "https://example";
  s->fiscal_numbers = std::make_shared<const FiscalNumberMap>(
      FiscalNumberMap{{1, "3000000001"}, {2, "3000000002"}, {3, "3000000003"}, {4, "4000"}});
  s->devices = {MakeDevice("3000000001", 1, true), MakeDevice("3000000002", 2, false),
                MakeDevice("3000000003", 3, true)};
  return s;
}

// A default-constructed Holder has no snapshot, so Load gives null and every lookup or replacement
// gives null. EmptySettings gives a non-null snapshot with an empty fiscal number map.
TEST(HolderTest, EmptyHolderAndEmptySnapshotFindNothing) {
  Holder never_stored;
  EXPECT_EQ(never_stored.Load(), nullptr);
  EXPECT_TRUE(never_stored.Devices().empty());
  EXPECT_EQ(never_stored.FindDevice("3000000001"), nullptr);
  EXPECT_EQ(never_stored.ReplaceDevice("3000000001", [](Device &) {}), nullptr);

  Holder empty(EmptySettings());
  ASSERT_NE(empty.Load(), nullptr);
  EXPECT_TRUE(empty.Load()->fiscal_numbers->empty());
  EXPECT_TRUE(empty.Devices().empty());
  EXPECT_EQ(empty.FindDevice(""), nullptr);
}

TEST(HolderTest, FindDeviceMatchesBytesExactly) {
  Holder holder(ThreeDevices());
  ASSERT_NE(holder.FindDevice("3000000002"), nullptr);
  EXPECT_EQ(holder.FindDevice("3000000002")->index, 2);
  // Lookup compares the whole byte string, with no trimming and no numeric comparison.
  for (const char *near_miss : {" 3000000002", "03000000002", "3000000002 ", "300000000", ""}) {
    EXPECT_EQ(holder.FindDevice(near_miss), nullptr) << "'" << near_miss << "'";
  }
  // Listed in [Fns] without a section: not a device.
  EXPECT_EQ(holder.FindDevice("4000"), nullptr);
}

TEST(HolderTest, ReplaceDeviceCopiesAndSwaps) {
  Holder holder(ThreeDevices());
  SettingsPtr before = holder.Load();
  DevicePtr old_record = holder.FindDevice("3000000002");

  DevicePtr replaced = holder.ReplaceDevice("3000000002", [](Device &d) {
    d.config.on = true;
    d.config.offline_min = 77;
  });
  ASSERT_NE(replaced, nullptr);
  EXPECT_TRUE(replaced->config.on);
  EXPECT_EQ(replaced->config.offline_min, 77);
  // The copy carries every other field of the old record.
  EXPECT_EQ(replaced->config.printer_name, "printer-2");
  EXPECT_EQ(replaced->index, 2);

  // A record obtained earlier does not change under its reader.
  EXPECT_FALSE(old_record->config.on);
  // 50 is the offline_min a new Device starts with, because MakeDevice never sets it.
  EXPECT_EQ(old_record->config.offline_min, 50);
  EXPECT_FALSE(before->devices[1]->config.on);

  SettingsPtr after = holder.Load();
  ASSERT_NE(after, before);
  EXPECT_EQ(holder.FindDevice("3000000002"), replaced);
  ASSERT_EQ(after->devices.size(), 3u);
  // Unchanged records and the fiscal number map are shared by pointer between the two snapshots.
  EXPECT_EQ(after->devices[0], before->devices[0]);
  EXPECT_EQ(after->devices[1], replaced);
  EXPECT_EQ(after->devices[2], before->devices[2]);
  EXPECT_EQ(after->fiscal_numbers, before->fiscal_numbers);
  EXPECT_EQ(after->global.www, "https://example");
}

TEST(HolderTest, ReplaceUnknownDeviceChangesNothing) {
  Holder holder(ThreeDevices());
  SettingsPtr before = holder.Load();
  bool called = false;
  // For an unknown fiscal number the callback never runs and the snapshot pointer stays the same.
  EXPECT_EQ(holder.ReplaceDevice("9999", [&](Device &) { called = true; }), nullptr);
  EXPECT_FALSE(called);
  EXPECT_EQ(holder.Load(), before);
}

TEST(HolderTest, StoreInstallsNewSnapshot) {
  Holder holder(ThreeDevices());
  auto next = std::make_shared<Settings>();
  next->devices = {MakeDevice("5", 5, true)};
  holder.Store(next);
  // After Store, only registers in the new snapshot are found.
  EXPECT_EQ(holder.FindDevice("3000000001"), nullptr);
  ASSERT_NE(holder.FindDevice("5"), nullptr);
  EXPECT_EQ(holder.Devices().size(), 1u);
}

// Concurrent replacements of different registers must not lose each other's
// changes, and readers must always see a whole list.
TEST(HolderTest, ConcurrentReplacementsAreNotLost) {
  Holder holder(ThreeDevices());
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto s = holder.Load();
      // Every snapshot a reader sees has all three records and none is null.
      ASSERT_EQ(s->devices.size(), 3u);
      for (const auto &d : s->devices) ASSERT_NE(d, nullptr);
    }
  });
  auto bump = [&](const char *fn) {
    for (int i = 0; i < kRounds; ++i) {
      // Each call adds one. If a replacement built on a stale snapshot overwrote the other
      // thread's change, a final count would fall below kRounds.
      holder.ReplaceDevice(fn, [](Device &d) { d.config.offline_time++; });
    }
  };
  std::thread a(bump, "3000000001"), b(bump, "3000000003");
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(holder.FindDevice("3000000001")->config.offline_time, kRounds);
  EXPECT_EQ(holder.FindDevice("3000000003")->config.offline_time, kRounds);
  // The untouched register keeps its starting value of 0.
  EXPECT_EQ(holder.FindDevice("3000000002")->config.offline_time, 0);
}

}  // namespace
}  // namespace orvik::devices
