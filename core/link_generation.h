#pragma once
// A count of the phone-link changes the RTOS reported. A connection made
// before a change may be dead without a word (the camera's address or the
// phone's NAT changed under it), so the transfers compare the count they last
// saw with this one and make fresh connections when it moved.
#include <cstdint>

// Event 8's link state (0 none, 1 Bluetooth, 2 Wi-Fi): counts a change when
// it differs from the state the previous event 8 reported.
void NoteLinkState(int32_t state);

uint64_t LinkGeneration();
