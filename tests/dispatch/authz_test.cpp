/*
 * Tests the dispatch authorization rules: Catalogue, CheckAuthz, ExtractFiscalNumbers and
 * SearchableRegisters. ExpectedCatalogue is an independent table of each type's access rule. One
 * test checks that Catalogue() holds exactly those types. The sweep test builds, for every type, a
 * message naming register kReg and five subjects: no session, a user without rights, a user with
 * rights on kReg, a user with rights on kOtherReg, and an admin. It derives each subject's
 * expected result from the rule. The remaining tests cover unknown types, role matching, register
 * lists, malformed payloads, key precedence and receipt-search scoping.
 */
#include "dispatch/authz.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace orvik::dispatch {
namespace {

using messaging::Message;
using users::DevicePermission;
using users::UserDTO;

// kReg is the register every generated payload names, while kOtherReg only receives rights that
// must not count for it.
constexpr const char* kReg = "3000000001";
constexpr const char* kOtherReg = "3000000002";

// The access rule of every type, written out independently of the code under
// test: P pre-auth, A any signed-in user, Adm administrators, S<n> section n
// on the register named by the given key.
struct Expected {
  // One of "P", "A", "Adm" or "S" followed by a section digit; the sweep reads only the single
  // character after the S.
  std::string access;
  // Payload key that carries the register for S rules; empty for P, A and Adm.
  std::string register_key;  // for S<n>
};
// The function-local static builds the table once, on first use, and both the catalogue test and
// the sweep read the same instance.
const std::map<std::string, Expected>& ExpectedCatalogue() {
  static const std::map<std::string, Expected> table = {
      {"ping", {"P", ""}},
      {"auth.query.status", {"P", ""}},
      {"auth.command.bootstrap", {"P", ""}},
      {"auth.command.login", {"P", ""}},
      {"auth.command.resume", {"P", ""}},
      {"auth.command.logout", {"A", ""}},
      {"user.query.list", {"Adm", ""}},
      {"user.command.create", {"Adm", ""}},
      {"user.command.update", {"Adm", ""}},
      {"user.command.delete", {"Adm", ""}},
      {"user.command.set-permissions", {"Adm", ""}},
      {"user.command.reset-password", {"Adm", ""}},
      {"user.command.generate-password", {"Adm", ""}},
      {"user.command.change-password", {"A", ""}},
      {"device.query.list", {"A", ""}},
      {"device.command.refresh", {"A", ""}},
      {"device.query.shifts", {"S1", "fiscalNumber"}},
      {"device.query.checks", {"S1", "fiscalNumber"}},
      {"device.query.check-items", {"S1", "fiscalNumber"}},
      {"device.query.check.search", {"S1", "deviceFiscalNumber"}},
      {"device.query.tax-rates", {"S1", "fiscalNumber"}},
      {"device.query.operators", {"S4", "fiscalNumber"}},
      {"device.query.payment-methods", {"S4", "fiscalNumber"}},
      {"device.command.create-payment-method", {"S4", "fiscalNumber"}},
      {"device.command.update-payment-method", {"S4", "fiscalNumber"}},
      {"device.query.check-preview", {"S1", "deviceFiscalNumber"}},
      {"device.query.check-cloud-url", {"S1", "deviceFiscalNumber"}},
      {"device.query.message-balance", {"A", ""}},
      {"device.query.shift-status", {"S1", "fiscalNumber"}},
      {"device.command.shift-open", {"S1", "fiscalNumber"}},
      {"device.command.sale", {"S1", "fiscalNumber"}},
      {"device.command.cash-in-out", {"S1", "fiscalNumber"}},
      {"device.command.report-x", {"S2", "fiscalNumber"}},
      {"device.command.report-z", {"S2", "fiscalNumber"}},
      {"device.command.report-period", {"S2", "fiscalNumber"}},
      {"device.command.send-message", {"S1", "deviceFiscalNumber"}},
      {"reload.trigger", {"Adm", ""}},
      {"device.query.settings", {"S3", "fiscalNumber"}},
      {"device.command.update-setting", {"S3", "fiscalNumber"}},
      {"device.query.log", {"S3", "fiscalNumber"}},
      {"device.query.last-check", {"S3", "fiscalNumber"}},
      {"device.query.backup", {"S3", "fiscalNumber"}},
      {"device.command.update-backup-z", {"S3", "fiscalNumber"}},
      {"service.query.list", {"Adm", ""}},
      {"service.command.toggle", {"Adm", ""}},
      {"crypto.query.status", {"A", ""}},
      {"operator.command.save-key", {"S4", "fiscalNumber"}},
      {"operator.command.update", {"S4", "fiscalNumber"}},
      {"remote.command.enable", {"A", ""}},
      {"remote.command.disable", {"A", ""}},
      {"remote.query.status", {"A", ""}},
      {"product.query.list", {"A", ""}},
      {"product.query.search", {"A", ""}},
      {"product.command.import", {"Adm", ""}},
      {"audit.query.list", {"Adm", ""}},
  };
  return table;
}

// Leaves every other Message field at its default, so no request id is set.
Message Msg(std::string type, std::string payload) {
  Message m;
  m.type = std::move(type);
  m.payload = std::move(payload);
  return m;
}

// Id and login are fixed; only the role (plain user by default) and the permission list vary
// between subjects.
UserDTO User(std::vector<DevicePermission> perms, std::string role = users::kRoleUser) {
  UserDTO u;
  u.id = 7;
  u.login = "u";
  u.role = std::move(role);
  u.permissions = std::move(perms);
  return u;
}

// The payload naming register kReg under the type's register key. The
// receipt search also carries a receipt number in fiscalNumber, which must not
// be taken for a register.
std::string PayloadFor(const std::string& type, const Expected& e) {
  // The receipt search puts receipt number 777000111 in fiscalNumber, and no subject holds rights
  // on it, so the right_here subject comes out FORBIDDEN instead of allowed if CheckAuthz reads
  // that key as a register.
  if (type == "device.query.check.search") {
    return R"({"fiscalNumber":"777000111","deviceFiscalNumber":")" + std::string(kReg) + "\"}";
  }
  // P, A and Adm types get an empty object, so their outcome cannot depend on any register in the
  // payload.
  if (e.register_key.empty()) return "{}";
  // For example, device.query.shifts gives {"fiscalNumber":"3000000001"}.
  return "{\"" + e.register_key + "\":\"" + kReg + "\"}";
}

