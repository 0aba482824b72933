// Replacing a file so that readers (and the Tarvel product) only ever see the
// complete old or the complete new content, also across a crash.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik::devices {

/// Writes `bytes` to an exclusively created temporary file
/// ".settings-<random digits>.tmp" in the target's folder, flushes it to the
/// disk, closes it, sets `mode` (on Windows 0644 means not read-only) and
/// renames it over `target`. On any failure after the creation the temporary
/// file is closed and deleted and the target is left unchanged.
Status AtomicWriteFile(const std::string &target, std::string_view bytes, int mode);

/// Prefix and suffix of the temporary files AtomicWriteFile leaves behind
/// only when the process dies mid-write.
inline constexpr std::string_view kAtomicTempPrefix = ".settings-";
inline constexpr std::string_view kAtomicTempSuffix = ".tmp";

}  // namespace orvik::devices
