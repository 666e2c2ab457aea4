/*
 * Runs the queue store against real temporary folders and, where both should behave alike, against
 * a store in memory. Opening a folder yields a store plus the entries loaded from it, and trouble
 * is reported on stdout, so many tests capture that output and compare it whole. The tests for
 * damaged and leftover files let the first store go out of scope, alter the folder behind its back
 * and open it again. A refused folder still gives a working store, only in memory.
 */
#include "queue/queue_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "queue/entry_file.h"
#include "tests/queue/queue_test_support.h"

namespace {

using Listed = std::vector<std::pair<EntryId, std::string>>;

// Keeps the order of the entries, so comparing two listings checks order as well as content.
Listed Listing(const std::vector<StoredEntry>& entries) {
  Listed listed;
  for (const StoredEntry& entry : entries) listed.emplace_back(entry.id, entry.payload);
  return listed;
}

// What OpenQueueStore printed, and what it opened.
struct Opened {
  OpenedQueue queue;
  std::string lines;
};

// Stdout is captured only around the open, so the lines hold nothing printed by earlier or later
// calls.
Opened OpenCapturing(const char* folder) {
  testing::internal::CaptureStdout();
  OpenedQueue queue = OpenQueueStore(folder);
  return {std::move(queue), testing::internal::GetCapturedStdout()};
}

// lstat looks at the path itself and not at a link's target; the mask drops the file type bits and
// leaves the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A dangling link counts as existing too, because lstat does not follow it.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The same calls on a folder (reopened where the test reloads) and in memory
// (loaded again): a replaced entry keeps its place, a removed one is gone,
// and a new one after a reload comes after every older one.
TEST(QueueStore, KeepsCreationOrderThroughReplaceRemoveAndReload) {
  for (const bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "folder" : "memory");
    TempFolder folder;
    QueueStore store = on_disk ? OpenQueueStore(folder.path().c_str()).store : QueueStore();
    ASSERT_EQ(store.in_memory(), !on_disk);
    // On disk, a second store is opened while the first is still alive. Both must list the same
    // entries before the new one takes over, so the calls that follow run on a store that knows
    // only what the folder held.
    const auto reload = [&]() {
      const std::vector<StoredEntry> loaded = store.Load();
      if (!on_disk) return loaded;
      OpenedQueue reopened = OpenQueueStore(folder.path().c_str());
      EXPECT_EQ(Listing(reopened.entries), Listing(loaded)) << "reopened";
      store = std::move(reopened.store);
      return reopened.entries;
    };
    // Ids out of numeric order: the order is the order of creation.
    for (EntryId id : {30, 10, 20}) {
      ASSERT_EQ(store.Put(id, "first " + std::to_string(id)).status, StoreStatus::kDone);
    }
    // Length 7 takes in the trailing NUL, which has to survive storage. Entry 30 was created first
    // and must stay first after being replaced.
    ASSERT_EQ(store.Put(30, std::string("second\0", 7)).status, StoreStatus::kDone);
    ASSERT_EQ(store.Remove(10).status, StoreStatus::kDone);
    EXPECT_EQ(store.Remove(10).status, StoreStatus::kDone) << "removing twice";
    EXPECT_EQ(Listing(reload()), (Listed{{30, std::string("second\0", 7)}, {20, "first 20"}}));
    // The smallest id so far, yet it must be listed last: sorting by id would put 5 before 20 and
    // 30. This also needs the reopened store to continue the old sequence rather than start over.
    ASSERT_EQ(store.Put(5, "after the reload").status, StoreStatus::kDone);
    ASSERT_EQ(store.Put(20, "replaced after the reload").status, StoreStatus::kDone);
    EXPECT_EQ(Listing(reload()), (Listed{{30, std::string("second\0", 7)},
                                         {20, "replaced after the reload"},
                                         {5, "after the reload"}}));
  }
}

TEST(QueueStore, RefusesAPayloadOverTheLimitAndKeepsTheOldOne) {
  for (const bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "folder" : "memory");
    TempFolder folder;
    QueueStore store = on_disk ? OpenQueueStore(folder.path().c_str()).store : QueueStore();
    const std::string largest(kMaxEntryPayload, 'x');
    ASSERT_EQ(store.Put(1, largest).status, StoreStatus::kDone);
    // One byte too many is refused both for an entry that exists and for a new id; the listing
    // below shows that neither call left a trace.
    EXPECT_EQ(store.Put(1, largest + "x").status, StoreStatus::kTooLarge);
    EXPECT_EQ(store.Put(2, largest + "x").status, StoreStatus::kTooLarge);
    const std::vector<StoredEntry> loaded = store.Load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, 1u);
    // A plain truth check, so that a failure does not print two payloads of 65536 bytes.
    EXPECT_TRUE(loaded[0].payload == largest) << "not the largest payload as it was put";
  }
}

