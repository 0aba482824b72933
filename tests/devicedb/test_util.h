// Fixtures of the register database tests: temporary folders, a logger whose
// lines can be inspected, small hand-made register databases and a generated
// demo Tarvel folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demogen/demogen.h"
#include "devices/registry.h"
#include "logging/logger.h"
#include "messaging/client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvik::devicedb::testing {

using ::orvik::testing::CaptureSink;
using ::orvik::testing::TempDir;
using ::orvik::testing::TestLog;

inline void WriteText(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Creates (or opens) a SQLite file and runs `sql` on it.
inline void MakeDb(const std::string& path, const std::string& sql) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

/// The full schema of a register database, empty.
inline const char* kSchema = R"sql(
CREATE TABLE TAXOBJECTS (ID INTEGER PRIMARY KEY, ORGNAME TEXT, FN TEXT);
CREATE TABLE KSEF (id INTEGER, doctype INTEGER, localchecknumber INTEGER, checkidficscal TEXT,
  dt TEXT, sum REAL, offline INTEGER, mac TEXT, shiftid INTEGER, checkid TEXT);
CREATE TABLE fns (id INTEGER PRIMARY KEY, used INTEGER);
CREATE TABLE SHIFTS (ID INTEGER, DATEBEG TEXT, DATEEND TEXT, ONAME TEXT, OPERATORID TEXT,
  LASTLOCALCHECKNUMBER INTEGER);
CREATE TABLE PayForms (id INTEGER PRIMARY KEY, NAME TEXT, ISCASH INTEGER);
CREATE TABLE operators (id INTEGER PRIMARY KEY, OPERATORNAME TEXT, KEYPATH TEXT, INN TEXT);
CREATE TABLE TAXES (ID INTEGER PRIMARY KEY, NAME TEXT, EXCISE REAL, TAXPRC REAL);
CREATE TABLE CHECKBODY (ID INTEGER PRIMARY KEY, CHECKID INTEGER, CODE TEXT, GOODSNAME TEXT,
  UNITNAME TEXT, AMOUNT REAL, PRICE REAL, LETTER TEXT, UKTZED TEXT);
)sql";

/// A register of the registry.
inline devices::DevicePtr MakeDevice(const std::string& fn, const std::string& path, bool on = true,
                                     int64_t index = 1) {
  auto d = std::make_shared<devices::Device>();
  d->fiscal_number = fn;
  d->index = index;
  d->config.path = path;
  d->config.on = on;
  return d;
}

/// A generated demo folder shared by the tests of one binary (generated once).
inline const demogen::Summary& DemoFolder() {
  static demogen::Summary summary = [] {
    static TempDir dir;
    demogen::Options o;
    o.out_dir = dir.path() + "/tarvel";
    o.registers = 3;
    o.days = 10;
    o.receipts_per_shift = 20;
    o.lines_per_receipt = 3;
    o.seed = 42;
    auto r = demogen::Generate(o);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Message();
      return demogen::Summary{};
    }
    return *r;
  }();
  return summary;
}

/// Replies and broadcasts queued for `client`, parsed; waits up to `timeout`
/// for at least `n` of them.
inline std::vector<boost::json::object> Drain(
    messaging::Client& client, size_t n = 1,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::vector<boost::json::object> out;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> raw;
    client.TakeAll(raw);
    for (auto& r : raw) out.push_back(boost::json::parse(r).as_object());
    if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orvik::devicedb::testing
