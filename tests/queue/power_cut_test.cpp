// A power cut at every file operation of a queue's life: the store runs on
// a model card that keeps only what was made durable; for each operation in
// turn the power goes off there, the card reboots with what it kept (unsynced
// bytes dropped, or half written and the unsynced names kept), and a new
// store opens on it. Every clip whose queueing the store acknowledged is
// there unless it was ended, no ended clip comes back, each entry is one
// version that was put (never an older one than acknowledged), and no file
// is set aside.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "queue/previous_entry_file.h"
#include "queue/previous_upload_entry.h"
#include "queue/queue_store.h"
#include "queue/upload_entry_codec.h"
#include "tests/queue/model_file_system.h"
#include "tests/queue/queue_test_support.h"

namespace {

constexpr std::size_t kBound = 64;

// What the store acknowledged before the cut, and what it was doing then.
struct Ledger {
  std::map<EntryId, std::string> acknowledged;  // the last Put done, per entry
  // Every Put since the last one done: a failed write may have reached the card.
  std::map<EntryId, std::set<std::string>> putting;
  std::set<EntryId> ended;     // a Remove done
  std::set<EntryId> removing;  // a Remove not (yet) done
};

UploadEntry Clip(EntryId id, const char* name) {
  UploadEntry entry;
  entry.id = id;
  entry.node.video_name.Set(name);
  entry.node.video_size.Set("1048576");
  entry.queued_at_s = 1800000000;
  return entry;
}

class Life {
 public:
  Life(const FileSystem& fs, Ledger* ledger) : fs_(fs), ledger_(ledger) {}

  // False once the power is off (the store is then in memory or failing).
  bool Start() {
    store_.reset();  // the old process is gone, and its lock with it
    testing::internal::CaptureStdout();
    OpenedQueue opened = OpenQueueStore(ModelFileSystem::kFolder, kBound, fs_);
    lines_ = testing::internal::GetCapturedStdout();
    loaded_ = opened.entries;
    if (opened.store.in_memory()) return false;
    store_.emplace(std::move(opened.store));
    return true;
  }
  void Put(const UploadEntry& entry) {
    const std::string payload = EncodeUploadEntry(entry);
    ledger_->putting[entry.id].insert(payload);
    if (store_ && store_->Put(entry.id, payload).status == StoreStatus::kDone) {
      ledger_->acknowledged[entry.id] = payload;
      ledger_->putting.erase(entry.id);
    }
  }
  void Remove(EntryId id) {
    ledger_->removing.insert(id);
    if (store_ && store_->Remove(id).status == StoreStatus::kDone) {
      ledger_->acknowledged.erase(id);
      ledger_->ended.insert(id);
      ledger_->removing.erase(id);
    }
  }
  const std::vector<StoredEntry>& loaded() const { return loaded_; }
  const std::string& lines() const { return lines_; }

