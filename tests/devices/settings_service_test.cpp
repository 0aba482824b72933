/*
 * Tests SettingsService, which reads per-register files under a base folder: paged log text, the
 * last receipt XML, and a backup ini whose Z counter it can rewrite. The fixture puts an in-memory
 * Settings holding one device, kFn at index 1, into a Holder, so calls that need a configured
 * register find only that one. Tests write files under Temp/<fn>/ or as Backup/<fn>.ini in a
 * TempDir, in UTF-8 or Windows-1251. They then assert on parsed fields, on the bytes after a
 * write, and on captured log lines.
 */
#include "devices/settings_service.h"

#include <gtest/gtest.h>

#include "devices/ini.h"
#include "devices/test_util.h"

namespace orvik::devices {
namespace {

using testing::CaptureSink;
using testing::Cp1251;
using testing::FileNames;
using testing::ReadBytes;
using testing::TempDir;
using testing::TestLogger;
using testing::WriteBytes;

constexpr const char *kFn = "3000000001";

class SettingsServiceTest : public ::testing::Test {
 protected:
  SettingsServiceTest() {
    auto settings = std::make_shared<Settings>();
    auto device = std::make_shared<Device>();
    device->fiscal_number = kFn;
    device->index = 1;
    settings->devices.push_back(device);
    holder_ = std::make_shared<Holder>(settings);
    // The service is built in the constructor body, once holder_ exists, and logs into the same
    // capture sink the tests inspect.
    service_ = std::make_unique<SettingsService>(TestLogger(sink_), holder_, dir_.path());
  }
  std::string TempFile(const std::string &name) const {
    return dir_.File(std::string("Temp/") + kFn + "/" + name);
  }
  std::string BackupFile(const std::string &fn = kFn) const {
    return dir_.File("Backup/" + fn + ".ini");
  }
  LogChunk Chunk(const std::string &name, int64_t offset, int64_t limit) {
    auto r = service_->ReadLogChunk(kFn, name, offset, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : LogChunk{};
  }

  TempDir dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<Holder> holder_;
  std::unique_ptr<SettingsService> service_;
};

TEST_F(SettingsServiceTest, BadFiscalNumbersAreRefusedBeforeAnyPathIsBuilt) {
  struct Case {
    std::string fn;
    std::string message;
  } cases[] = {
      {"", "invalid fiscal number: fiscal number is empty"},
      {"12a", "invalid fiscal number: fiscal number contains invalid character: 'a'"},
      {"..", "invalid fiscal number: fiscal number contains invalid character: '.'"},
      {"../3000000001", "invalid fiscal number: fiscal number contains invalid character: '.'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fn);
    // Every entry point checks the fiscal number first and names the first bad character. Only a
    // well-formed number of an unconfigured register fails with device not found, and only in the
    // log and last-check reads.
    auto log = service_->ReadLogChunk(c.fn, "log.txt", 0, 10);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().Message(), c.message);
    auto last = service_->ReadLastCheck(c.fn);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().Message(), c.message);
    auto backup = service_->GetBackupInfo(c.fn);
    ASSERT_FALSE(backup.ok());
    EXPECT_EQ(backup.error().Message(), c.message);
    Status z = service_->UpdateBackupZ(c.fn, 1);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().Message(), c.message);
  }
  // A well-formed number of a register that is not configured.
  auto unknown = service_->ReadLogChunk("3000000009", "log.txt", 0, 10);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "device not found: 3000000009");
  auto unknown_last = service_->ReadLastCheck("3000000009");
  ASSERT_FALSE(unknown_last.ok());
  EXPECT_EQ(unknown_last.error().Message(), "device not found: 3000000009");
}

TEST_F(SettingsServiceTest, LogFileNamesCannotLeaveTheRegisterFolder) {
  WriteBytes(TempFile("log.txt"), "current");
  WriteBytes(TempFile("log_old.txt"), "previous");
  // This settings.ini sits one level above the register folder, so a name that escaped the folder
  // would serve it.
  WriteBytes(dir_.File("settings.ini"), "[Fns]\n1=secret\n");
  EXPECT_EQ(Chunk("log_old.txt", 0, 100).content, "previous");
  for (const char *name : {"log.txt", "", "../settings.ini", "../../settings.ini", "/etc/passwd",
                           "LOG_OLD.TXT", "log_old.txt/.."}) {
    // Any name other than exactly log_old.txt falls back to log.txt; traversal, absolute paths, a
    // case variant and the empty name all do.
    EXPECT_EQ(Chunk(name, 0, 100).content, "current") << name;
  }
}

