// Demo Tarvel data folder generator.
//
// Writes a complete, believable Tarvel data folder: settings.ini with the
// register list, one SQLite database per register (shops, shifts, receipts,
// returns, service and offline documents, reserved offline numbers, payment
// forms, operators, tax rates, receipt lines), each register's Temp folder
// (dat.ini with operator keys, log.txt, log_old.txt, 000.xml), the Backup
// files, ServiceControl.ini and Keys/ca/CAs.json.
//
// The output is a pure function of the options: the same options (including
// `now`) give byte-identical files. Register 1 is always online with an open
// shift; with three or more registers, register 2 is offline and the last one
// is disabled in settings.ini.
//
// Document types written to KSEF.doctype:
//   0 sale receipt, 1 return receipt, 3 cash deposit, 4 cash withdrawal,
//   5 shift opening, 6 Z report (shift closing), 9 start of an offline
//   session, 10 end of an offline session.
// KSEF.offline: 0 sent online, 1 made offline and sent afterwards,
//   2 made offline and waiting to be sent, 3 the document that started the
//   current offline session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace orvik::demogen {

struct Options {
  std::string out_dir;
  int registers = 3;
  int days = 30;                ///< days of history (one shift a day)
  int receipts_per_shift = 40;  ///< average receipts of a full shift
  int lines_per_receipt = 4;    ///< average lines of a receipt
  uint64_t seed = 1;
  bool cp1251 = false;  ///< text files in Windows-1251 instead of UTF-8
  /// Register 1 gets ~1,000,000 documents and ~5,000,000 receipt lines.
  bool large = false;
  /// Replace the databases and files of an existing folder.
  bool force = false;
  /// "Now" of the generated history; the current local time, truncated to
  /// the hour, when absent.
  std::optional<SysTime> now;
};

struct RegisterInfo {
  int index = 0;
  std::string fiscal_number;
  std::string db_path;
  std::string company;
  bool enabled = true;
  bool offline = false;
  int64_t documents = 0;
  int64_t lines = 0;
  int64_t open_shift_id = 0;  ///< 0 when no shift is open
  int64_t busiest_shift_id = 0;
  int64_t busiest_shift_documents = 0;
  std::string last_sale_fiscal_number;  ///< a sale receipt of the register
};

struct Summary {
  std::string tarvel_path;  ///< absolute
  std::vector<RegisterInfo> registers;
};

/// Writes the folder. Fails when `out_dir` already holds a settings.ini,
/// unless `force` is set.
Result<Summary> Generate(const Options& options);

}  // namespace orvik::demogen