// Converts results to text so that EXPECT_STREQ failures print a readable name; "?" is reached
// only for a value outside the three enumerators.
const char* Name(AuthzResult r) {
  switch (r) {
    case AuthzResult::kAllowed:
      return "allowed";
    case AuthzResult::kUnauthenticated:
      return "UNAUTHENTICATED";
    case AuthzResult::kForbidden:
      return "FORBIDDEN";
  }
  return "?";
}

// A false second from insert flags a duplicate, and comparing sets ignores order, so any missing
// or extra type fails the equality.
TEST(CatalogueTest, HoldsExactlyTheDocumentedTypes) {
  std::set<std::string> types;
  for (const auto& e : Catalogue()) {
    EXPECT_TRUE(types.insert(std::string(e.type)).second) << "duplicate " << e.type;
  }
  std::set<std::string> expected;
  for (const auto& [type, _] : ExpectedCatalogue()) expected.insert(type);
  EXPECT_EQ(types, expected);
}

TEST(AuthzTest, EveryCatalogueTypeForEverySubject) {
  for (const auto& [type, e] : ExpectedCatalogue()) {
    // 0 for P, A and Adm; otherwise the digit after S, e.g. "S4" gives 4.
    const int section = e.access[0] == 'S' ? e.access[1] - '0' : 0;
    const Message m = Msg(type, PayloadFor(type, e));
    const UserDTO no_rights = User({});
    // The right on the named register with the type's own section, or, for
    // types without a section, a right of every section on that register.
    std::vector<DevicePermission> here, elsewhere;
    // For section 3 this adds only {kReg,3} and {kOtherReg,3}; for section 0 it adds all four
    // sections on each register, so a P, A or Adm result cannot come from a missing section.
    for (int s = 1; s <= 4; ++s) {
      if (section == 0 || s == section) {
        here.push_back({kReg, s});
        elsewhere.push_back({kOtherReg, s});
      }
    }
    const UserDTO right_here = User(here);
    const UserDTO right_elsewhere = User(elsewhere);
    const UserDTO admin = User({}, users::kRoleAdmin);

    // P allows even a missing session; A needs only a session; Adm refuses every non-admin user
    // with FORBIDDEN; S<n> allows only the user holding section n on kReg. Without a session,
    // every rule but P gives UNAUTHENTICATED.
    AuthzResult want_none, want_no_rights, want_here, want_elsewhere;
    if (e.access == "P") {
      want_none = want_no_rights = want_here = want_elsewhere = AuthzResult::kAllowed;
    } else if (e.access == "A") {
      want_none = AuthzResult::kUnauthenticated;
      want_no_rights = want_here = want_elsewhere = AuthzResult::kAllowed;
    } else if (e.access == "Adm") {
      want_none = AuthzResult::kUnauthenticated;
      want_no_rights = want_here = want_elsewhere = AuthzResult::kForbidden;
    } else {
      want_none = AuthzResult::kUnauthenticated;
      want_no_rights = want_elsewhere = AuthzResult::kForbidden;
      want_here = AuthzResult::kAllowed;
    }
    EXPECT_STREQ(Name(CheckAuthz(nullptr, m)), Name(want_none)) << type << " without session";
    EXPECT_STREQ(Name(CheckAuthz(&no_rights, m)), Name(want_no_rights)) << type << " no rights";
    EXPECT_STREQ(Name(CheckAuthz(&right_here, m)), Name(want_here)) << type << " right here";
    EXPECT_STREQ(Name(CheckAuthz(&right_elsewhere, m)), Name(want_elsewhere))
        << type << " right on another register";
    // Admins pass every type regardless of rule or payload register.
    EXPECT_STREQ(Name(CheckAuthz(&admin, m)), "allowed") << type << " admin";

    // Only section-checked types depend on the payload, so only they get the extra cases.
    if (section != 0) {
      // Any other section on the same register is not enough.
      std::vector<DevicePermission> others;
      for (int s = 1; s <= 4; ++s) {
        if (s != section) others.push_back({kReg, s});
      }
      const UserDTO wrong_section = User(others);
      // For S2 this user holds sections 1, 3 and 4 on kReg and is still refused.
      EXPECT_STREQ(Name(CheckAuthz(&wrong_section, m)), "FORBIDDEN") << type << " wrong section";
      // Without any register key: refused to users (except the receipt search,
      // which then stays within the user's own registers), passed for admins.
      const Message bare = Msg(type, "{}");
      EXPECT_STREQ(Name(CheckAuthz(&right_here, bare)),
                   type == kCheckSearchType ? "allowed" : "FORBIDDEN")
          << type << " no key";
      EXPECT_STREQ(Name(CheckAuthz(&right_elsewhere, bare)),
                   type == kCheckSearchType ? "allowed" : "FORBIDDEN")
          << type << " no key, right elsewhere";
      EXPECT_STREQ(Name(CheckAuthz(&admin, bare)), "allowed") << type << " admin, no key";
    }
  }
}

