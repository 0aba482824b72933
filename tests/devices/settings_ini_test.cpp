/*
 * Tests INILoader on three jobs: loading settings.ini into Settings (with a start-up fallback),
 * saving one device key back in place, and reading operator keys from a per-register dat.ini. Most
 * tests write a file into a TempDir, run the loader, and compare either the parsed fields or the
 * bytes on disk after a save. Many run twice, once in UTF-8 and once in Windows-1251, so that
 * encoding detection and preservation are both covered. Log output goes to a CaptureSink, so tests
 * can assert on warnings as well as results. OperatorKeysTest gives the loader a fixed clock so
 * day counts do not depend on when the tests run.
 */
#include "devices/settings_ini.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/timefmt.h"
#include "devices/ini.h"
#include "devices/test_util.h"

namespace orvik::devices {
namespace {

using testing::CaptureSink;
using testing::Cp1251;
using testing::ReadBytes;
using testing::TempDir;
using testing::TestLogger;
using testing::WriteBytes;

// A settings.ini in the normal form this program writes, so that byte
// comparisons after a save show exactly what changed.
const std::string kSettings =
    "; Tarvel PRRO settings\r\n"
    "[Global]\r\n"
    "WWW=https://tarvel.example\r\n"
    "TerminalTimeout=90\r\n"
    "dtc=0x10\r\n"
    "\r\n"
    "[Fns]\r\n"
    "1=3000000001\r\n"
    "2=3000000002\r\n"
    "3=3000000003\r\n"
    "x=999\r\n"
    "\r\n"
    "[F1]\r\n"
    "Path=C:\\ProgramData\\Tarvel\\DB\\3000000001.db\r\n"
    "TIN=1234567890\r\n"
    "On=yes\r\n"
    "PrinterWidth=0x50\r\n"
    "OfflineMin=abc\r\n"
    "shiftclosetime=\r\n"
    "PrinterName=Принтер каси\r\n"
    "\r\n"
    "; second register\r\n"
    "[F2]\r\n"
    "Path=D:\\db2.db\r\n"
    "On=2\r\n"
    "shiftclosetime=\" 600 \"\r\n"
    "LogOn=off\r\n"
    "Acsksettings=-3\r\n";

// Load fails the test on an error and returns null; Find scans the loaded devices by fiscal number
// and returns null when none matches.
class SettingsIniTest : public ::testing::Test {
 protected:
  std::string SettingsPath() const { return dir_.File("settings.ini"); }
  SettingsPtr Load() {
    auto r = loader_.LoadSettings(dir_.path());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : nullptr;
  }
  static DevicePtr Find(const SettingsPtr &s, const std::string &fn) {
    for (const auto &d : s->devices) {
      if (d->fiscal_number == fn) return d;
    }
    return nullptr;
  }

