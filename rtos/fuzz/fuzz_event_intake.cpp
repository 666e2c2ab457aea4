// Fuzz target: one RTOS event into cbEvent, on the daemon's own shared state.
//
// Input: a selector byte, then the payload. The selector's low five bits pick
// the event id: 0 to 23 directly (the table, plus 0 and 23 just outside it),
// 24 to 31 take the next four bytes as any 32-bit id. Bit 5 hands the payload
// over NUL-terminated, as the host library does; otherwise it is passed bare,
// ending exactly at the input's end, so a read past the given length is an
// AddressSanitizer report. Bit 6 passes no payload at all when it is empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/phone_link.h"
#include "core/shared_state.h"
#include "rtos/event_intake.h"
#include "tests/support/record_compare.h"

namespace {

struct Event {
  uint32_t id = 0;
  const unsigned char* payload = nullptr;
  std::size_t length = 0;
  bool terminated = false;
  bool null_when_empty = false;
};

Event ReadEvent(const uint8_t* data, std::size_t size) {
  Event event;
  if (size == 0) return event;
  const uint8_t selector = data[0];
  std::size_t used = 1;
  event.id = selector & 0x1f;
  if (event.id >= 24) {
    event.id = 0;
    for (int i = 0; i < 4 && used < size; ++i) event.id = (event.id << 8) | data[used++];
  }
  event.terminated = (selector & 0x20) != 0;
  event.null_when_empty = (selector & 0x40) != 0;
  event.payload = data + used;
  event.length = size - used;
  return event;
}

// Everything an event may write, as it stood before the event.
struct Snapshot {
  NodeRecord trip_node;
  EventRecord event_node;
  Account account;
  LinkMark link;
};

Snapshot TakeSnapshot() {
  return Snapshot{gState.SnapshotTripNode(), gState.SnapshotEventNode(), gState.SnapshotAccount(),
                  gPhoneLink.Mark()};
}

bool RecordsUnchanged(const Snapshot& before) {
  const Snapshot now = TakeSnapshot();
  return SameBytes(before.trip_node, now.trip_node) &&
         SameRecord(before.event_node, now.event_node) &&
         SameAccount(before.account, now.account) && before.link.changes == now.link.changes &&
         before.link.losses == now.link.losses;
}

bool IsAnnounced(uint32_t id) { return (id >= 1 && id <= 7) || id == 9 || id == 10; }

// Events whose payload lands somewhere; every other event leaves the records.
bool StoresPayload(uint32_t id) {
  return id == 6 || id == 8 || id == 10 || id == 11 || id == 12 || id == 22;
}

void Check(bool holds, const char* what, uint32_t id) {
  if (holds) return;
  std::fprintf(stderr, "event 0x%08x: %s\n", id, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The callback logs every event; the fuzzer's own report goes to stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Event event = ReadEvent(data, size);
  gState.Reset();  // a freshly started daemon, so that a finding replays alone
  const Snapshot before = TakeSnapshot();

  std::vector<char> copy;
  const char* payload = reinterpret_cast<const char*>(event.payload);
  if (event.terminated) {
    copy.assign(event.payload, event.payload + event.length);
    copy.push_back('\0');
    payload = copy.data();
  }
  if (event.length == 0 && event.null_when_empty) payload = nullptr;
  cbEvent(event.id, payload, static_cast<int32_t>(event.length), 0);

  const uint32_t message = gState.TakeCommand(SLOT_MESSAGE);
  const uint32_t upload = gState.TakeCommand(SLOT_UPLOAD);
  const bool known = event.id >= 1 && event.id <= 22;
  const bool refused = IsAnnounced(event.id) && event.length == 0;
  Check(message == 0 || upload == 0, "wrote both command slots", event.id);
  if (!known || refused) {
    Check(message == 0 && upload == 0, "wrote a command it must not", event.id);
  }
  if (!known || refused || !StoresPayload(event.id)) {
    Check(RecordsUnchanged(before), "changed the shared records", event.id);
  }
  const int32_t state = gPhoneLink.State();
  Check(state == PhoneLink::kNotReported || (state >= 0 && state <= 2),
        "left a connection state outside 0..2", event.id);
  return 0;
}