TEST_F(SettingsServiceTest, LogPagingAndEdges) {
  // No log yet: an empty page, no error.
  LogChunk none = Chunk("log.txt", 0, 100);
  // A log that does not exist yet is an empty page with total 0, not an error.
  EXPECT_EQ(none.content, "");
  EXPECT_EQ(none.total_size, 0);
  EXPECT_FALSE(none.has_more);

  const std::string text = "0123456789";
  WriteBytes(TempFile("log.txt"), text);
  struct Case {
    int64_t offset, limit;
    std::string content;
    int64_t bytes_read;
    bool has_more;
  } cases[] = {
      {0, 4, "0123", 4, true},    {4, 4, "4567", 4, true}, {8, 4, "89", 2, false},
      {10, 4, "", 0, false},      {11, 4, "", 0, false},   {-5, 3, "012", 3, true},
      {0, 1000, text, 10, false}, {2, 0, "", 0, true},
  };
  // bytes_read counts the file bytes taken from offset, and has_more holds while offset plus
  // bytes_read is below the total. A negative offset starts at 0. An offset at or past the end
  // gives an empty page, and a zero limit reads nothing but still reports more.
  for (const auto &c : cases) {
    LogChunk chunk = Chunk("log.txt", c.offset, c.limit);
    EXPECT_EQ(chunk.content, c.content) << c.offset << "/" << c.limit;
    EXPECT_EQ(chunk.total_size, 10);
    EXPECT_EQ(chunk.bytes_read, c.bytes_read) << c.offset << "/" << c.limit;
    EXPECT_EQ(chunk.has_more, c.has_more) << c.offset << "/" << c.limit;
  }
}

TEST_F(SettingsServiceTest, Utf8PageEndingInsideALetterStopsBeforeIt) {
  const std::string text = "abc Жовтень";  // Ж is two bytes at offsets 4 and 5
  WriteBytes(TempFile("log.txt"), text);
  LogChunk first = Chunk("log.txt", 0, 5);
  // A five-byte page would split Ж, so it stops after four bytes; bytes_read tells the caller
  // where the next page starts.
  EXPECT_EQ(first.content, "abc ");
  EXPECT_EQ(first.bytes_read, 4);
  EXPECT_TRUE(first.has_more);
  LogChunk second = Chunk("log.txt", first.bytes_read, 100);
  EXPECT_EQ(second.content, "Жовтень");
  EXPECT_EQ(first.content + second.content, text);
}

// A Windows-1251 log comes back as UTF-8 text, while offsets and bytes_read stay in file bytes.
TEST_F(SettingsServiceTest, Cp1251LogIsDecodedAndCountsRawBytes) {
  const std::string raw = Cp1251("Зміна відкрита. Касир Петренко\r\n");
  WriteBytes(TempFile("log_old.txt"), raw);
  LogChunk all = Chunk("log_old.txt", 0, 1000);
  EXPECT_EQ(all.content, "Зміна відкрита. Касир Петренко\r\n");
  EXPECT_EQ(all.bytes_read, static_cast<int64_t>(raw.size()));
  LogChunk part = Chunk("log_old.txt", 0, 5);
  EXPECT_EQ(part.content, "Зміна");
  // The five Cyrillic letters are five file bytes here, though they take ten bytes as UTF-8.
  EXPECT_EQ(part.bytes_read, 5);
}

const std::string kLastCheck =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
    "<RQ V=\"1\">\r\n"
    "  <DAT FN=\"3000000001\" TN=\"ПН 123456789012\" DI=\"4521\" V=\"1\">\r\n"
    "    <C T=\"0\">\r\n"
    "      <P N=\"1\" C=\"101\" NM=\"Хліб житній\" SM=\"2850\" Q=\"1000\" "
    "PRC=\"2850\" TX=\"1\"/>\r\n"
    "      <P N=\"2\" C=\"102\" NM=\"   \" SM=\"0\" Q=\"0\" PRC=\"0\" "
    "TX=\"1\"/>\r\n"
    "      <P N=\"3\" C=\"103\" NM=\"Молоко 2,5%\" SM=\" 4190 \" Q=\"2000\" "
    "PRC=\"2095\" TX=\"1\"/>\r\n"
    "      <D N=\"4\" NI=\"3\" TX=\"1\" SM=\"190\"/>\r\n"
    "      <M N=\"5\" T=\"0\" NM=\"Готівка\" SM=\"7000\"/>\r\n"
    "      <M N=\"6\" T=\"2\" NM=\"Картка\" SM=\"abc\"/>\r\n"
    "      <E N=\"7\" NO=\"118\" SM=\"99999999999999999999\" "
    "TS=\"20240105093000\" CS=\"1\"/>\r\n"
    "    </C>\r\n"
    "    <TS>20240105092959</TS>\r\n"
    "  </DAT>\r\n"
    "  <MAC>A1B2C3</MAC>\r\n"
    "</RQ>\r\n";