  TempDir dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Declared after sink_, so the logger handed to the loader already writes into the capture sink.
  INILoader loader_{TestLogger(sink_)};
};

TEST_F(SettingsIniTest, LoadsEveryConversionRuleInBothEncodings) {
  for (bool cp1251 : {false, true}) {
    SCOPED_TRACE(cp1251 ? "windows-1251" : "utf-8");
    WriteBytes(SettingsPath(), cp1251 ? Cp1251(kSettings) : kSettings);
    SettingsPtr s = Load();
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(s->global.www, "https://tarvel.example");
    EXPECT_EQ(s->global.terminal_timeout, 90);
    // dtc=0x10 reads as 16, so [Global] integers accept a 0x hexadecimal prefix.
    EXPECT_EQ(s->global.dtc, 16);
    // Keys absent from [Global] take their defaults, as check_pay_forms and chek_footer_section
    // show.
    EXPECT_EQ(s->global.check_pay_forms, 2);  // default
    EXPECT_EQ(s->global.chek_footer_section, -1);

    // The non-numeric Fns key x is left out of the map and logged as an invalid key.
    EXPECT_EQ(*s->fiscal_numbers,
              (FiscalNumberMap{{1, "3000000001"}, {2, "3000000002"}, {3, "3000000003"}}));
    ASSERT_EQ(s->devices.size(), 2u);  // F3 has no section
    EXPECT_EQ(Find(s, "3000000003"), nullptr);

    DevicePtr d1 = Find(s, "3000000001");
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->index, 1);
    EXPECT_EQ(d1->config.path, "C:\\ProgramData\\Tarvel\\DB\\3000000001.db");
    EXPECT_EQ(d1->config.tin, "1234567890");
    EXPECT_TRUE(d1->config.on);
    // PrinterWidth=0x50 reads as 80, the same hex rule as in [Global].
    EXPECT_EQ(d1->config.printer_width, 80);
    // OfflineMin=abc does not parse, so the value falls back to 50.
    EXPECT_EQ(d1->config.offline_min, 50);
    // An empty shiftclosetime leaves the schedule disabled with 0 minutes.
    EXPECT_FALSE(d1->config.shift_close_time_enabled);
    EXPECT_EQ(d1->config.shift_close_time, 0);
    EXPECT_EQ(d1->config.printer_name, "Принтер каси");
    // AllowableCash and LogOn are absent from F1, so they keep their defaults; F2's LogOn=off
    // gives false.
    EXPECT_EQ(d1->config.allowable_cash, 50000);
    EXPECT_TRUE(d1->config.log_on);

    DevicePtr d2 = Find(s, "3000000002");
    ASSERT_NE(d2, nullptr);
    EXPECT_FALSE(d2->config.on);  // "2" is no flag: default
    EXPECT_TRUE(d2->config.shift_close_time_enabled);
    // The quoted value " 600 " has its quotes removed and is trimmed before parsing, giving 600.
    EXPECT_EQ(d2->config.shift_close_time, 600);
    EXPECT_FALSE(d2->config.log_on);
    EXPECT_EQ(d2->config.acsksettings, -3);
  }
  EXPECT_TRUE(sink_->Contains("Invalid Fns key"));
  EXPECT_TRUE(sink_->Contains("Device section not found"));
}

TEST_F(SettingsIniTest, StartUpLoadFallsBackToAnEmptyRegistry) {
  auto logger = TestLogger(sink_);
  // Without a file the fallback still returns a non-null Settings, with no devices and an empty
  // fiscal number map, and logs the failure instead of returning it.
  SettingsPtr none = LoadSettingsOrEmpty(loader_, dir_.path(), *logger);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->devices.empty());
  EXPECT_TRUE(none->fiscal_numbers->empty());
  EXPECT_TRUE(
      sink_->Contains("Failed to load settings.ini (will continue without device configuration)"));

  WriteBytes(SettingsPath(), kSettings);
  SettingsPtr loaded = LoadSettingsOrEmpty(loader_, dir_.path(), *logger);
  EXPECT_EQ(loaded->devices.size(), 2u);
  EXPECT_TRUE(sink_->Contains("Loaded device"));
}

TEST_F(SettingsIniTest, ShiftCloseTimeCases) {
  struct Case {
    const char *line;
    bool enabled;
    int64_t minutes;
  } cases[] = {
      {"", false, 0},
      {"shiftclosetime=", false, 0},
      {"shiftclosetime=abc", true, 0},
      {"shiftclosetime=  600  ", true, 600},
      {"shiftclosetime=\" 600 \"", true, 600},
      {"shiftclosetime=0x10", true, 0},
      {"shiftclosetime=-5", true, -5},
      {"shiftclosetime", false, 0},
  };
  for (const auto &c : cases) {
    // Each case writes a minimal file with a single register, F1, mapped to fiscal number 7.
    WriteBytes(SettingsPath(), std::string("[Fns]\n1=7\n[F1]\n") + c.line + "\n");
    SettingsPtr s = Load();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->devices.size(), 1u);
    EXPECT_EQ(s->devices[0]->config.shift_close_time_enabled, c.enabled) << c.line;
    EXPECT_EQ(s->devices[0]->config.shift_close_time, c.minutes) << c.line;
  }
}