// Near-misses differing only by case, a trailing space, a trailing dot or emptiness count as
// unknown. For those, an admin passes, a user with all four sections is FORBIDDEN and no session
// gives UNAUTHENTICATED, so type matching is exact.
TEST(AuthzTest, UnknownTypesAndRoles) {
  const UserDTO admin = User({}, users::kRoleAdmin);
  const UserDTO user = User({{kReg, 1}, {kReg, 2}, {kReg, 3}, {kReg, 4}});
  for (const char* type : {"device.query.unknown", "Device.query.list", "device.query.list ",
                           "ping.", "", "auth.command.Login"}) {
    const Message m = Msg(type, "{}");
    EXPECT_EQ(CheckAuthz(&admin, m), AuthzResult::kAllowed) << type;
    EXPECT_EQ(CheckAuthz(&user, m), AuthzResult::kForbidden) << type;
    EXPECT_EQ(CheckAuthz(nullptr, m), AuthzResult::kUnauthenticated) << type;
  }
  // Only the exact role text "admin" is an administrator.
  const UserDTO odd = User({}, "Admin");
  EXPECT_EQ(CheckAuthz(&odd, Msg("reload.trigger", "{}")), AuthzResult::kForbidden);
  EXPECT_EQ(CheckAuthz(&odd, Msg("device.query.list", "{}")), AuthzResult::kAllowed);
}

// With a fiscalNumbers list, every listed register needs the right, so holding section 1 on only
// one of two registers is refused.
TEST(AuthzTest, SeveralRegistersNeedTheRightOnEach) {
  const UserDTO one = User({{kReg, 1}});
  const UserDTO both = User({{kReg, 1}, {kOtherReg, 1}});
  const Message m = Msg("device.command.sale", R"({"fiscalNumbers":["3000000001","3000000002"]})");
  EXPECT_EQ(CheckAuthz(&one, m), AuthzResult::kForbidden);
  EXPECT_EQ(CheckAuthz(&both, m), AuthzResult::kAllowed);
  // The list wins over the single keys, whatever they name.
  const Message mixed =
      Msg("device.command.sale", R"({"fiscalNumbers":["3000000002"],"fiscalNumber":"3000000001"})");
  EXPECT_EQ(CheckAuthz(&one, mixed), AuthzResult::kForbidden);
}