TEST_F(SettingsServiceTest, LastCheckInWindows1251WithDeclaration) {
  // 000.xml in the register's Temp folder is the file ReadLastCheck reads.
  WriteBytes(TempFile("000.xml"), Cp1251(kLastCheck));
  auto r = service_->ReadLastCheck(kFn);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const LastCheck &c = *r;
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.fiscal_number, "3000000001");
  EXPECT_EQ(c.tax_number, "ПН 123456789012");
  EXPECT_EQ(c.doc_index, 4521);
  EXPECT_EQ(c.check_type, 0);
  // check_number and timestamp come from the E element's NO and TS, not from the TS element under
  // DAT.
  EXPECT_EQ(c.check_number, 118);
  // A value beyond the int64 range is clamped to the nearest limit.
  EXPECT_EQ(c.total_sum, INT64_MAX);  // beyond the range: the nearest limit
  EXPECT_EQ(c.timestamp, "2024-01-05 09:30:00");
  EXPECT_EQ(c.mac, "A1B2C3");
  ASSERT_EQ(c.items.size(), 2u);  // the blank-named line is skipped
  EXPECT_EQ(c.items[0].name, "Хліб житній");
  EXPECT_EQ(c.items[0].code, "101");
  EXPECT_EQ(c.items[0].quantity, 1000);
  EXPECT_EQ(c.items[1].line_number, 3);
  // The padded SM value " 4190 " is trimmed before it is parsed.
  EXPECT_EQ(c.items[1].sum, 4190);
  EXPECT_EQ(c.items[1].price, 2095);
  EXPECT_EQ(c.items[1].tax_group, "1");
  ASSERT_EQ(c.discounts.size(), 1u);
  EXPECT_EQ(c.discounts[0].parent_line_n, 3);
  EXPECT_EQ(c.discounts[0].sum, 190);
  ASSERT_EQ(c.payments.size(), 2u);
  EXPECT_EQ(c.payments[0].name, "Готівка");
  EXPECT_EQ(c.payments[1].type, "2");
  EXPECT_EQ(c.payments[1].sum, 0);  // not a number
  // raw_xml is returned as decoded text, with the encoding attribute removed from the declaration.
  EXPECT_EQ(c.raw_xml.rfind("<?xml version=\"1.0\"?>\r\n<RQ", 0), 0u);
  EXPECT_NE(c.raw_xml.find("Хліб житній"), std::string::npos);
}

TEST_F(SettingsServiceTest, LastCheckVariants) {
  struct Case {
    const char *name;
    std::string bytes;
    bool found;
    bool raw_only;
  } cases[] = {
      {"empty file", "", false, false},
      {"other root", "<?xml version=\"1.0\"?><DOC><DAT FN=\"1\"/></DOC>", true, true},
      {"truncated", kLastCheck.substr(0, 200), true, true},
      {"binary", std::string("\x00\x01\x02<RQ", 6), true, true},
      {"no T and no P",
       "<RQ><DAT FN=\"3000000001\" TN=\"1\" DI=\"7\"><C><M N=\"1\" "
       "SM=\"5\"/></C>"
       "<TS>20240105093000</TS></DAT><MAC>M</MAC></RQ>",
       true, false},
  };
  // Any non-empty file counts as found. When the content is not a readable RQ with a DAT, only
  // raw_xml is filled. A DAT without receipt lines still yields its header fields.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(TempFile("000.xml"), c.bytes);
    auto r = service_->ReadLastCheck(kFn);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->found, c.found);
    if (c.raw_only) {
      EXPECT_FALSE(r->raw_xml.empty());
      EXPECT_EQ(r->fiscal_number, "");
      EXPECT_TRUE(r->items.empty());
    }
  }
  // The last case: header fields without the receipt body.
  auto r = service_->ReadLastCheck(kFn);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->fiscal_number, "3000000001");
  EXPECT_EQ(r->doc_index, 7);
  EXPECT_EQ(r->timestamp, "2024-01-05 09:30:00");
  EXPECT_EQ(r->mac, "M");
  EXPECT_TRUE(r->payments.empty());
  // With no E element, check_number stays 0.
  EXPECT_EQ(r->check_number, 0);
  EXPECT_TRUE(sink_->Contains("Last check XML structure not recognized"));

  std::filesystem::remove(TempFile("000.xml"));
  // A missing 000.xml is success with found set to false.
  auto missing = service_->ReadLastCheck(kFn);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->found);
}

const std::string kBackup =
    "[Upload]\r\n"
    "Z          = 3\r\n"
    "LastOrder  = 05.01.2024 09:30:00\r\n"
    "StartAttempt = 05.01.2024 09:31:00\r\n"
    "DateError  = \r\n"
    "LastError  = Немає зв'язку з сервером\r\n"
    "\r\n"
    "[Server]\r\n"
    "Host = backup.example\r\n";