TEST_F(SettingsIniTest, FnsIndexesAndFailures) {
  // The keys 01 and +2 are read as indexes 1 and 2, so the later 01=222 replaces 1=111. An empty
  // [F2] still loads as a device, and a missing [Global] is only a logged warning.
  WriteBytes(SettingsPath(), "[Fns]\n1=111\n01=222\n+2=333\n[F1]\nOn=1\n[F2]\n");
  SettingsPtr s = Load();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->fiscal_numbers, (FiscalNumberMap{{1, "222"}, {2, "333"}}));
  EXPECT_EQ(s->devices.size(), 2u);
  EXPECT_TRUE(sink_->Contains("[Global] section not found in settings.ini"));

  struct Case {
    std::string content;
    const char *message;
  } cases[] = {
      {"[Global]\nWWW=x\n", "failed to parse Fns section: [Fns] section not found in settings.ini"},
      {"[Fns]\n; nothing\n[F1]\n", "failed to parse Fns section: [Fns] section is empty"},
      {std::string("\x7f\x45\x4c\x46\x02\x01\x01\x00\xff\xfe[\x98\x00\x01=\x02\n", 17),
       "failed to parse Fns section: [Fns] section not found in settings.ini"},
  };
  for (const auto &c : cases) {
    WriteBytes(SettingsPath(), c.content);
    auto r = loader_.LoadSettings(dir_.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // LoadSettings takes a directory and appends settings.ini itself; the error message carries the
  // full path that failed.
  auto missing = loader_.LoadSettings(dir_.File("nowhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind(
                "failed to read settings.ini from " + dir_.File("nowhere/settings.ini") + ": ", 0),
            0u)
      << missing.error().Message();
}

TEST_F(SettingsIniTest, LastOfflineErrRepair) {
  const std::string utf8_error = "Помилка зв'язку ИДЕНТИФІКАТОР";  // И ends in byte 0x98
  // A Windows-1251 file whose LastOfflineErr the product wrote in UTF-8.
  std::string mixed =
      Cp1251("[Fns]\n1=1\n[F1]\nPrinterName=Каса\nLastOfflineErr=") + utf8_error + "\n" + "[F2]\n";
  WriteBytes(SettingsPath(), mixed);
  SettingsPtr s = Load();
  ASSERT_NE(s, nullptr);
  // The file is Windows-1251, but this one value holds UTF-8 bytes; the loader must return that
  // value as the original UTF-8 text, while the other values still decode from Windows-1251.
  EXPECT_EQ(s->devices[0]->config.last_offline_err, utf8_error);
  EXPECT_EQ(s->devices[0]->config.printer_name, "Каса");

  // The same value written in Windows-1251 stays as decoded.
  WriteBytes(SettingsPath(), Cp1251("[Fns]\n1=1\n[F1]\nLastOfflineErr=Немає зв'язку\n"));
  s = Load();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->devices[0]->config.last_offline_err, "Немає зв'язку");

  // A rewrite of the mixed file keeps the UTF-8 value's bytes as they were.
  ASSERT_TRUE(loader_.SaveDeviceSetting(dir_.path(), 1, "On", "1").ok());
  WriteBytes(SettingsPath(), mixed);
  ASSERT_TRUE(loader_.SaveDeviceSetting(dir_.path(), 1, "On", "1").ok());
  std::string saved = ReadBytes(SettingsPath());
  EXPECT_NE(saved.find("LastOfflineErr=" + utf8_error + "\r\n"), std::string::npos);
  EXPECT_EQ(Load()->devices[0]->config.last_offline_err, utf8_error);
}

TEST_F(SettingsIniTest, SaveChangesOnlyTheOneKeyInBothEncodings) {
  for (bool cp1251 : {false, true}) {
    SCOPED_TRACE(cp1251 ? "windows-1251" : "utf-8");
    auto enc = [&](const std::string &s) { return cp1251 ? Cp1251(s) : s; };
    WriteBytes(SettingsPath(), enc(kSettings));

    // Only this one value changes; comments, blank lines and the invalid x key stay byte for byte,
    // because kSettings is already in the form the writer produces.
    ASSERT_TRUE(loader_.SaveDeviceSetting(dir_.path(), 1, "PrinterName", "Новий принтер").ok());
    std::string expected = kSettings;
    expected.replace(expected.find("PrinterName=Принтер каси"),
                     std::string("PrinterName=Принтер каси").size(), "PrinterName=Новий принтер");
    EXPECT_EQ(ReadBytes(SettingsPath()), enc(expected));
    EXPECT_EQ(Load()->devices.size(), 2u);

    // A key the section lacks goes after its last key; other sections stay put.
    ASSERT_TRUE(loader_.SaveDeviceSetting(dir_.path(), 2, "EcoPrt", "1").ok());
    expected.replace(expected.find("Acsksettings=-3\r\n"),
                     std::string("Acsksettings=-3\r\n").size(), "Acsksettings=-3\r\nEcoPrt=1\r\n");
    EXPECT_EQ(ReadBytes(SettingsPath()), enc(expected));
    // EcoPrt=1 loads as eco_prt set to true.
    EXPECT_TRUE(Find(Load(), "3000000002")->config.eco_prt);
  }
  // No temporary or backup file is left next to settings.ini.
  EXPECT_EQ(testing::FileNames(dir_.path()), std::vector<std::string>{"settings.ini"});
  EXPECT_TRUE(sink_->Contains("Setting saved to INI"));
}

