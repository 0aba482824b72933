/*
 * Implements the os.h services on POSIX with direct system calls. Random bytes come from
 * getrandom, the offset from UTC from the tm_gmtoff field that localtime_r fills, and the
 * executable path from the /proc/self/exe link. File output stays at the descriptor level,
 * retrying after EINTR and after short writes.
 */
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/os.h"

namespace orvik::os {

void SecureRandomFill(char* out, size_t n) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop retries
  // until all n bytes are filled and aborts on any other error.
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: OS random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

void LocalTime(std::time_t t, std::tm& out, long& offset_seconds) {
  localtime_r(&t, &out);
  offset_seconds = out.tm_gmtoff;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the returned length sets the string size.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int SetEnv(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

bool WriteAll(int fd, std::string_view data) {
  // write may take only part of the buffer; the written prefix is dropped and the rest is written
  // again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Close(int fd) { ::close(fd); }

int StdoutFd() { return STDOUT_FILENO; }

void TuneAllocatorForServer() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void SetFolderMode(const std::string& path, int mode) {
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace orvik::os