// None of these payloads yields a usable register: empty, non-object, numeric or empty string
// value, a string where a list is expected, a list of numbers, or broken JSON. Users are refused,
// while admins still pass.
TEST(AuthzTest, MalformedPayloadsAreRefusedToUsers) {
  const UserDTO user = User({{kReg, 1}});
  const UserDTO admin = User({}, users::kRoleAdmin);
  for (const char* payload : {"", "null", "[]", "\"3000000001\"", "{\"fiscalNumber\":3000000001}",
                              "{\"fiscalNumbers\":\"3000000001\"}", "{\"fiscalNumbers\":[1]}",
                              "{not json", "{\"fiscalNumber\":\"\"}"}) {
    const Message m = Msg("device.command.sale", payload);
    EXPECT_EQ(CheckAuthz(&user, m), AuthzResult::kForbidden) << payload;
    EXPECT_EQ(CheckAuthz(&admin, m), AuthzResult::kAllowed) << payload;
  }
}

// Precedence is fiscalNumbers when it is a non-empty list, then fiscalNumber when it is a
// non-empty string, then deviceFiscalNumber. Keys match regardless of case and only at the top
// level; a null list is skipped. A non-string value or a non-object payload yields no registers.
TEST(ExtractFiscalNumbersTest, KeysInOrderOfPreference) {
  struct Case {
    std::string payload;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"fiscalNumbers":["1","2"],"fiscalNumber":"3","deviceFiscalNumber":"4"})", {"1", "2"}},
      {R"({"fiscalNumbers":[],"fiscalNumber":"3","deviceFiscalNumber":"4"})", {"3"}},
      {R"({"fiscalNumber":"","deviceFiscalNumber":"4"})", {"4"}},
      {R"({"FISCALNUMBER":"5"})", {"5"}},
      {R"({"fiscalNumber":"5","other":{"fiscalNumber":"6"}})", {"5"}},
      {R"({"deviceFiscalNumber":"4","requestId":"x"})", {"4"}},
      {R"({"fiscalNumbers":null,"fiscalNumber":"7"})", {"7"}},
      {R"({})", {}},
      {R"(null)", {}},
      {R"([])", {}},
      {R"({"fiscalNumber":5})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFiscalNumbers(Msg("device.query.shifts", c.payload)), c.want) << c.payload;
  }
}

// seller holds section 1 on kReg and section 3 on kOtherReg; reporter holds only section 2 on
// kReg. The search is allowed when deviceFiscalNumber names a register where the user holds
// section 1. Without that key, holding section 1 on any register is enough. fiscalNumber is never
// checked as a register, so "3000000002" passes for seller.
TEST(CheckSearchAuthzTest, RegisterFromDeviceKeyOrRestrictedToOwnRegisters) {
  const UserDTO seller = User({{kReg, 1}, {kOtherReg, 3}});
  const UserDTO reporter = User({{kReg, 2}});
  const UserDTO admin = User({}, users::kRoleAdmin);
  struct Case {
    const UserDTO* user;
    std::string payload;
    AuthzResult want;
  };
  const Case cases[] = {
      // The receipt number is never checked as a register.
      {&seller, R"({"fiscalNumber":"3000000001"})", AuthzResult::kAllowed},
      {&seller, R"({"fiscalNumber":"3000000002"})", AuthzResult::kAllowed},
      {&seller, R"({"fiscalNumber":"9","deviceFiscalNumber":"3000000001"})", AuthzResult::kAllowed},
      {&seller, R"({"fiscalNumber":"9","deviceFiscalNumber":"3000000002"})",
       AuthzResult::kForbidden},
      {&reporter, R"({"fiscalNumber":"9"})", AuthzResult::kForbidden},
      {&reporter, R"({"fiscalNumber":"9","deviceFiscalNumber":"3000000001"})",
       AuthzResult::kForbidden},
      {&seller, R"({"fiscalNumber":9})", AuthzResult::kForbidden},
      {&seller, "", AuthzResult::kForbidden},
      {&admin, R"({"fiscalNumber":"9"})", AuthzResult::kAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Name(CheckAuthz(c.user, Msg(std::string(kCheckSearchType), c.payload))),
                 Name(c.want))
        << c.user->role << " " << c.payload;
  }

  // nullopt means an admin's search is unrestricted. For users, the scope lists registers with
  // section 1, deduplicated in first-seen order. Here B is kept, A with section 2 is skipped, A
  // with section 1 is kept, the duplicate B is dropped and C with section 4 is skipped, giving
  // {"B","A"}. reporter's scope is empty rather than nullopt, which is why its searches are
  // refused.
  EXPECT_FALSE(SearchableRegisters(admin).has_value());
  auto scope = SearchableRegisters(User({{"B", 1}, {"A", 2}, {"A", 1}, {"B", 1}, {"C", 4}}));
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(*scope, (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(SearchableRegisters(reporter)->empty());
}

}  // namespace
}  // namespace orvik::dispatch
