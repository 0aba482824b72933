/*
 * Table-driven tests of the command-line parser, of the argument list it produces for the system
 * service and of the usage text. Each case feeds ParseFlags a raw argument vector. The checks
 * cover the outcome kind, the error message or parsed fields, and for the service test the list
 * ServiceArguments builds from those fields.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvik::app {
namespace {

using Kind = FlagParseOutcome::Kind;

// The cases accept both one and two leading dashes and both "-flag value" and "-flag=value".
// Parsing stops at the first positional argument or at "--", so later flags keep their defaults.
// config_given turns true even when the given value equals the default. bit_given tells "-bit ''"
// apart from no -bit at all.
TEST(FlagsTest, ParsesGoStyleFlags) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string config;
    bool no_browser;
    std::string service;
    std::string bit;
    bool config_given;
    bool bit_given;
    std::string error;
  } cases[] = {
      {{}, Kind::kOk, "configs/config.yaml", false, "", "", false, false, ""},
      {{"-config", "c.yaml"}, Kind::kOk, "c.yaml", false, "", "", true, false, ""},
      {{"--config=c.yaml"}, Kind::kOk, "c.yaml", false, "", "", true, false, ""},
      {{"-no-browser"}, Kind::kOk, "configs/config.yaml", true, "", "", false, false, ""},
      {{"--no-browser=false"}, Kind::kOk, "configs/config.yaml", false, "", "", false, false, ""},
      {{"-no-browser=1", "-service", "status"},
       Kind::kOk,
       "configs/config.yaml",
       true,
       "status",
       "",
       false,
       false,
       ""},
      {{"-bit", ""}, Kind::kOk, "configs/config.yaml", false, "", "", false, true, ""},
      {{"-bit=64"}, Kind::kOk, "configs/config.yaml", false, "", "64", false, true, ""},
      {{"-config", "configs/config.yaml"},
       Kind::kOk,
       "configs/config.yaml",
       false,
       "",
       "",
       true,
       false,
       ""},
      {{"positional", "-no-browser"},
       Kind::kOk,
       "configs/config.yaml",
       false,
       "",
       "",
       false,
       false,
       ""},
      {{"--", "-no-browser"}, Kind::kOk, "configs/config.yaml", false, "", "", false, false, ""},
      {{"-h"}, Kind::kHelp, "", false, "", "", false, false, ""},
      {{"--help"}, Kind::kHelp, "", false, "", "", false, false, ""},
      {{"-x"}, Kind::kError, "", false, "", "", false, false, "flag provided but not defined: -x"},
      {{"-config"},
       Kind::kError,
       "",
       false,
       "",
       "",
       false,
       false,
       "flag needs an argument: -config"},
      {{"-no-browser=maybe"},
       Kind::kError,
       "",
       false,
       "",
       "",
       false,
       false,
       "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"---config=x"},
       Kind::kError,
       "",
       false,
       "",
       "",
       false,
       false,
       "bad flag syntax: ---config=x"},
  };
  // The joined arguments label each assertion, so a failure names its case.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = ParseFlags(c.args);
    ASSERT_EQ(r.kind, c.kind) << label;
    // For error cases only the message is compared, since the flag fields are not checked there.
    if (c.kind == Kind::kError) {
      EXPECT_EQ(r.error, c.error) << label;
      continue;
    }
    // Help outcomes carry no flag values worth checking, so they stop here.
    if (c.kind != Kind::kOk) continue;
    EXPECT_EQ(r.flags.config, c.config) << label;
    EXPECT_EQ(r.flags.no_browser, c.no_browser) << label;
    EXPECT_EQ(r.flags.service, c.service) << label;
    EXPECT_EQ(r.flags.bit, c.bit) << label;
    EXPECT_EQ(r.flags.config_given, c.config_given) << label;
    EXPECT_EQ(r.flags.bit_given, c.bit_given) << label;
  }
}

// ServiceArguments always adds --no-browser and passes --config only when one was given, turning a
// relative path into an absolute one under the current folder. It forwards --bit when given, even
// empty, and never forwards -service itself. For example, "-service install" yields just
// "--no-browser".
TEST(FlagsTest, ServiceArgumentList) {
  const std::string abs_default =
      (std::filesystem::current_path() / "configs/config.yaml").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-service", "install"}, {"--no-browser"}},
      {{"-config", "/etc/orvik/c.yaml", "-bit", "32", "-service", "install"},
       {"--config", "/etc/orvik/c.yaml", "--no-browser", "--bit", "32"}},
      {{"-config", "configs/config.yaml"}, {"--config", abs_default, "--no-browser"}},
      {{"-bit", ""}, {"--no-browser", "--bit", ""}},
      {{"-no-browser"}, {"--no-browser"}},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args);
    ASSERT_EQ(r.kind, Kind::kOk);
    EXPECT_EQ(ServiceArguments(r.flags), c.want);
  }
}

// The text is compared exactly. Flags appear in alphabetical order, only -config shows a default,
// and the boolean -no-browser has no type word.
TEST(FlagsTest, UsageListsEveryFlagWithItsHelp) {
  EXPECT_EQ(Usage("orvik"),
            "Usage of orvik:\n"
            "  -bit string\n"
            "    \tcscript.exe bitness: \"32\", \"64\", or empty for PATH lookup (overrides config "
            "cscript_bitness)\n"
            "  -config string\n"
            "    \tpath to config file (default \"configs/config.yaml\")\n"
            "  -no-browser\n"
            "    \tdisable automatic browser opening\n"
            "  -service string\n"
            "    \tcontrol the system service: install, uninstall, start, stop, restart, status\n");
}

}  // namespace
}  // namespace orvik::app
