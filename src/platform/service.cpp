#include "platform/service.hpp"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace platform::service {
namespace {

// A failed notification is logged and otherwise ignored: the service manager then treats the start as
// timed out, which is the right outcome for a socket we cannot write.
void notify(const char* state) {
  const int rc = sd_notify(0, state);
  if (rc < 0) logger::Error("Failed to notify the service manager (%s): %s", state, std::strerror(-rc));
}

}  // namespace

void NotifyReady() { notify("READY=1"); }
void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace platform::service