TEST(QueueStore, AFailedWriteKeepsTheOldVersionAndSaysWhy) {
  TempFolder folder;
  QueueStore store = OpenQueueStore(folder.path().c_str()).store;
  ASSERT_EQ(store.Put(1, "old").status, StoreStatus::kDone);
  // A folder where the temporary file must go: the write cannot start.
  ASSERT_EQ(mkdir((folder / (".tmp-" + EntryFileName(1))).c_str(), 0700), 0);
  // EEXIST is what an exclusive create reports for a name already taken; opening a folder for
  // writing would give EISDIR instead.
  const StoreResult failed = store.Put(1, "new");
  EXPECT_EQ(failed.status, StoreStatus::kFailed);
  EXPECT_EQ(failed.error, EEXIST);
  EXPECT_EQ(Listing(store.Load()), (Listed{{1, "old"}}));
}

TEST(QueueStore, CreatesItsFolderAndFilesForTheOwnerAlone) {
  TempFolder parent;
  const std::string path = parent / "state";
  // With no umask to narrow them, the modes are the ones the store asks for.
  const mode_t saved = umask(0);
  OpenedQueue queue = OpenQueueStore(path.c_str());
  const bool put = queue.store.Put(1, "entry").status == StoreStatus::kDone;
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // return from the test early and leave it at 0 for later tests.
  umask(saved);
  ASSERT_FALSE(queue.store.in_memory());
  ASSERT_TRUE(put);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ModeOf(path + "/" + EntryFileName(1)), 0600u);
}

// Each case makes the file of entry 2 into what a failing card or a cut
// could leave; entries 1 and 3 stay whole.
struct BadFileCase {
  const char* name;
  std::function<void(const std::string& path)> spoil;
  const char* why;
};

TEST(QueueStore, SetsAsideEveryFileThatIsNotWholeAndLoadsTheRest) {
  // The reason shows which check fires first. At 70 bytes the header is still complete but part of
  // the 100-byte payload is gone, so the length is blamed and not the header.
  const BadFileCase cases[] = {
      {"truncated", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 70), 0); },
       "shorter than its length"},
      {"flipped byte",
       [](const std::string& p) {
         std::string bytes = ReadWhole(p);
         // The last payload byte goes from 'c' to 'C'. The size still agrees with the header, so
         // only the checksum can tell.
         bytes.back() ^= 0x20;
         WriteWhole(p, bytes);
       },
       "checksum mismatch"},
      {"wrong magic",
       [](const std::string& p) { WriteWhole(p, "MRQUEUE1" + ReadWhole(p).substr(8)); },
       "unknown header"},
      {"oversized length",
       [](const std::string& p) {
         std::string bytes = ReadWhole(p);
         // Offset 43 is where the length digits start. The value is also far past the end of the
         // file, but the limit must be named, so it is checked before the size.
         bytes.replace(43, 8, "7fffffff");
         WriteWhole(p, bytes);
       },
       "length over the entry limit of 65536"},
      {"empty", [](const std::string& p) { WriteWhole(p, ""); }, "shorter than its header"},
      {"a folder in its place",
       [](const std::string& p) {
         ASSERT_TRUE(unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0);
       },
       "not a regular file"},
      {"a link in its place",
       [](const std::string& p) {
         // The target is a regular file, so the entry is refused only if the link itself is
         // examined and not what it points to.
         ASSERT_TRUE(unlink(p.c_str()) == 0 && symlink("/etc/passwd", p.c_str()) == 0);
       },
       "not a regular file"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    {
      // The inner scope ends the store before the file is spoiled, so the next open has to read
      // everything from disk.
      QueueStore store = OpenQueueStore(folder.path().c_str()).store;
      for (EntryId id : {1, 2, 3}) {
        // Each id has its own fill letter: 1 is 'b', 2 is 'c' and 3 is 'd', so a mix-up between
        // entries would show in the listing.
        ASSERT_EQ(store.Put(id, std::string(100, static_cast<char>('a' + id))).status,
                  StoreStatus::kDone);
      }
    }
    const std::string name = EntryFileName(2);
    c.spoil(folder / name);
    const Opened opened = OpenCapturing(folder.path().c_str());
    // Comparing the whole output also proves that the two good entries cause no line of their own.
    EXPECT_EQ(opened.lines,
              "Queue entry " + name + " set aside as " + name + ".corrupt: " + c.why + "\n");
    EXPECT_EQ(Listing(opened.queue.entries),
              (Listed{{1, std::string(100, 'b')}, {3, std::string(100, 'd')}}));
    EXPECT_FALSE(Exists(folder / name));
    EXPECT_TRUE(Exists(folder / (name + ".corrupt")));
    // Set aside once: the next start neither loads it nor names it again.
    const Opened again = OpenCapturing(folder.path().c_str());
    // The .corrupt suffix keeps the file from being read as an entry name, which is why the second
    // open is silent.
    EXPECT_EQ(again.lines, "");
    EXPECT_EQ(again.queue.entries.size(), 2u);
  }
}

