#pragma once
// A request answered 401 goes out once more after one new login: the token
// may have run out while the camera was away, and the RTOS sends no login of
// its own until it happens to. Never more than one login per request, and
// never for the login itself, whose 401 is the account's refusal.
#include "core/records.h"

constexpr int32_t kHttpUnauthorized = 401;

// `send(header_line)` sends the request with that bearer header line and
// returns its result. `log_in(refused, &header)` gets the header line to
// send again with into `header`: a new login's, or, when the token is no
// longer the `refused` one (the other worker logged in meanwhile), the
// current one without a login. False when there is none to try (the login
// did not succeed), and then the first answer stands: the same token would
// only be refused again.
template <typename Send, typename LogIn>
RequestResult SendWithRelogin(const char* header_line, Send send, LogIn log_in) {
  RequestResult first = send(header_line);
  if (first.http_code != kHttpUnauthorized) return first;
  AuthHeader fresh;
  if (!log_in(header_line, &fresh)) return first;
  return send(fresh.c_str());
}
