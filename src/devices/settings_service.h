// Read-mostly views into the files the Tarvel product keeps for each
// register — the log (log.txt, log_old.txt), the last fiscal document
// (000.xml) and the backup-upload state (Backup/<fn>.ini) — and the one edit
// of the backup file's attempt counter Z.
//
// Every operation checks the fiscal number before a path is built from it,
// so a request can never reach outside the Tarvel folder tree.
//
// Thread safety: the service holds no mutable state and takes no lock; its
// operations run on the requesting client's message-handling task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "devices/registry.h"

namespace orvik::logging {
class Logger;
}

namespace orvik::devices {

/// One page of a register log.
struct LogChunk {
  std::string content;     ///< UTF-8 text of the page
  int64_t total_size = 0;  ///< file size in bytes
  int64_t bytes_read = 0;  ///< raw file bytes this page covers
  bool has_more = false;
};

struct LastCheckItem {
  int64_t line_number = 0;  ///< N
  std::string code;         ///< C
  std::string name;         ///< NM
  int64_t sum = 0;          ///< SM, kopiykas
  int64_t quantity = 0;     ///< Q, thousandths
  int64_t price = 0;        ///< PRC, kopiykas
  std::string tax_group;    ///< TX
};

struct LastCheckDiscount {
  int64_t line_number = 0;    ///< N
  int64_t parent_line_n = 0;  ///< NI: the P line it applies to
  int64_t sum = 0;            ///< SM
  std::string tax_group;      ///< TX
};

struct LastCheckPayment {
  int64_t line_number = 0;  ///< N
  std::string type;         ///< T
  std::string name;         ///< NM
  int64_t sum = 0;          ///< SM
};

/// The last fiscal document of a register (000.xml).
struct LastCheck {
  bool found = false;
  std::string fiscal_number;  ///< DAT FN
  std::string tax_number;     ///< DAT TN
  int64_t doc_index = 0;      ///< DAT DI
  int64_t check_type = 0;     ///< C T: 0 sale, 1 return, 3 cash in, 4 cash out
  int64_t check_number = 0;   ///< E NO
  std::string timestamp;      ///< YYYY-MM-DD hh:mm:ss
  int64_t total_sum = 0;      ///< E SM
  std::vector<LastCheckItem> items;
  std::vector<LastCheckDiscount> discounts;
  std::vector<LastCheckPayment> payments;
  std::string mac;      ///< MAC
  std::string raw_xml;  ///< decoded document without its encoding declaration
};

/// The backup-upload state of a register.
struct BackupInfo {
  std::string fiscal_number;
  bool enabled = false;  ///< the backup file exists and parsed
  int64_t z = 0;         ///< [Upload] Z: upload attempts after a Z report
  std::string last_order;
  std::string start_attempt;
  std::string date_error;
  std::string last_error;
  bool has_error = false;  ///< last_error is neither empty nor "OK" (any case)
};

class SettingsService {
 public:
  SettingsService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<Holder> holder,
                  std::string tarvel_path);

  /// One page of Temp/<fn>/<file_name>; file_name is "log.txt" or
  /// "log_old.txt", anything else reads "log.txt". A missing file is an
  /// empty page. At most `limit` bytes are read (none when it is 0 or less).
  Result<LogChunk> ReadLogChunk(const std::string &fiscal_number, const std::string &file_name,
                                int64_t offset, int64_t limit) const;
  /// Temp/<fn>/000.xml; a missing or empty file gives found = false, a
  /// document of unknown shape only its raw text.
  Result<LastCheck> ReadLastCheck(const std::string &fiscal_number) const;
  /// Backup/<fn>.ini; a missing file gives enabled = false. The register need
  /// not be configured.
  Result<BackupInfo> GetBackupInfo(const std::string &fiscal_number) const;
  /// Sets [Upload] Z of Backup/<fn>.ini, keeping the file's encoding and every
  /// other key; never creates the file.
  Status UpdateBackupZ(const std::string &fiscal_number, int64_t z) const;

 private:
  Status CheckRegister(const std::string &fiscal_number) const;

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<Holder> holder_;
  std::string tarvel_path_;
};

/// Trimmed decimal integer; anything else gives 0, values beyond the 64-bit
/// range the nearest limit.
int64_t AtoiClamped(std::string_view text);

}  // namespace orvik::devices