TEST_F(SettingsIniTest, SaveNormalisesLayout) {
  // The input has a UTF-8 BOM, LF endings, spaces around '=', repeated blank lines and an indented
  // key padded with spaces.
  WriteBytes(SettingsPath(),
             "\xEF\xBB\xBF; head\n\n[Global]\nWWW = "
             "x\n\n\n[Fns]\n1 = 5\n[F1]\n  On = 0  \n");
  ASSERT_TRUE(loader_.SaveDeviceSetting(dir_.path(), 1, "On", "1").ok());
  // The save drops the BOM and the blank line after the leading comment. It also trims around '=',
  // collapses runs of blank lines, puts exactly one blank line before each later section, and
  // writes CRLF endings.
  EXPECT_EQ(ReadBytes(SettingsPath()),
            "; "
            "head\r\n[Global]\r\nWWW=x\r\n\r\n[Fns]\r\n1=5\r\n\r\n[F1]\r\nOn=1\r\n");
}

TEST_F(SettingsIniTest, AsciiFileBecomesUtf8WhenACyrillicValueIsSaved) {
  WriteBytes(SettingsPath(), "[Fns]\r\n1=5\r\n\r\n[F1]\r\nPrinterName=EPSON\r\n");
  ASSERT_TRUE(loader_.SaveDeviceSetting(dir_.path(), 1, "PrinterName", "Каса").ok());
  // A pure-ASCII file is written as UTF-8 once it holds Cyrillic text, not as Windows-1251.
  EXPECT_EQ(ReadBytes(SettingsPath()), "[Fns]\r\n1=5\r\n\r\n[F1]\r\nPrinterName=Каса\r\n");
}

