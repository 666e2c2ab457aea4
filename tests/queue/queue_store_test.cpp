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

constexpr std::size_t kBound = 64;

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

Opened OpenCapturing(const char* folder, std::size_t bound = kBound) {
  testing::internal::CaptureStdout();
  OpenedQueue queue = OpenQueueStore(folder, bound);
  return {std::move(queue), testing::internal::GetCapturedStdout()};
}

// lstat looks at the path itself and not at a link's target; the mask drops the file type bits and
// leaves the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The same calls on a folder (reopened where the test reloads) and in memory
// (loaded again): a replaced entry keeps its place, a removed one is gone,
// and a new one after a reload comes after every older one.
TEST(QueueStore, KeepsCreationOrderThroughReplaceRemoveAndReload) {
  for (const bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "folder" : "memory");
    TempFolder folder;
    QueueStore store = on_disk ? OpenQueueStore(folder.path().c_str(), kBound).store : QueueStore();
    ASSERT_EQ(store.in_memory(), !on_disk);
    const auto reload = [&]() {
      const std::vector<StoredEntry> loaded = store.Load(kBound);
      if (!on_disk) return loaded;
      store = QueueStore();  // a restart: the old store's lock goes first
      OpenedQueue reopened = OpenQueueStore(folder.path().c_str(), kBound);
      EXPECT_EQ(Listing(reopened.entries), Listing(loaded)) << "reopened";
      store = std::move(reopened.store);
      return reopened.entries;
    };
    // Ids out of numeric order: the order is the order of creation.
    for (EntryId id : {30, 10, 20}) {
      ASSERT_EQ(store.Put(id, "first " + std::to_string(id)).status, StoreStatus::kDone);
    }
    ASSERT_EQ(store.Put(30, std::string("second\0", 7)).status, StoreStatus::kDone);
    ASSERT_EQ(store.Remove(10).status, StoreStatus::kDone);
    EXPECT_EQ(store.Remove(10).status, StoreStatus::kDone) << "removing twice";
    EXPECT_EQ(Listing(reload()), (Listed{{30, std::string("second\0", 7)}, {20, "first 20"}}));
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
    QueueStore store = on_disk ? OpenQueueStore(folder.path().c_str(), kBound).store : QueueStore();
    const std::string largest(kMaxEntryPayload, 'x');
    ASSERT_EQ(store.Put(1, largest).status, StoreStatus::kDone);
    EXPECT_EQ(store.Put(1, largest + "x").status, StoreStatus::kTooLarge);
    EXPECT_EQ(store.Put(2, largest + "x").status, StoreStatus::kTooLarge);
    const std::vector<StoredEntry> loaded = store.Load(kBound);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, 1u);
    EXPECT_TRUE(loaded[0].payload == largest) << "not the largest payload as it was put";
  }
}

TEST(QueueStore, AFailedWriteKeepsTheOldVersionAndSaysWhy) {
  TempFolder folder;
  QueueStore store = OpenQueueStore(folder.path().c_str(), kBound).store;
  ASSERT_EQ(store.Put(1, "old").status, StoreStatus::kDone);
  // A folder where the temporary file must go: the write cannot start.
  ASSERT_EQ(mkdir((folder / (".tmp-" + EntryFileName({1, 1}))).c_str(), 0700), 0);
  const StoreResult failed = store.Put(1, "new");
  EXPECT_EQ(failed.status, StoreStatus::kFailed);
  EXPECT_EQ(failed.error, EEXIST);
  EXPECT_EQ(Listing(store.Load(kBound)), (Listed{{1, "old"}}));
}

TEST(QueueStore, CreatesItsFolderAndFilesForTheOwnerAlone) {
  TempFolder parent;
  const std::string path = parent / "state";
  // With no umask to narrow them, the modes are the ones the store asks for.
  const mode_t saved = umask(0);
  OpenedQueue queue = OpenQueueStore(path.c_str(), kBound);
  const bool put = queue.store.Put(1, "entry").status == StoreStatus::kDone;
  umask(saved);
  ASSERT_FALSE(queue.store.in_memory());
  ASSERT_TRUE(put);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ModeOf(path + "/" + EntryFileName({1, 1})), 0600u);
  EXPECT_EQ(ModeOf(path + "/" + kLockFileName), 0600u);
}

