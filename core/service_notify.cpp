#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_descriptor.h"

namespace {

sockaddr_un gManagerAddress = {};
socklen_t gManagerAddressLength = 0;  // 0: no manager listens
int64_t gWatchdogIntervalMs = 0;

// A name starting with '@' is in the abstract namespace, where the first
// byte of the address is NUL and the length, not a terminator, ends it: such
// a name may fill all of sun_path, a path needs room for its NUL.
bool SetManagerAddress(const char* name) {
  gManagerAddressLength = 0;
  gManagerAddress = {};
  std::size_t length = strnlen(name, sizeof gManagerAddress.sun_path + 1);
  const bool abstract = name[0] == '@';
  if (name[0] != '/' && !abstract) return false;
  if (length < 2 || length > sizeof gManagerAddress.sun_path - (abstract ? 0 : 1)) return false;
  gManagerAddress.sun_family = AF_UNIX;
  std::memcpy(gManagerAddress.sun_path, name, length);
  if (abstract) gManagerAddress.sun_path[0] = '\0';
  gManagerAddressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
  return true;
}

// WATCHDOG_PID, when set, names the process the manager watches; a child
// that inherited the variables must not ping on its parent's behalf.
int64_t WatchdogIntervalFromEnvironment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return 0;
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && std::strtol(pid, nullptr, 10) != static_cast<long>(getpid())) return 0;
  long long microseconds = std::strtoll(usec, nullptr, 10);
  if (microseconds <= 0) return 0;
  int64_t interval = microseconds / 2000;
  return interval > 0 ? interval : 1;
}

}  // namespace

void ServiceNotifySetup() {
  gWatchdogIntervalMs = 0;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || !SetManagerAddress(name)) return;
  gWatchdogIntervalMs = WatchdogIntervalFromEnvironment();
}

bool ServiceManagerListens() { return gManagerAddressLength != 0; }

bool ServiceNotify(const char* state) {
  if (gManagerAddressLength == 0) return false;
  // Closed however the send ends. The workers call this after each cloud
  // outcome: a manager that stops reading fills its queue, and a blocking
  // send would then hang the worker. A state that does not fit is dropped;
  // the next one says the same or more.
  FileDescriptor socket_owner(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_owner.get() < 0) return false;
  ssize_t sent = sendto(socket_owner.get(), state, std::strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&gManagerAddress), gManagerAddressLength);
  return sent >= 0;
}

void ServiceStatus(const char* worker, const char* text) {
  if (gManagerAddressLength == 0) return;
  char line[640];
  int length = std::snprintf(line, sizeof line, "STATUS=%s: %s", worker, text);
  if (length < 0) return;
  for (char* c = line; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20) *c = ' ';
  }
  (void)ServiceNotify(line);
}

int64_t ServiceWatchdogIntervalMs() { return gWatchdogIntervalMs; }