TEST(QueueStore, RemovesLeftoverTemporaryFilesAndLeavesOtherFilesAlone) {
  TempFolder folder;
  {
    QueueStore store = OpenQueueStore(folder.path().c_str()).store;
    ASSERT_EQ(store.Put(1, "whole").status, StoreStatus::kDone);
  }
  // What a cut leaves: the next version of entry 1 half written, and a new
  // entry that never got its name.
  const std::string leftovers[] = {".tmp-" + EntryFileName(1), ".tmp-" + EntryFileName(2),
                                   ".tmp-probe"};
  for (const std::string& name : leftovers) WriteWhole(folder / name, "mrqueue1 half");
  WriteWhole(folder / "README", "an integrator's note");
  const Opened opened = OpenCapturing(folder.path().c_str());
  // Leftovers are an expected result of a power cut and go without a message, unlike damaged
  // entries.
  EXPECT_EQ(opened.lines, "");
  EXPECT_EQ(Listing(opened.queue.entries), (Listed{{1, "whole"}}));
  for (const std::string& name : leftovers) EXPECT_FALSE(Exists(folder / name)) << name;
  EXPECT_TRUE(Exists(folder / "README"));
}

// Each case prepares `path` and names the end of the line it must get.
struct RefusedFolderCase {
  const char* name;
  // Null means that nothing is created and the path lies below a folder that does not exist.
  std::function<void(const std::string& path, const TempFolder& parent)> prepare;
  std::string why;  // with "<path>" for the folder's path
};

std::string WithPath(std::string text, const std::string& path) {
  const std::size_t at = text.find("<path>");
  // The placeholder is 6 characters long; text without it passes through unchanged.
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

TEST(QueueStore, AFolderOthersCouldChangeLeavesTheQueueInMemory) {
  const RefusedFolderCase cases[] = {
      {"a link to a good folder",
       [](const std::string& p, const TempFolder& parent) {
         ASSERT_EQ(mkdir((parent / "real").c_str(), 0700), 0);
         ASSERT_EQ(symlink((parent / "real").c_str(), p.c_str()), 0);
       },
       "<path> is a symbolic link"},
      {"writable by everyone",
       [](const std::string& p, const TempFolder&) {
         // The mode is set by chmod because mkdir applies the umask: with 022, asking for 0777
         // would give only 0755, and the case would test nothing.
         ASSERT_TRUE(mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0);
       },
       "<path> is writable by other users"},
      {"writable by its group",
       [](const std::string& p, const TempFolder&) {
         ASSERT_TRUE(mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0770) == 0);
       },
       "<path> is writable by other users"},
      {"a file", [](const std::string& p, const TempFolder&) { WriteWhole(p, ""); },
       "<path> is not a folder"},
      {"below a missing folder", nullptr, "cannot create <path> (No such file or directory)"},
  };
  for (const RefusedFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder parent;
    std::string path = parent / "state";
    if (c.prepare) {
      c.prepare(path, parent);
    } else {
      // The parent is absent as well, so this expects the store to create just the last folder of
      // a path and to report ENOENT otherwise.
      path = parent / "missing/state";
    }
    Opened opened = OpenCapturing(path.c_str());
    EXPECT_EQ(opened.lines, "Queue lives in memory: " + WithPath(c.why, path) + "\n");
    ASSERT_TRUE(opened.queue.store.in_memory());
    // The same calls work; nothing is written where the refused path leads.
    ASSERT_EQ(opened.queue.store.Put(1, "kept in memory").status, StoreStatus::kDone);
    EXPECT_EQ(Listing(opened.queue.store.Load()), (Listed{{1, "kept in memory"}}));
    EXPECT_FALSE(Exists(path + "/" + EntryFileName(1)));
    // Matters for the link case, where a write through the link would land in the real folder.
    EXPECT_FALSE(Exists(parent / ("real/" + EntryFileName(1))));
  }
}

TEST(QueueStore, AFolderOfAnotherUserLeavesTheQueueInMemory) {
  TempFolder parent;
  const std::string path = parent / "state";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // A group of -1 leaves the group as it is. Without the right to change owners the call fails and
  // the test is skipped, since the situation cannot be set up.
  if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a folder away needs root";
  }
  const Opened opened = OpenCapturing(path.c_str());
  EXPECT_EQ(opened.lines, "Queue lives in memory: " + path + " belongs to another user\n");
  EXPECT_TRUE(opened.queue.store.in_memory());
}

TEST(QueueStore, NoFolderSetLeavesTheQueueInMemory) {
  // The cast gives both list elements the same type, which the loop needs to deduce it. Null and
  // empty must both count as not set.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    const Opened opened = OpenCapturing(unset);
    EXPECT_EQ(opened.lines, "Queue lives in memory: no state folder is set (QX_ENV_STATE_DIR)\n");
    EXPECT_TRUE(opened.queue.store.in_memory());
  }
}

}  // namespace
