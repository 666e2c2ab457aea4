/*
 * Records each link report in atomics before waking the upload worker, which then finds them
 * updated.
 */
#include "core/phone_link.h"

#include "base/never_destroyed.h"
#include "core/shared_state.h"

PhoneLink& gPhoneLink = NeverDestroyed<PhoneLink>();

void PhoneLink::Report(int32_t state) {
  if (state == 0) losses_.fetch_add(1);
  if (state_.exchange(state) != state) changes_.fetch_add(1);
  SharedState::Wake(SLOT_UPLOAD).Notify();
}
