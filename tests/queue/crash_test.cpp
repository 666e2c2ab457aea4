// A writer killed at any instant leaves every entry as one of the versions it
// wrote whole: a child process puts, replaces and removes entries in a loop
// and is killed with SIGKILL at random moments; after each kill the folder
// loads with no line, no leftover and every payload one that was written.
// (The model card of power_cut_test.cpp cuts at every operation instead;
// this one runs the real calls on the test machine's file system.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "queue/queue_store.h"
#include "tests/queue/queue_test_support.h"

namespace {

// Ids 1 to 3 are only ever replaced; id 4 comes and goes.
constexpr EntryId kKeptIds = 3;
constexpr EntryId kComingAndGoing = 4;

// Version `version` of entry `id`, its length varying so that a file cut at
// any byte would be told from a whole one.
std::string VersionPayload(EntryId id, std::uint64_t version) {
  std::string payload = "id " + std::to_string(id) + " version " + std::to_string(version) + " ";
  payload.append(static_cast<std::size_t>((version * 7919 + id * 104729) % 9000),
                 static_cast<char>('a' + version % 26));
  return payload;
}

// The version a payload claims, when it is that version byte for byte.
bool ParseVersion(const StoredEntry& entry, std::uint64_t* version) {
  unsigned long long id = 0;
  unsigned long long claimed = 0;
  if (std::sscanf(entry.payload.c_str(), "id %llu version %llu ", &id, &claimed) != 2) {
    return false;
  }
  *version = claimed;
  return id == entry.id && entry.payload == VersionPayload(id, claimed);
}

// Goes on from the newest version on disk, so versions only grow from one
// round to the next; tells the parent once its first write is done.
[[noreturn]] void WriteUntilKilled(const std::string& folder, int ready) {
  OpenedQueue opened = OpenQueueStore(folder.c_str(), 64);
  std::uint64_t version = 0;
  for (const StoredEntry& entry : opened.entries) {
    std::uint64_t seen = 0;
    if (ParseVersion(entry, &seen) && seen > version) version = seen;
  }
  bool told = false;
  for (;;) {
    ++version;
    const EntryId id = (version - 1) % (kKeptIds + 1) + 1;
    const StoreResult done = id == kComingAndGoing && version % 3 == 0
                                 ? opened.store.Remove(id)
                                 : opened.store.Put(id, VersionPayload(id, version));
    if (done.status != StoreStatus::kDone) _exit(2);
    if (!told) {
      told = write(ready, "w", 1) == 1;
      close(ready);
    }
  }
}

TEST(QueueStoreCrash, AKilledWriterLeavesOnlyWholeVersions) {
  TempFolder folder;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Long enough to land anywhere in a write or its fsyncs, short enough that
  // the rounds take a few seconds in all.
  std::uniform_int_distribution<int> delay_us(0, 4000);
  std::map<EntryId, std::uint64_t> newest_seen;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      WriteUntilKilled(folder.path(), pipe_fds[1]);
    }
    close(pipe_fds[1]);
    char byte = 0;
    const bool started = read(pipe_fds[0], &byte, 1) == 1;
    close(pipe_fds[0]);
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "the writer ended before its first write, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed, status " << status;

    testing::internal::CaptureStdout();
    OpenedQueue opened = OpenQueueStore(folder.path().c_str(), 64);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a file was set aside";
    EntryId previous_kept = 0;
    for (const StoredEntry& entry : opened.entries) {
      std::uint64_t version = 0;
      ASSERT_TRUE(ParseVersion(entry, &version)) << "entry " << entry.id << " is torn";
      EXPECT_GE(version, newest_seen[entry.id]) << "entry " << entry.id << " went back";
      newest_seen[entry.id] = version;
      // The kept entries were created in id order and keep it.
      if (entry.id <= kKeptIds) {
        EXPECT_GT(entry.id, previous_kept);
        previous_kept = entry.id;
      }
    }
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      const std::string name = file.path().filename().string();
      EntryName parsed;
      EXPECT_TRUE(ParseEntryFileName(name, &parsed) || name == kLockFileName) << file.path();
    }
  }
  EXPECT_GE(newest_seen.size(), kKeptIds) << "the kills came before the writes";
}

}  // namespace
