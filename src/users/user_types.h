// Records that describe a user wherever users travel: in the store, in the
// session a connection holds, and in replies to clients. Header-only so that
// the messaging core can hold a session snapshot without linking the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::users {

/// "admin" may do everything; "user" is limited by its rights.
inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleUser = "user";

/// One right: a section (1 sales/shifts/receipts, 2 reports, 3 settings/logs/
/// backups, 4 operators/keys/payment forms) on one register.
struct DevicePermission {
  std::string fiscal_number;
  int section = 0;
  bool operator==(const DevicePermission&) const = default;
};

/// A cashier's register and operator.
struct CashierBinding {
  std::string fiscal_number;
  int64_t operator_id = 0;
  std::string operator_inn;
  std::string operator_name;
  bool operator==(const CashierBinding&) const = default;
};

/// A user as sent to clients (never with its password hash).
struct UserDTO {
  int64_t id = 0;
  std::string login;
  std::string name;
  std::string role;  ///< kRoleAdmin or kRoleUser
  std::string email;
  std::string phone;
  std::string notes;
  bool disabled = false;
  std::string created_at;  ///< local "YYYY-MM-DD HH:MM:SS"
  std::string updated_at;
  std::vector<DevicePermission> permissions;
  std::optional<CashierBinding> binding;

  bool IsAdmin() const { return role == kRoleAdmin; }
  /// True when the user holds `section` on register `fiscal_number`.
  bool HasPermission(const std::string& fiscal_number, int section) const {
    for (const auto& p : permissions) {
      if (p.section == section && p.fiscal_number == fiscal_number) return true;
    }
    return false;
  }
};

}  // namespace orvik::users