TEST_F(SettingsServiceTest, BackupInfoRules) {
  auto missing = service_->GetBackupInfo("3000000002");  // need not be a configured register
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->fiscal_number, "3000000002");
  // A missing backup file means backup is disabled, not an error.
  EXPECT_FALSE(missing->enabled);

  WriteBytes(BackupFile(), Cp1251(kBackup));
  auto info = service_->GetBackupInfo(kFn);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(info->z, 3);
  EXPECT_EQ(info->last_order, "05.01.2024 09:30:00");
  EXPECT_EQ(info->start_attempt, "05.01.2024 09:31:00");
  EXPECT_EQ(info->last_error, "Немає зв'язку з сервером");
  // has_error is set because LastError is non-empty; the cases below show that ok in any letter
  // case does not count as an error.
  EXPECT_TRUE(info->has_error);

  struct Case {
    const char *upload;
    int64_t z;
    bool has_error;
  } cases[] = {
      {"Z=0x10\nLastError=ok\n", 16, false},
      {"Z=010\nLastError=OK\n", 8, false},
      {"Z=abc\nLastError=Timeout\n", 0, true},
      {"LastError=\n", 0, false},
      {"", 0, false},
  };
  // Z accepts a 0x hex prefix and a leading-zero octal form (010 gives 8); text that is not a
  // number gives 0.
  for (const auto &c : cases) {
    WriteBytes(BackupFile(), std::string("[Upload]\n") + c.upload);
    auto r = service_->GetBackupInfo(kFn);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->z, c.z) << c.upload;
    EXPECT_EQ(r->has_error, c.has_error) << c.upload;
  }
  // A backup file without [Upload] still counts as enabled, with Z at 0.
  WriteBytes(BackupFile(), "[Other]\nZ=5\n");  // no [Upload]
  auto no_section = service_->GetBackupInfo(kFn);
  ASSERT_TRUE(no_section.ok());
  EXPECT_TRUE(no_section->enabled);
  EXPECT_EQ(no_section->z, 0);
}

TEST_F(SettingsServiceTest, UpdateBackupZKeepsEncodingAndKeys) {
  WriteBytes(BackupFile(), Cp1251(kBackup));
  ASSERT_TRUE(service_->UpdateBackupZ(kFn, 7).ok());
  // After the update, [Upload] keys are aligned to the longest key, StartAttempt; [Server] keeps
  // its own spacing, and the file stays in Windows-1251.
  EXPECT_EQ(ReadBytes(BackupFile()), Cp1251("[Upload]\r\n"
                                            "Z            = 7\r\n"
                                            "LastOrder    = 05.01.2024 09:30:00\r\n"
                                            "StartAttempt = 05.01.2024 09:31:00\r\n"
                                            "DateError    = \r\n"
                                            "LastError    = Немає зв'язку з сервером\r\n"
                                            "\r\n"
                                            "[Server]\r\n"
                                            "Host = backup.example\r\n"));
  auto info = service_->GetBackupInfo(kFn);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->z, 7);
  EXPECT_EQ(info->last_error, "Немає зв'язку з сервером");
  EXPECT_TRUE(sink_->Contains("Backup Z updated"));

  // A missing key or section is created.
  WriteBytes(BackupFile(), "[Server]\nHost=h\n");
  ASSERT_TRUE(service_->UpdateBackupZ(kFn, 0).ok());
  // The missing section is appended after a blank line, and LF endings become CRLF.
  EXPECT_EQ(ReadBytes(BackupFile()), "[Server]\r\nHost = h\r\n\r\n[Upload]\r\nZ = 0\r\n");
  // Only the backup ini remains in Backup, with no temporary file left beside it.
  EXPECT_EQ(FileNames(dir_.File("Backup")), std::vector<std::string>{std::string(kFn) + ".ini"});
}

TEST_F(SettingsServiceTest, UpdateBackupZFailures) {
  // A negative Z is refused before any file is read; the next call, with no file present, fails at
  // the read step.
  Status negative = service_->UpdateBackupZ(kFn, -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().Message(), "z must be >= 0");

  Status missing = service_->UpdateBackupZ(kFn, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("failed to read backup ini: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(BackupFile()));  // never created

  // A Windows-1251 file whose text cannot be written back unchanged.
  const std::string original =
      Cp1251("[Upload]\nZ=1\nLastError=помилка\n") + std::string("Bad=a\0b\n", 8);
  WriteBytes(BackupFile(), original);
  // The zero byte inside Bad's value makes serialization fail, and the file must keep its original
  // bytes afterwards.
  Status bad = service_->UpdateBackupZ(kFn, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to serialize backup ini: ", 0), 0u);
  EXPECT_EQ(ReadBytes(BackupFile()), original);
}

}  // namespace
}  // namespace orvik::devices
