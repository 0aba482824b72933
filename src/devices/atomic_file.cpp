/*
 * Implements AtomicWriteFile as a write to a temporary file followed by a rename, using raw file
 * descriptors. Thin per-platform wrappers (POSIX open/write/fsync/chmod, Windows
 * _wopen/_write/_commit/_wchmod) let the main routine be shared. The temporary name is made of
 * random digits and the file is created exclusively. Data is written in a loop, synced, closed,
 * given its mode and then renamed over the target; on POSIX the folder is synced afterwards.
 */
#include "devices/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/random.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvik::devices {
namespace {

namespace fs = std::filesystem;

Error SysError(std::string_view context, int err) {
  return Error::New(std::string(context) + ": " + std::strerror(err));
}

std::string RandomDigits() {
  std::string digits;
  // Ten decimal digits, each drawn with SecureRandomBelow(10).
  for (int i = 0; i < 10; ++i) digits += static_cast<char>('0' + SecureRandomBelow(10));
  return digits;
}

#ifdef _WIN32
int OpenExclusive(const fs::path &p) {
  return _wopen(p.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int WriteSome(int fd, const char *data, size_t n) {
  // _write takes an unsigned count, so each call is capped at 1 << 30 bytes; the loop in
  // AtomicWriteFile writes the rest.
  return _write(fd, data, static_cast<unsigned>(std::min<size_t>(n, 1 << 30)));
}
int SyncFile(int fd) { return _commit(fd); }
int CloseFile(int fd) { return _close(fd); }
int SetMode(const fs::path &p, int mode) {
  // Only the owner-write bit means anything here: without it the file is
  // read-only.
  return _wchmod(p.c_str(), (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}
#else
int OpenExclusive(const fs::path &p) {
  // Created with mode 0600, so only the owner can read the file until SetMode applies the
  // requested mode.
  return ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
}
ssize_t WriteSome(int fd, const char *data, size_t n) { return ::write(fd, data, n); }
int SyncFile(int fd) { return ::fsync(fd); }
int CloseFile(int fd) { return ::close(fd); }
int SetMode(const fs::path &p, int mode) { return ::chmod(p.c_str(), static_cast<mode_t>(mode)); }

// Makes the rename itself durable; a failure here does not undo the write.
void SyncFolder(const fs::path &folder) {
  // A target given without a folder has an empty parent path, so the current directory is synced
  // instead.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

Status AtomicWriteFile(const std::string &target, std::string_view bytes, int mode) {
  const fs::path target_path(target);
  const fs::path folder = target_path.parent_path();

  fs::path temp;
  int fd = -1;
  int open_errno = 0;
  // An existing file is never reused: on a clash of the random part, draw
  // again.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp =
        folder / (std::string(kAtomicTempPrefix) + RandomDigits() + std::string(kAtomicTempSuffix));
    fd = OpenExclusive(temp);
    // errno is saved right after the open, before later calls can overwrite it.
    open_errno = errno;
    if (fd < 0 && open_errno != EEXIST) break;
  }
  if (fd < 0) {
    // temp holds the last name tried, which is the one the error refers to.
    return Error::Wrap("failed to create temp file", SysError(temp.string(), open_errno));
  }

  // close_first is false once the descriptor has already been closed, so a failed close is never
  // followed by a second one.
  auto fail = [&](std::string_view context, int err, bool close_first) -> Status {
    if (close_first) CloseFile(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Error::Wrap(context, SysError(temp.string(), err));
  };

  size_t written = 0;
  while (written < bytes.size()) {
    auto n = WriteSome(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A write interrupted by a signal is retried. Partial writes advance `written` and loop for
      // the remainder.
      if (errno == EINTR) continue;
      return fail("failed to write temp file", errno, true);
    }
    written += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the target can never name a file whose contents are
  // not yet on disk.
  if (SyncFile(fd) != 0) return fail("failed to sync temp file", errno, true);
  if (CloseFile(fd) != 0) return fail("failed to close temp file", errno, false);
  // The mode is set on the temporary file, so the target takes its final mode at the same moment
  // it takes its new content.
  if (SetMode(temp, mode) != 0) return fail("failed to set temp file permissions", errno, false);

  std::error_code ec;
  // std::filesystem::rename replaces an existing target.
  fs::rename(temp, target_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Error::Wrap("failed to rename temp file to " + target, Error::New(ec.message()));
  }
#ifndef _WIN32
  SyncFolder(folder);
#endif
  return OkStatus();
}

}  // namespace orvik::devices
