/*
 * Implements the snapshot guard: readers hold the shared lock only while copying a pointer out,
 * and writers swap the whole snapshot pointer under the exclusive lock. ReplaceDevice never
 * touches the stored Settings; it builds a new one that reuses the old global values, the map
 * pointer and every untouched device pointer.
 */
#include "devices/registry.h"

#include <mutex>
#include <utility>

namespace orvik::devices {

SettingsPtr EmptySettings() { return std::make_shared<const Settings>(); }

Holder::Holder(SettingsPtr settings) : settings_(std::move(settings)) {}

SettingsPtr Holder::Load() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void Holder::Store(SettingsPtr settings) {
  std::unique_lock lock(mu_);
  settings_ = std::move(settings);
}

std::vector<DevicePtr> Holder::Devices() const {
  std::shared_lock lock(mu_);
  if (!settings_) return {};
  // Copies the pointer vector, so the caller can walk it after the lock is released.
  return settings_->devices;
}

DevicePtr Holder::FindDevice(std::string_view fiscal_number) const {
  std::shared_lock lock(mu_);
  if (!settings_) return nullptr;
  for (const auto &device : settings_->devices) {
    if (device && device->fiscal_number == fiscal_number) return device;
  }
  return nullptr;
}

DevicePtr Holder::ReplaceDevice(std::string_view fiscal_number,
                                const std::function<void(Device &)> &mutate) {
  std::unique_lock lock(mu_);
  if (!settings_) return nullptr;
  const auto &old_list = settings_->devices;
  for (size_t i = 0; i < old_list.size(); ++i) {
    if (!old_list[i] || old_list[i]->fiscal_number != fiscal_number) continue;
    auto copy = std::make_shared<Device>(*old_list[i]);
    if (mutate) mutate(*copy);
    auto next = std::make_shared<Settings>();
    next->global = settings_->global;
    next->fiscal_numbers = settings_->fiscal_numbers;
    // Copying the vector copies only pointers; slot i is then pointed at the mutated copy, and the
    // old snapshot stays unchanged for anyone still holding it.
    next->devices = old_list;
    next->devices[i] = copy;
    settings_ = std::move(next);
    return copy;
  }
  return nullptr;
}

}  // namespace orvik::devices
