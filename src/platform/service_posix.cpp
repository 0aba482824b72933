// Portable service wrapper: there is no service manager to talk to, so the
// program always runs in the foreground (interactive) until SIGINT or SIGTERM,
// and every control action fails with a clear "not supported" cause.
#include <signal.h>

#include <fmt/format.h>

#include "platform/service.h"

namespace orvik::platform {
namespace {

class PosixServiceWrapper final : public ServiceWrapper {
 public:
  PosixServiceWrapper(ServiceProgram& program, ServiceDefinition def)
      : program_(program), def_(std::move(def)) {}

  bool Interactive() const override { return true; }

  orvik::Status Run() override {
    // Block the stop signals in this thread (and the threads it starts) so
    // they are only ever received by sigwait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer closing a socket must not kill the process.
    signal(SIGPIPE, SIG_IGN);

    if (auto st = program_.Start(); !st.ok()) return st;
    int sig = 0;
    sigwait(&set, &sig);
    return program_.Stop();
  }

  orvik::Status Control(const std::string& action) override {
    static const char* kKnown[] = {"install", "uninstall", "start", "stop", "restart"};
    for (const char* k : kKnown) {
      if (action == k) {
        return ControlError(action, def_.display_name,
                            Error::New("service control is not supported on this platform",
                                       ErrorKind::kUnsupported));
      }
    }
    return ControlError(action, def_.display_name,
                        Error::New(fmt::format("Unknown action {}", action)));
  }

  Result<ServiceState> QueryStatus() override {
    return Error::New("the service is not installed", ErrorKind::kNotFound);
  }

 private:
  ServiceProgram& program_;
  ServiceDefinition def_;
};

}  // namespace

Result<std::unique_ptr<ServiceWrapper>> NewServiceWrapper(ServiceProgram& program,
                                                          ServiceDefinition definition) {
  return std::unique_ptr<ServiceWrapper>(new PosixServiceWrapper(program, std::move(definition)));
}

}  // namespace orvik::platform
