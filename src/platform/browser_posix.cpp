#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/browser.h"

extern char** environ;

namespace orvik::platform {

Status OpenBrowser(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    return Error::New(fmt::format("exec: \"{}\": {}", program, std::strerror(rc)));
  }
  // Reap the opener in the background so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return OkStatus();
}

}  // namespace orvik::platform
