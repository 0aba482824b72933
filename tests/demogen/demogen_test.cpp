// The demo Tarvel folder: complete, deterministic and in the Tarvel forms.
#include "demogen/demogen.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/encoding.h"
#include "devices/settings_ini.h"
#include "logging/logger.h"

namespace orvik::demogen {
namespace {

namespace fs = std::filesystem;
using ::orvik::testing::TempDir;

// Reads the whole file as raw bytes, so the cp1251 output is compared without any text conversion.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Maps each file's path relative to root to its bytes. Comparing two snapshots therefore catches
// renamed, added or removed files as well as changed content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadFile(e.path());
  }
  return files;
}

// Runs one query read-only and returns the first column of every row as text, with NULL shown as
// "<null>". Failures are recorded with EXPECT, and the s check keeps a failed prepare from being
// stepped.
std::vector<std::string> Column(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Small counts keep generation quick, and the fixed seed makes the output repeatable.
Options Small(const std::string& out) {
  Options o;
  o.out_dir = out;
  o.registers = 3;
  o.days = 5;
  o.receipts_per_shift = 12;
  o.lines_per_receipt = 3;
  o.seed = 7;
  // now is taken once here and kept in the Options. Regenerating with the same object therefore
  // uses the same clock and can give identical bytes.
  o.now = std::chrono::system_clock::now();
  return o;
}

TEST(Demogen, SameOptionsGiveTheSameBytes) {
  TempDir dir;
  Options o = Small(dir.path() + "/t");
  ASSERT_TRUE(Generate(o).ok());
  auto first = Snapshot(o.out_dir);
  // An existing folder is kept unless replacing is asked for.
  auto again = Generate(o);
  // Generating into a folder that already exists is refused with kAlreadyExists unless force is
  // set.
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists));
  o.force = true;
  ASSERT_TRUE(Generate(o).ok());
  // force with the same seed and now reproduces every byte, while changing only the seed must
  // change something.
  EXPECT_EQ(Snapshot(o.out_dir), first);
  o.seed = 8;
  ASSERT_TRUE(Generate(o).ok());
  EXPECT_NE(Snapshot(o.out_dir), first);
  for (const char* f : {"settings.ini", "ServiceControl.ini", "Keys/ca/CAs.json"}) {
    EXPECT_TRUE(first.count(f)) << f;
  }
}

TEST(Demogen, FolderReadsAsATarvelFolder) {
  for (bool cp1251 : {false, true}) {
    SCOPED_TRACE(cp1251);
    TempDir dir;
    Options o = Small(dir.path() + "/t");
    o.cp1251 = cp1251;
    auto r = Generate(o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const std::string settings_bytes = ReadFile(o.out_dir + "/settings.ini");
    // In cp1251 mode the Cyrillic text in settings.ini is single-byte, so the file stops being
    // valid UTF-8.
    EXPECT_EQ(IsValidUtf8(settings_bytes), !cp1251);

    // The logger only shows errors, which keeps the loader quiet during the test.
    auto logger = std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kError,
                                                    false, nullptr);
    devices::INILoader ini(logger);
    auto settings = ini.LoadSettings(r->tarvel_path);
    ASSERT_TRUE(settings.ok()) << settings.error().Message();
    // One device per generated register is expected, matching registers = 3. Two of them are
    // switched on and every device path exists on disk.
    ASSERT_EQ((*settings)->devices.size(), 3u);
    int enabled = 0;
    for (const auto& d : (*settings)->devices) {
      enabled += d->config.on;
      EXPECT_TRUE(fs::exists(d->config.path));
      if (d->index == 2) {
        EXPECT_NE(d->config.last_offline_err.find("ДПС"), std::string::npos)
            << d->config.last_offline_err;
      }
      if (d->index == 1) {
        // The name is compared as UTF-8 even when the file was written in cp1251, so the loader
        // must convert it back.
        EXPECT_EQ(d->config.printer_name, "Чековий принтер XP-80");
      }
    }
    EXPECT_EQ(enabled, 2);

    const auto& reg = r->registers[0];
    // One key expiring within two weeks, one active, one expired (left out).
    auto keys = ini.LoadOperatorKeys(r->tarvel_path, reg.fiscal_number);
    ASSERT_TRUE(keys.ok() && keys->has_value());
    std::map<std::string, int> statuses;
    // Keys are counted by status. With the expired key left out, the two remaining keys must be
    // one expiring and one active.
    for (const auto& [inn, k] : **keys) ++statuses[k.status];
    EXPECT_EQ(statuses["expiring"], 1);
    EXPECT_EQ(statuses["active"], 1);
    EXPECT_EQ((*keys)->size(), 2u);

    // Dates as local date-time texts; the open shift carries the text NULL.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    // Every KSEF date must be a local date-time text of exactly this shape, so a missing zero or
    // an ISO "T" would fail.
    for (const auto& dt : Column(reg.db_path, "SELECT dt FROM KSEF")) {
      ASSERT_TRUE(std::regex_match(dt, stamp)) << dt;
    }
    // The open shift stores the literal text 'NULL' in DATEEND, not an SQL NULL. Exactly one such
    // shift in the first register must be the reported open_shift_id, and the third register has
    // none.
    auto open = Column(reg.db_path, "SELECT ID FROM SHIFTS WHERE DATEEND = 'NULL'");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0], std::to_string(reg.open_shift_id));
    EXPECT_EQ(
        Column(r->registers[2].db_path, "SELECT ID FROM SHIFTS WHERE DATEEND = 'NULL'").size(), 0u);
    // The offline register has a current offline session with documents waiting.
    EXPECT_EQ(
        Column(r->registers[1].db_path, "SELECT id FROM ksef WHERE offline = 3 AND doctype = 9")
            .size(),
        1u);
    EXPECT_FALSE(Column(r->registers[1].db_path, "SELECT id FROM ksef WHERE offline = 2").empty());
    // Every sale has lines; the documents count matches.
    EXPECT_EQ(Column(reg.db_path, "SELECT COUNT(*) FROM KSEF")[0], std::to_string(reg.documents));
    // checkid is compared through CAST because the KSEF column holds text while CHECKBODY holds an
    // integer. A result of "0" means every sale (doctype 0 or 1) has at least one line.
    EXPECT_EQ(Column(reg.db_path,
                     "SELECT COUNT(*) FROM KSEF k WHERE doctype IN (0, 1) AND NOT EXISTS "
                     "(SELECT 1 FROM CHECKBODY b WHERE b.CHECKID = CAST(k.checkid AS INTEGER))")[0],
              "0");
    for (const char* f : {"dat.ini", "log.txt", "log_old.txt", "000.xml"}) {
      EXPECT_TRUE(fs::exists(fs::path(r->tarvel_path) / "Temp" / reg.fiscal_number / f)) << f;
    }
    EXPECT_TRUE(fs::exists(fs::path(r->tarvel_path) / "Backup" / (reg.fiscal_number + ".ini")));
    const std::string xml =
        ReadFile(fs::path(r->tarvel_path) / "Temp" / reg.fiscal_number / "000.xml");
    // The XML declares the same encoding the generator used for this run.
    EXPECT_NE(xml.find(cp1251 ? "windows-1251" : "UTF-8"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvik::demogen
