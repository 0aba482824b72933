/*
 * Implements authorization over a constexpr catalogue that FindCatalogueEntry scans linearly.
 * CheckAuthz decides in a fixed order: pre-auth types pass even with no user, then a missing
 * session is refused, then administrators pass, then unknown types are refused, then the entry's
 * access rule applies. Register keys are decoded once per call by DecodeRegisterKeys and shared by
 * ExtractFiscalNumbers and the receipt-search check. A payload that is empty or fails to decode
 * names no registers, so every section-guarded type is refused to non-administrators.
 */
#include "dispatch/authz.h"

#include <algorithm>
#include <array>

#include "messaging/payload.h"

namespace orvik::dispatch {
namespace {

using A = Access;

// Order here is the order Catalogue and UnroutedTypes report. Lookup stops at the first match, so
// a repeated type would silently shadow its later entry. The section number is the right HoldsAll
// checks on each named register.
constexpr std::array kCatalogue = {
    CatalogueEntry{"ping", A::kPreAuth},
    CatalogueEntry{"auth.query.status", A::kPreAuth},
    CatalogueEntry{"auth.command.bootstrap", A::kPreAuth},
    CatalogueEntry{"auth.command.login", A::kPreAuth},
    CatalogueEntry{"auth.command.resume", A::kPreAuth},
    CatalogueEntry{"auth.command.logout", A::kAuthenticated},
    CatalogueEntry{"user.query.list", A::kAdminOnly},
    CatalogueEntry{"user.command.create", A::kAdminOnly},
    CatalogueEntry{"user.command.update", A::kAdminOnly},
    CatalogueEntry{"user.command.delete", A::kAdminOnly},
    CatalogueEntry{"user.command.set-permissions", A::kAdminOnly},
    CatalogueEntry{"user.command.reset-password", A::kAdminOnly},
    CatalogueEntry{"user.command.generate-password", A::kAdminOnly},
    CatalogueEntry{"user.command.change-password", A::kAuthenticated},
    CatalogueEntry{"device.query.list", A::kAuthenticated},
    CatalogueEntry{"device.command.refresh", A::kAuthenticated},
    CatalogueEntry{"device.query.shifts", A::kSection, 1},
    CatalogueEntry{"device.query.checks", A::kSection, 1},
    CatalogueEntry{"device.query.check-items", A::kSection, 1},
    CatalogueEntry{"device.query.check.search", A::kSection, 1},
    CatalogueEntry{"device.query.tax-rates", A::kSection, 1},
    CatalogueEntry{"device.query.operators", A::kSection, 4},
    CatalogueEntry{"device.query.payment-methods", A::kSection, 4},
    CatalogueEntry{"device.command.create-payment-method", A::kSection, 4},
    CatalogueEntry{"device.command.update-payment-method", A::kSection, 4},
    CatalogueEntry{"device.query.check-preview", A::kSection, 1},
    CatalogueEntry{"device.query.check-cloud-url", A::kSection, 1},
    CatalogueEntry{"device.query.message-balance", A::kAuthenticated},
    CatalogueEntry{"device.query.shift-status", A::kSection, 1},
    CatalogueEntry{"device.command.shift-open", A::kSection, 1},
    CatalogueEntry{"device.command.sale", A::kSection, 1},
    CatalogueEntry{"device.command.cash-in-out", A::kSection, 1},
    CatalogueEntry{"device.command.report-x", A::kSection, 2},
    CatalogueEntry{"device.command.report-z", A::kSection, 2},
    CatalogueEntry{"device.command.report-period", A::kSection, 2},
    CatalogueEntry{"device.command.send-message", A::kSection, 1},
    CatalogueEntry{"reload.trigger", A::kAdminOnly},
    CatalogueEntry{"device.query.settings", A::kSection, 3},
    CatalogueEntry{"device.command.update-setting", A::kSection, 3},
    CatalogueEntry{"device.query.log", A::kSection, 3},
    CatalogueEntry{"device.query.last-check", A::kSection, 3},
    CatalogueEntry{"device.query.backup", A::kSection, 3},
    CatalogueEntry{"device.command.update-backup-z", A::kSection, 3},
    CatalogueEntry{"service.query.list", A::kAdminOnly},
    CatalogueEntry{"service.command.toggle", A::kAdminOnly},
    CatalogueEntry{"crypto.query.status", A::kAuthenticated},
    CatalogueEntry{"operator.command.save-key", A::kSection, 4},
    CatalogueEntry{"operator.command.update", A::kSection, 4},
    CatalogueEntry{"remote.command.enable", A::kAuthenticated},
    CatalogueEntry{"remote.command.disable", A::kAuthenticated},
    CatalogueEntry{"remote.query.status", A::kAuthenticated},
    CatalogueEntry{"product.query.list", A::kAuthenticated},
    CatalogueEntry{"product.query.search", A::kAuthenticated},
    CatalogueEntry{"product.command.import", A::kAdminOnly},
    CatalogueEntry{"audit.query.list", A::kAdminOnly},
};

// The register keys of a payload, decoded as the generic extraction sees them.
struct RegisterKeys {
  // All three keys are decoded independently; ExtractFiscalNumbers chooses among them by
  // precedence.
  std::vector<std::string> fiscal_numbers;
  std::string fiscal_number;
  std::string device_fiscal_number;
};

void DecodePayload(messaging::PayloadReader& in, RegisterKeys& out) {
  in.Read("fiscalNumbers", out.fiscal_numbers);
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("deviceFiscalNumber", out.device_fiscal_number);
}

std::optional<RegisterKeys> DecodeRegisterKeys(const messaging::Message& message) {
  // An empty payload gives nullopt, not empty keys; for receipt search this refuses the request
  // before the scope check is reached.
  if (message.payload.empty()) return std::nullopt;
  RegisterKeys keys;
  if (!messaging::DecodePayloadText(message.payload, keys).ok()) return std::nullopt;
  return keys;
}

bool HoldsAll(const users::UserDTO& user, const std::vector<std::string>& registers, int section) {
  // Without this, all_of over an empty list would be true and grant any section-guarded type to a
  // user whose payload names no register.
  if (registers.empty()) return false;
  return std::all_of(registers.begin(), registers.end(),
                     [&](const std::string& fn) { return user.HasPermission(fn, section); });
}

// Receipt search by a non-administrator: see the file comment of authz.h.
AuthzResult CheckSearchAuthz(const users::UserDTO& user, const messaging::Message& message) {
  auto keys = DecodeRegisterKeys(message);
  if (!keys) return AuthzResult::kForbidden;
  // Only the named register is checked, always for section 1, whatever the entry's section.
  if (!keys->device_fiscal_number.empty()) {
    return user.HasPermission(keys->device_fiscal_number, 1) ? AuthzResult::kAllowed
                                                             : AuthzResult::kForbidden;
  }
  // The scope is never nullopt here, because CheckAuthz returns earlier for administrators; a user
  // without section 1 on any register is refused.
  auto scope = SearchableRegisters(user);
  return scope && !scope->empty() ? AuthzResult::kAllowed : AuthzResult::kForbidden;
}

}  // namespace

std::span<const CatalogueEntry> Catalogue() { return kCatalogue; }

const CatalogueEntry* FindCatalogueEntry(std::string_view type) {
  for (const auto& e : kCatalogue) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

AuthzResult CheckAuthz(const users::UserDTO* user, const messaging::Message& message) {
  const CatalogueEntry* entry = FindCatalogueEntry(message.type);
  // Pre-auth types are checked before the session, so login, bootstrap and resume work with no
  // user.
  if (entry && entry->access == Access::kPreAuth) return AuthzResult::kAllowed;
  if (user == nullptr) return AuthzResult::kUnauthenticated;
  // Administrators pass for every type, unknown ones included; the dispatcher then only logs the
  // missing route.
  if (user->role == users::kRoleAdmin) return AuthzResult::kAllowed;
  if (entry == nullptr) return AuthzResult::kForbidden;
  switch (entry->access) {
    case Access::kAdminOnly:
      return AuthzResult::kForbidden;
    case Access::kAuthenticated:
      return AuthzResult::kAllowed;
    case Access::kSection:
      // Receipt search bypasses generic extraction, which would otherwise treat the receipt's
      // fiscalNumber as a register.
      if (entry->type == kCheckSearchType) return CheckSearchAuthz(*user, message);
      return HoldsAll(*user, ExtractFiscalNumbers(message), entry->section)
                 ? AuthzResult::kAllowed
                 : AuthzResult::kForbidden;
    // Pre-auth entries already returned at the top; this case only completes the switch.
    case Access::kPreAuth:
      break;
  }
  return AuthzResult::kAllowed;
}

std::vector<std::string> ExtractFiscalNumbers(const messaging::Message& message) {
  auto keys = DecodeRegisterKeys(message);
  if (!keys) return {};
  // The list wins over the single keys: {"fiscalNumbers":["1","2"],"fiscalNumber":"3"} checks
  // registers 1 and 2 only.
  if (!keys->fiscal_numbers.empty()) return keys->fiscal_numbers;
  if (!keys->fiscal_number.empty()) return {keys->fiscal_number};
  if (!keys->device_fiscal_number.empty()) return {keys->device_fiscal_number};
  return {};
}

std::optional<std::vector<std::string>> SearchableRegisters(const users::UserDTO& user) {
  // nullopt means no restriction, as distinct from an empty list, which means no register at all.
  if (user.role == users::kRoleAdmin) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& p : user.permissions) {
    // Rights for other sections are ignored; a register is added once, at the position of its
    // first section 1 right.
    if (p.section == 1 && std::find(out.begin(), out.end(), p.fiscal_number) == out.end()) {
      out.push_back(p.fiscal_number);
    }
  }
  return out;
}

}  // namespace orvik::dispatch
