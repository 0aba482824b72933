/*
 * Implements the os.h services on Windows through the wide-character API: UTF-8 names and paths go
 * in through Widen, and system strings come back through Narrow. Random bytes come from
 * BCryptGenRandom and the UTC offset is derived with _mkgmtime. File output uses CRT descriptors
 * opened in binary mode and not inherited by children. Allocator tuning and folder modes do
 * nothing here.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/os.h"

namespace orvik::os {
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures the UTF-16 length and the second converts into a string of
  // exactly that size; Narrow works the same way in the other direction.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which is released with LocalFree
  // whether or not any text came back.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string out = (n > 0 && buf != nullptr) ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a line break, usually CR LF, which is stripped here along with trailing
  // spaces.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

void SecureRandomFill(char* out, size_t n) {
  while (n > 0) {
    // BCryptGenRandom takes a ULONG length, so requests larger than that type can hold are served
    // in chunks.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out), chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fputs("fatal: OS random source failed\n", stderr);
      std::abort();
    }
    out += chunk;
    n -= chunk;
  }
}

void LocalTime(std::time_t t, std::tm& out, long& offset_seconds) {
  localtime_s(&out, &t);
  // The local wall-clock fields read as UTC, minus the instant itself.
  std::tm copy = out;
  // Example: at 10:00 local time when UTC reads 08:00, _mkgmtime reads 10:00 as UTC and returns t
  // plus 7200, so the offset is 7200. It gets a copy because it may normalise the struct it is
  // given.
  offset_seconds = static_cast<long>(_mkgmtime(&copy) - t);
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // GetModuleFileNameW returns the full buffer size when it truncates, so only n below the size
    // means the whole path fit; otherwise the buffer doubles from 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

int SetEnv(const std::string& name, const std::string& value) {
  return _wputenv_s(Widen(name).c_str(), Widen(value).c_str());
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

int OpenForAppend(const std::string& path) {
  return _wopen(Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // _write takes an unsigned count and returns an int, so each call writes at most 1 GiB.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = _write(fd, data.data(), chunk);
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Close(int fd) { _close(fd); }

int StdoutFd() { return _fileno(stdout); }

void TuneAllocatorForServer() {}  // the Windows heap needs no such hint

void SetFolderMode(const std::string&, int) {}  // folders carry ACLs, not mode bits

}  // namespace orvik::os