// Each case makes the file of entry 2 into what a failing card could leave
// or what no writer of the store makes; entries 1 and 3 stay whole. (A file
// cut short or flipped is the codec's to refuse: the store's files hold the
// payload alone.)
struct BadFileCase {
  const char* name;
  std::function<void(const std::string& path)> spoil;
  const char* why;
};

TEST(QueueStore, SetsAsideEveryFileThatCannotBeReadAndLoadsTheRest) {
  const BadFileCase cases[] = {
      {"larger than an entry can be",
       [](const std::string& p) { WriteWhole(p, std::string(kMaxEntryPayload + 1, 'x')); },
       "larger than the entry limit of 65536"},
      {"a folder in its place",
       [](const std::string& p) {
         ASSERT_TRUE(unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0);
       },
       "not a regular file"},
      {"a link in its place",
       [](const std::string& p) {
         ASSERT_TRUE(unlink(p.c_str()) == 0 && symlink("/etc/passwd", p.c_str()) == 0);
       },
       "not a regular file"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    {
      QueueStore store = OpenQueueStore(folder.path().c_str(), kBound).store;
      for (EntryId id : {1, 2, 3}) {
        ASSERT_EQ(store.Put(id, std::string(100, static_cast<char>('a' + id))).status,
                  StoreStatus::kDone);
      }
    }
    const std::string name = EntryFileName({2, 2});
    c.spoil(folder / name);
    Opened opened = OpenCapturing(folder.path().c_str());
    EXPECT_EQ(opened.lines,
              "Queue entry " + name + " set aside as " + name + ".corrupt: " + c.why + "\n");
    EXPECT_EQ(Listing(opened.queue.entries),
              (Listed{{1, std::string(100, 'b')}, {3, std::string(100, 'd')}}));
    EXPECT_FALSE(Exists(folder / name));
    EXPECT_TRUE(Exists(folder / (name + ".corrupt")));
    // Set aside once: the next start neither loads it nor names it again.
    opened.queue.store = QueueStore();  // its lock goes with it
    const Opened again = OpenCapturing(folder.path().c_str());
    EXPECT_EQ(again.lines, "");
    EXPECT_EQ(again.queue.entries.size(), 2u);
  }
}

// What the caller could not read goes aside under a name that says why; a
// newer release's entries all stay, of the damaged ones the newest few.
TEST(QueueStore, SetAsideFilesAreKeptAndTheDamagedOnesCapped) {
  TempFolder folder;
  constexpr EntryId kEntries = kKeptDamagedFiles + 3;
  {
    QueueStore store = OpenQueueStore(folder.path().c_str(), kBound).store;
    for (EntryId id = 1; id <= 2 * kEntries; ++id) {
      ASSERT_EQ(store.Put(id, "entry " + std::to_string(id)).status, StoreStatus::kDone);
    }
  }
  Opened opened = OpenCapturing(folder.path().c_str());
  ASSERT_EQ(opened.queue.entries.size(), 2 * kEntries);
  testing::internal::CaptureStdout();
  for (EntryId id = 1; id <= kEntries; ++id) {
    opened.queue.store.SetAside(id, AsideKind::kDamaged, "refused attempts");
    opened.queue.store.SetAside(kEntries + id, AsideKind::kNewer, "version 2");
  }
  const std::string lines = testing::internal::GetCapturedStdout();
  const std::string first = EntryFileName({1, 1});
  EXPECT_NE(lines.find("Queue entry " + first + " set aside as " + first +
                       ".corrupt: refused attempts\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Queue entry set aside earlier removed: " + first +
                       ".corrupt (the newest 8 are kept)\n"),
            std::string::npos)
      << lines;
  for (EntryId id = 1; id <= kEntries; ++id) {
    EXPECT_EQ(Exists(folder / (EntryFileName({id, id}) + ".corrupt")), id > 3) << id;
    const EntryName newer{kEntries + id, kEntries + id};
    EXPECT_TRUE(Exists(folder / (EntryFileName(newer) + ".newer"))) << id;
    EXPECT_FALSE(Exists(folder / EntryFileName(newer))) << id;
  }
  EXPECT_TRUE(opened.queue.store.Load(kBound).empty());
}

// A start reads the oldest entries up to its bound, by their names alone,
// and sets the newer ones aside with one line; a later start finds the same.
TEST(QueueStore, AStartReadsNoMoreThanItsBound) {
  TempFolder folder;
  constexpr std::size_t kSmallBound = 3;
  {
    QueueStore store = OpenQueueStore(folder.path().c_str(), kBound).store;
    // Ids out of order: the place is the sequence, not the id.
    for (EntryId id : {9, 3, 7, 1, 5}) {
      ASSERT_EQ(store.Put(id, "entry " + std::to_string(id)).status, StoreStatus::kDone);
    }
  }
  // Unreadable, yet past the bound: never opened, so never set aside as damaged.
  ASSERT_EQ(chmod((folder / EntryFileName({5, 5})).c_str(), 0), 0);
  {
    const Opened opened = OpenCapturing(folder.path().c_str(), kSmallBound);
    EXPECT_EQ(opened.lines,
              "Queue folder holds 5 entries, over the bound of 3: the newest 2 set aside unread "
              "as entry-*.unread\n");
    EXPECT_EQ(Listing(opened.queue.entries),
              (Listed{{9, "entry 9"}, {3, "entry 3"}, {7, "entry 7"}}));
    EXPECT_TRUE(Exists(folder / (EntryFileName({4, 1}) + ".unread")));
    EXPECT_TRUE(Exists(folder / (EntryFileName({5, 5}) + ".unread")));
  }
  const Opened again = OpenCapturing(folder.path().c_str(), kSmallBound);
  EXPECT_EQ(again.lines, "");
  EXPECT_EQ(again.queue.entries.size(), 3u);
}

TEST(QueueStore, ASecondStoreOnTheFolderSaysWhoHoldsItAndKeepsItsQueueInMemory) {
  TempFolder folder;
  Opened first = OpenCapturing(folder.path().c_str());
  ASSERT_FALSE(first.queue.store.in_memory());
  const std::string pid = std::to_string(getpid()) + "\n";
  EXPECT_EQ(ReadWhole(folder / kLockFileName), pid);
  ASSERT_EQ(first.queue.store.Put(1, "the first one's").status, StoreStatus::kDone);
  Opened second = OpenCapturing(folder.path().c_str());
  EXPECT_EQ(second.lines, "Queue lives in memory: " + folder.path() +
                              " is used by another daemon (pid " + std::to_string(getpid()) +
                              ")\n");
  ASSERT_TRUE(second.queue.store.in_memory());
  EXPECT_TRUE(second.queue.entries.empty());
  ASSERT_EQ(second.queue.store.Put(1, "the second one's").status, StoreStatus::kDone);
  EXPECT_EQ(ReadWhole(folder / EntryFileName({1, 1})), "the first one's");
  EXPECT_EQ(ReadWhole(folder / kLockFileName), pid) << "the holder's pid stays";
  // Once the first is gone, a start takes the folder.
  first.queue.store = QueueStore();
  const Opened third = OpenCapturing(folder.path().c_str());
  EXPECT_EQ(third.lines, "");
  EXPECT_EQ(Listing(third.queue.entries), (Listed{{1, "the first one's"}}));
}

TEST(QueueStore, AFolderRemovedWhileRunningIsMadeAgainWithEveryEntry) {
  TempFolder parent;
  const std::string path = parent / "state";
  Opened opened = OpenCapturing(path.c_str());
  QueueStore& store = opened.queue.store;
  ASSERT_EQ(store.Put(1, "one").status, StoreStatus::kDone);
  ASSERT_EQ(store.Put(2, "two").status, StoreStatus::kDone);
  std::filesystem::remove_all(path);
  testing::internal::CaptureStdout();
  ASSERT_EQ(store.Put(3, "three").status, StoreStatus::kDone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Queue folder " + path + " was removed; made again, 2 entries to write again\n");
  ASSERT_EQ(store.Remove(2).status, StoreStatus::kDone);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ReadWhole(path + "/" + kLockFileName), std::to_string(getpid()) + "\n");
  store = QueueStore();
  EXPECT_EQ(Listing(OpenCapturing(path.c_str()).queue.entries), (Listed{{1, "one"}, {3, "three"}}));
}

TEST(QueueStore, AFolderMadeAgainGetsTheChecksOfAStart) {
  TempFolder parent;
  const std::string path = parent / "state";
  Opened opened = OpenCapturing(path.c_str());
  ASSERT_EQ(opened.queue.store.Put(1, "one").status, StoreStatus::kDone);
  std::filesystem::remove_all(path);
  ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  const StoreResult refused = opened.queue.store.Put(2, "two");
  EXPECT_EQ(refused.status, StoreStatus::kFailed);
  EXPECT_EQ(refused.error, EPERM);
  EXPECT_FALSE(Exists(path + "/" + EntryFileName({1, 1})));
  // Put right, the next write goes through, with the entries before it.
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  ASSERT_EQ(opened.queue.store.Put(2, "two").status, StoreStatus::kDone);
  EXPECT_TRUE(Exists(path + "/" + EntryFileName({1, 1})));
}

TEST(QueueStore, RemovesLeftoverTemporaryFilesAndLeavesOtherFilesAlone) {
  TempFolder folder;
  {
    QueueStore store = OpenQueueStore(folder.path().c_str(), kBound).store;
    ASSERT_EQ(store.Put(1, "whole").status, StoreStatus::kDone);
  }
  // What a cut leaves: the next version of entry 1 half written, and a new
  // entry that never got its name.
  const std::string leftovers[] = {".tmp-" + EntryFileName({1, 1}), ".tmp-" + EntryFileName({2, 2}),
                                   ".tmp-probe"};
  for (const std::string& name : leftovers) WriteWhole(folder / name, "mrqueue1 half");
  WriteWhole(folder / "README", "an integrator's note");
  const Opened opened = OpenCapturing(folder.path().c_str());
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
      path = parent / "missing/state";
    }
    Opened opened = OpenCapturing(path.c_str());
    EXPECT_EQ(opened.lines, "Queue lives in memory: " + WithPath(c.why, path) + "\n");
    ASSERT_TRUE(opened.queue.store.in_memory());
    // The same calls work; nothing is written where the refused path leads.
    ASSERT_EQ(opened.queue.store.Put(1, "kept in memory").status, StoreStatus::kDone);
    EXPECT_EQ(Listing(opened.queue.store.Load(kBound)), (Listed{{1, "kept in memory"}}));
    EXPECT_FALSE(Exists(path + "/" + EntryFileName({1, 1})));
    EXPECT_FALSE(Exists(parent / ("real/" + EntryFileName({1, 1}))));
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

// A relative path names another folder for every working directory the
// daemon may be started in; one that others may read but not write is the
// daemon's own still (its entry files are 0600).
TEST(QueueStore, ARelativePathIsRefusedAReadableFolderTaken) {
  const Opened relative = OpenCapturing("var/lib/mediarelay");
  EXPECT_EQ(relative.lines, "Queue lives in memory: var/lib/mediarelay is no absolute path\n");
  EXPECT_EQ(relative.queue.where, "in memory: var/lib/mediarelay is no absolute path");
  EXPECT_TRUE(relative.queue.store.in_memory());
  TempFolder parent;
  const std::string path = parent / "state";
  ASSERT_TRUE(mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0755) == 0);
  const Opened readable = OpenCapturing(path.c_str());
  EXPECT_EQ(readable.lines, "");
  EXPECT_EQ(readable.queue.where, "in " + path);
  EXPECT_FALSE(readable.queue.store.in_memory());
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
