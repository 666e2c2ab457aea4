#pragma once
// The daemon's side of a service manager's notify protocol (systemd's
// Type=notify): state lines such as "READY=1", "WATCHDOG=1" or "STATUS=..."
// go as one datagram each to the socket the manager names in $NOTIFY_SOCKET.
// Started without that variable, every call does nothing.
#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. Call before any thread.
void ServiceNotifySetup();

// True when a manager listens (NOTIFY_SOCKET named a usable socket).
bool ServiceManagerListens();

// Sends `state` (one or more "NAME=value" lines) as one datagram; false when
// there is no manager to tell or the send failed.
bool ServiceNotify(const char* state);

// Sends "STATUS=<worker>: <text>" with control characters in the text
// shown as blanks, so the one-line status cannot be broken by a cloud answer.
void ServiceStatus(const char* worker, const char* text);

// How often the manager wants WATCHDOG=1, in milliseconds (half its timeout,
// as it recommends); 0 when it asked for none or asked another process.
int64_t ServiceWatchdogIntervalMs();