 private:
  const FileSystem& fs_;
  Ledger* ledger_;
  std::optional<QueueStore> store_;
  std::vector<StoredEntry> loaded_;
  std::string lines_;
};

// Queue A; B queued during A's attempt; A stored; the service told; B's
// attempt failed; a restart; B stored and told.
void LiveAQueue(Life* life) {
  UploadEntry a = Clip(1, "rvsub/a.mp4");
  UploadEntry b = Clip(2, "rvsub/b.mp4");
  life->Start();
  life->Put(a);
  a.attempts_started = 1;
  life->Put(a);
  life->Put(b);
  a.stored = true;
  a.node_created = true;
  life->Put(a);
  life->Remove(a.id);
  b.attempts_started = 1;
  life->Put(b);
  b.attempts_counted = b.attempts_ended = 1;
  b.pause_s = 30;
  life->Put(b);
  life->Start();
  b.attempts_started = 2;
  life->Put(b);
  b.stored = true;
  life->Put(b);
  life->Remove(b.id);
}

void CheckWhatARebootFinds(const Ledger& ledger, const std::vector<StoredEntry>& loaded,
                           const std::string& lines) {
  EXPECT_EQ(lines.find("set aside"), std::string::npos) << lines;
  std::set<EntryId> found;
  for (const StoredEntry& entry : loaded) {
    found.insert(entry.id);
    EXPECT_EQ(ledger.ended.count(entry.id), 0u) << "entry " << entry.id << " came back";
    UploadEntry decoded;
    std::string why;
    EXPECT_EQ(DecodeUploadEntry(entry.payload, &decoded, &why), EntryDecode::kWhole) << why;
    const auto acknowledged = ledger.acknowledged.find(entry.id);
    const auto putting = ledger.putting.find(entry.id);
    const bool as_acknowledged =
        acknowledged != ledger.acknowledged.end() && acknowledged->second == entry.payload;
    const bool as_being_put =
        putting != ledger.putting.end() && putting->second.count(entry.payload) == 1;
    EXPECT_TRUE(as_acknowledged || as_being_put)
        << "entry " << entry.id << " is no version it had at the cut: " << entry.payload;
  }
  for (const auto& [id, payload] : ledger.acknowledged) {
    EXPECT_TRUE(found.count(id) == 1 || ledger.removing.count(id) == 1)
        << "entry " << id << " was lost";
  }
}

// Calls `each` with every step of `steps` and both ways a cut leaves what
// was not synced; says how many cuts it tried.
template <typename Each>
long ForEveryCut(long steps, Each each) {
  long tried = 0;
  for (long step = 1; step <= steps; ++step) {
    for (const ModelFileSystem::Cut how :
         {ModelFileSystem::Cut::kDropped, ModelFileSystem::Cut::kTorn}) {
      SCOPED_TRACE("cut at step " + std::to_string(step) +
                   (how == ModelFileSystem::Cut::kDropped ? ", unsynced dropped"
                                                          : ", unsynced half written"));
      each(step, how);
      ++tried;
    }
  }
  return tried;
}

TEST(QueueStorePowerCut, EveryFileOperationOfAQueuesLifeIsASafePlaceToCut) {
  long steps = 0;
  {
    ModelFileSystem card;
    Ledger ledger;
    Life life(card.Table(), &ledger);
    LiveAQueue(&life);
    steps = card.steps();
    // Uncut, the life ends with nothing queued and each restart found B.
    EXPECT_TRUE(ledger.acknowledged.empty());
    EXPECT_EQ(ledger.ended, (std::set<EntryId>{1, 2}));
    ASSERT_TRUE(ledger.putting.empty() && ledger.removing.empty());
  }
  ASSERT_GT(steps, 20);
  const long tried = ForEveryCut(steps, [&](long step, ModelFileSystem::Cut how) {
    ModelFileSystem card;
    card.CutAt(step);
    Ledger ledger;
    {
      Life life(card.Table(), &ledger);
      LiveAQueue(&life);
      ASSERT_TRUE(card.cut());
    }
    card.Crash(how);
    Life rebooted(card.Table(), &ledger);
    ASSERT_TRUE(rebooted.Start()) << rebooted.lines();
    CheckWhatARebootFinds(ledger, rebooted.loaded(), rebooted.lines());
  });
  std::printf("power cuts tried: %ld (%ld file operations, each cut two ways)\n", tried, steps);
}

// A start that carries over the previous release's two files, cut at each of
// its file operations: after the reboot's start each clip is there once,
// as the carry-over writes it (never lost, never two entries from one file
// left in both forms), no file of the previous form is left, and nothing is
// set aside.
TEST(QueueStorePowerCut, EveryFileOperationOfACarryOverIsASafePlaceToCut) {
  const char* const previous[] = {"entry-0000000000000007", "entry-0000000000000009"};
  const auto start = [](ModelFileSystem* card, std::string* lines) {
    testing::internal::CaptureStdout();
    OpenedQueue opened =
        OpenQueueStore(ModelFileSystem::kFolder, kBound, card->Table(), CarryOverUploadEntry);
    *lines = testing::internal::GetCapturedStdout();
    return opened;
  };
  std::map<std::string, std::string> carried;  // video name -> payload, uncut
  long steps = 0;
  {
    ModelFileSystem card;
    for (const char* name : previous) card.Place(name, PreviousFixture(name));
    std::string lines;
    const OpenedQueue opened = start(&card, &lines);
    steps = card.steps();
    for (const StoredEntry& entry : opened.entries) {
      UploadEntry decoded;
      std::string why;
      ASSERT_EQ(DecodeUploadEntry(entry.payload, &decoded, &why), EntryDecode::kWhole) << why;
      carried[std::string(decoded.node.video_name.view())] = entry.payload;
    }
    ASSERT_EQ(carried.size(), 2u) << lines;
  }
  const long tried = ForEveryCut(steps, [&](long step, ModelFileSystem::Cut how) {
    ModelFileSystem card;
    for (const char* name : previous) card.Place(name, PreviousFixture(name));
    card.CutAt(step);
    std::string lines;
    start(&card, &lines);
    ASSERT_TRUE(card.cut());
    card.Crash(how);
    const OpenedQueue rebooted = start(&card, &lines);
    ASSERT_FALSE(rebooted.store.in_memory()) << lines;
    EXPECT_EQ(lines.find("set aside"), std::string::npos) << lines;
    std::map<std::string, std::string> found;
    std::set<EntryId> ids;
    for (const StoredEntry& entry : rebooted.entries) {
      UploadEntry decoded;
      std::string why;
      ASSERT_EQ(DecodeUploadEntry(entry.payload, &decoded, &why), EntryDecode::kWhole) << why;
      const std::string video(decoded.node.video_name.view());
      EXPECT_EQ(found.count(video), 0u) << video << " loaded twice";
      EXPECT_TRUE(ids.insert(entry.id).second) << "id " << entry.id << " twice";
      found[video] = entry.payload;
    }
    EXPECT_EQ(found, carried) << lines;
    for (const std::string& name : card.Names()) {
      EntryId id = 0;
      EXPECT_FALSE(ParsePreviousEntryFileName(name, &id)) << name << " left behind";
    }
  });
  std::printf("carry-over cuts tried: %ld (%ld file operations, each cut two ways)\n", tried,
              steps);
}

}  // namespace
