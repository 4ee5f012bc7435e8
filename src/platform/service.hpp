#pragma once
// Tells the service manager how the process is doing (systemd's notification protocol). Outside
// systemd, where NOTIFY_SOCKET is unset, every call does nothing.
namespace platform::service {

// Reports that the server serves: call once the listening socket is bound. Any thread.
void NotifyReady();
// Reports that an orderly shutdown has begun. Any thread.
void NotifyStopping();

}  // namespace platform::service
