// The few operating-system services that core, logging, configuration and
// the program itself need and that Windows and POSIX spell differently. One
// implementation file per platform (os_posix.cpp, os_windows.cpp); the larger
// Windows-only services (service manager, COM, processes) live in platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace orvik::os {

/// Fills `out[0..n)` from the operating system's secure random source.
/// Aborts the program when that source fails: there is no safe fallback.
void SecureRandomFill(char* out, size_t n);

/// Local broken-down time of `t` and the offset of the local zone from UTC
/// at that instant, in seconds (east positive).
void LocalTime(std::time_t t, std::tm& out, long& offset_seconds);

/// Full path of the running executable (UTF-8); "" when it cannot be found.
std::string ExecutablePath();

/// Sets an environment variable of this process; 0 or an errno value.
int SetEnv(const std::string& name, const std::string& value);

int64_t ProcessId();

// Descriptor-level file output for the logger.
/// Opens `path` (UTF-8) for appending, creating it (0644 where modes exist);
/// the descriptor is not inherited by child processes. -1 with errno set on
/// failure.
int OpenForAppend(const std::string& path);
/// Writes all of `data`; false when the write failed.
bool WriteAll(int fd, std::string_view data);
void Close(int fd);
int StdoutFd();

/// Tunes the C allocator for a long-running server: blocks under 1 MiB come
/// from the heap and up to 4 MiB of freed memory stay with the process, so
/// that a reply of a few hundred kilobytes or an SQLite sort does not map and
/// fault in fresh pages on every request. Call once at process start; no
/// effect where the allocator has no such settings.
void TuneAllocatorForServer();

/// Sets the permission bits of a folder where the platform has them.
void SetFolderMode(const std::string& path, int mode);

#ifdef _WIN32
/// UTF-8 to UTF-16 and back, for the wide Windows API.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
/// The system's text for a Windows error code, in UTF-8, without the
/// trailing line break; "" when the system has none.
std::string SystemErrorText(unsigned long code);
#endif

}  // namespace orvik::os