// Each case starts from the same Windows-1251 bytes and must fail without changing them or leaving
// a stray file in the folder.
TEST_F(SettingsIniTest, FailedSavesLeaveTheFileUntouched) {
  const std::string original = Cp1251(kSettings);
  struct Case {
    const char *name;
    int64_t index;
    std::string key, value;
    std::string message_prefix;
  } cases[] = {
      {"not in Windows-1251", 1, "PrinterName", "プリンタ",
       "failed to encode settings.ini to Windows-1251: "},
      {"missing section", 3, "On", "1", "section [F3] not found in settings.ini"},
      {"line break in value", 1, "PrinterName", "a\r\n[F9]", "failed to serialize settings.ini: "},
  };
  for (const auto &c : cases) {
    WriteBytes(SettingsPath(), original);
    Status st = loader_.SaveDeviceSetting(dir_.path(), c.index, c.key, c.value);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.message_prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(ReadBytes(SettingsPath()), original) << c.name;
    EXPECT_EQ(testing::FileNames(dir_.path()), std::vector<std::string>{"settings.ini"}) << c.name;
  }
  // A folder with no settings.ini fails at the read step.
  Status missing = loader_.SaveDeviceSetting(dir_.File("nowhere"), 1, "On", "1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("failed to read settings.ini: ", 0), 0u);
}

// Two threads each save 25 distinct keys into different sections of one file. Reading every key
// back shows that no save overwrote another thread's change.
TEST_F(SettingsIniTest, ConcurrentSavesAreNotLost) {
  WriteBytes(SettingsPath(), kSettings);
  constexpr int kPerThread = 25;
  auto worker = [&](int index, const char *prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(
          loader_
              .SaveDeviceSetting(dir_.path(), index, prefix + std::to_string(i), std::to_string(i))
              .ok());
    }
  };
  std::thread a(worker, 1, "KeyA"), b(worker, 2, "KeyB");
  a.join();
  b.join();
  // The result is read with IniDocument directly, so the check depends on the raw file content and
  // not on the loader.
  IniDocument doc = IniDocument::Parse(ReadBytes(SettingsPath()));
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_EQ(doc.Section("F1")->Get("KeyA" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(doc.Section("F2")->Get("KeyB" + std::to_string(i)), std::to_string(i));
  }
}

// dat.ini with a clock fixed at 2026-06-10 12:00:00 local time.
class OperatorKeysTest : public ::testing::Test {
 protected:
  // A fixed local time, passed to the loader as its clock, so days_left is the same on every run.
  static SysTime Now() { return *ParseLocalDateTime("2026-06-10 12:00:00"); }
  std::string DatPath(const std::string &fn = "3000000001") const {
    // Each register's dat.ini sits in Temp/<fiscal number>/ under the base folder.
    return dir_.File("Temp/" + fn + "/dat.ini");
  }

  TempDir dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  INILoader loader_{TestLogger(sink_), [] { return Now(); }};
};

TEST_F(OperatorKeysTest, DayBoundariesAndStatus) {
  // days_left counts whole days down from the fixed now, so 14 days and 6 hours gives 14. At 14 a
  // key is expiring and at 15 it is active. Day and month may have one digit. Sections whose key
  // has already ended, or whose EndKey is empty, in another format, or an impossible day, are
  // skipped.
  const std::string dat =
      "[1111111111]\n"
      "EndKey=10.6.2026 23:59:59\n"
      "StartKey=01.01.2026 00:00:00\n"
      "Serial=ABC\n"
      "Issuer=КНЕДП\n"
      "[2222222222]\n"
      "EndKey=24.06.2026 18:00:00\n"  // 14 days and 6 hours
      "[3333333333]\n"
      "EndKey=25.06.2026 18:00:00\n"  // 15 days and 6 hours
      "[4444444444]\n"
      "EndKey=9.6.2026 12:00:00\n"  // ended yesterday
      "[5555555555]\n"
      "EndKey=\n"
      "[6666666666]\n"
      "EndKey=2026-06-30\n"
      "[7777777777]\n"
      "EndKey=31.2.2026 0:0:0\n"
      "[8888888888]\n"
      "EndKey=10.6.2026 12:0:0\n";  // ends right now: 0 days left
  for (bool cp1251 : {false, true}) {
    WriteBytes(DatPath(), cp1251 ? Cp1251(dat) : dat);
    auto r = loader_.LoadOperatorKeys(dir_.path(), "3000000001");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    const OperatorKeyMap &keys = **r;
    // Only four of the eight sections survive the rules above.
    EXPECT_EQ(keys.size(), 4u);
    ASSERT_TRUE(keys.count("1111111111"));
    EXPECT_EQ(keys.at("1111111111").days_left, 0);
    EXPECT_EQ(keys.at("1111111111").status, "expiring");
    EXPECT_EQ(keys.at("1111111111").start_key, "01.01.2026 00:00:00");
    EXPECT_EQ(keys.at("1111111111").end_key, "10.6.2026 23:59:59");
    EXPECT_EQ(keys.at("1111111111").serial, "ABC");
    EXPECT_EQ(keys.at("1111111111").issuer, "КНЕДП");
    ASSERT_TRUE(keys.count("2222222222"));
    EXPECT_EQ(keys.at("2222222222").days_left, 14);
    EXPECT_EQ(keys.at("2222222222").status, "expiring");
    ASSERT_TRUE(keys.count("3333333333"));
    EXPECT_EQ(keys.at("3333333333").days_left, 15);
    EXPECT_EQ(keys.at("3333333333").status, "active");
    ASSERT_TRUE(keys.count("8888888888"));
    EXPECT_EQ(keys.at("8888888888").days_left, 0);
    EXPECT_FALSE(keys.count("4444444444"));
    EXPECT_FALSE(keys.count("5555555555"));
    EXPECT_FALSE(keys.count("6666666666"));
    EXPECT_FALSE(keys.count("7777777777"));
  }
  // The ISO-form and impossible-day entries log a parse failure; the empty EndKey logs a skip.
  EXPECT_TRUE(sink_->Contains("Failed to parse EndKey in dat.ini"));
  EXPECT_TRUE(sink_->Contains("Skipping dat.ini section with no EndKey"));
}

TEST_F(OperatorKeysTest, MissingEmptyAndUnsafe) {
  // A missing dat.ini is success with no value, unlike an empty file, which gives a present but
  // empty map.
  auto missing = loader_.LoadOperatorKeys(dir_.path(), "3000000001");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  WriteBytes(DatPath(), "");
  auto empty = loader_.LoadOperatorKeys(dir_.path(), "3000000001");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // A decoy dat.ini sits under Temp; each bad name must be refused as an invalid fiscal number
  // before any file is read.
  WriteBytes(dir_.File("Temp/dat.ini"), "[1]\nEndKey=1.1.2030 0:0:0\n");
  for (const char *bad : {"", "..", "../3000000001", "12a"}) {
    auto r = loader_.LoadOperatorKeys(dir_.path() + "/Temp/3000000001", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid fiscal number: ", 0), 0u);
  }

  std::filesystem::create_directories(DatPath("3000000009"));  // a folder named dat.ini
  auto unreadable = loader_.LoadOperatorKeys(dir_.path(), "3000000009");
  ASSERT_FALSE(unreadable.ok());
  // A folder in place of the file is a read error, not the missing-file result.
  EXPECT_EQ(unreadable.error().Message().rfind("failed to read dat.ini from ", 0), 0u);
}

}  // namespace
}  // namespace orvik::devices
