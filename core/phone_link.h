#pragma once
// The phone link as the RTOS reports it (event 8), in one object: the state
// of the last report, how often it changed and how often it was lost. Every
// reader asks this object; none keeps a copy of its own.
//
// A connection made before a change may be dead without a word (the
// camera's address or the phone's NAT changed under it), so the transfers
// compare the change count they last saw with this one and make fresh
// connections when it moved. An attempt during which the loss count moved
// was cut by the link, even if the link is back by its end.
#include <atomic>
#include <cstdint>

// Where the counts stood at one moment, to ask later what happened since.
struct LinkMark {
  uint64_t changes = 0;
  uint32_t losses = 0;
};

class PhoneLink {
 public:
  // Before the first report. The first report counts as a change, which
  // costs nothing, since no connection was made before the link was known.
  static constexpr int32_t kNotReported = -1;

  // Event 8's state (0 none, 1 Bluetooth, 2 Wi-Fi): a change when it differs
  // from the previous report's, a loss for every 0. Wakes the upload worker:
  // queued clips wait while the link is 0 and go at once when it comes back.
  void Report(int32_t state);

  int32_t State() const { return state_.load(); }
  uint64_t Changes() const { return changes_.load(); }
  LinkMark Mark() const { return LinkMark{changes_.load(), losses_.load()}; }
  // A 0 reported since `mark`: every 0 counts a loss, so this also holds
  // when the link came back before the question was asked.
  bool LostSince(const LinkMark& mark) const { return losses_.load() != mark.losses; }

  // Back to no report, as a fresh daemon; the counts only ever grow, so a
  // mark taken before stays comparable.
  void Reset() { state_.store(kNotReported); }

 private:
  std::atomic<int32_t> state_{kNotReported};
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint32_t> losses_{0};
};

// The one phone link of the process, built before main and never destroyed.
extern PhoneLink& gPhoneLink;
