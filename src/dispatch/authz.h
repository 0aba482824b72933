// Who may send what: the message catalogue with the access rule of every
// type, and the checks the dispatcher runs before any handler.
//
// Four fixed tables derive from the catalogue: types allowed without a
// session, types refused to everyone but administrators, types open to any
// signed-in user, and types that need a per-register right (a section on each
// register the payload names). Everything is built once and read-only.
//
// Receipt search (`device.query.check.search`) is special: its `fiscalNumber`
// is the receipt's number, not a register. A non-administrator needs section
// 1 on the register named by `deviceFiscalNumber` when one is given; without
// one, it needs section 1 on at least one register, and the search must then
// stay within the registers returned by SearchableRegisters.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message.h"
#include "users/user_types.h"

namespace orvik::dispatch {

enum class Access {
  kPreAuth,        ///< allowed without a session
  kAuthenticated,  ///< any signed-in user
  kAdminOnly,      ///< role "admin" only
  kSection,        ///< the section right on every register the payload names
};

struct CatalogueEntry {
  std::string_view type;
  Access access;
  int section = 0;  ///< 1–4 for kSection
};

/// Every type the dispatcher accepts, in catalogue order.
std::span<const CatalogueEntry> Catalogue();
/// The catalogue entry of an exact type; nullptr when the type is unknown.
const CatalogueEntry* FindCatalogueEntry(std::string_view type);

inline constexpr std::string_view kCheckSearchType = "device.query.check.search";

enum class AuthzResult {
  kAllowed = 0,
  kUnauthenticated = 1,
  kForbidden = 2,
};

/// The access decision for `message` from `user` (null: no session).
AuthzResult CheckAuthz(const users::UserDTO* user, const messaging::Message& message);

/// The registers a payload names: the first non-empty of `fiscalNumbers`
/// (the whole list), `fiscalNumber`, `deviceFiscalNumber`. None when the
/// payload is empty or not a JSON object of those shapes.
std::vector<std::string> ExtractFiscalNumbers(const messaging::Message& message);

/// The registers a receipt search of `user` may look in: nullopt means every
/// register (administrators); otherwise the registers on which the user holds
/// section 1, in the order of its rights, without duplicates.
std::optional<std::vector<std::string>> SearchableRegisters(const users::UserDTO& user);

}  // namespace orvik::dispatch
