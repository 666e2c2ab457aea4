/*
 * Checks the stored form of one queue entry: the crc it relies on, the round trip through encoding
 * and decoding, the verdict for several kinds of damage, and the file name built from an id. The
 * damage cases start from freshly encoded bytes and spoil them in one way, so a verdict points to
 * a single cause. The decoder is told which id the caller expects, which is how a file holding
 * another entry is noticed.
 */
#include "queue/entry_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "queue/crc32.h"

namespace {

TEST(Crc32, MatchesTheStandardCheckValues) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  // Continuing over a split gives the crc of the whole.
  EXPECT_EQ(Crc32("56789", Crc32("1234")), 0xcbf43926u);
}

TEST(EntryFile, EveryPayloadComesBackAsWritten) {
  // The explicit length 5 keeps the NUL and what follows it; the other two payloads are the
  // smallest and the largest allowed.
  const std::string payloads[] = {"", std::string("a\0b\nc", 5),
                                  std::string(kMaxEntryPayload, 'x')};
  for (const std::string& payload : payloads) {
    const std::string bytes = EncodeEntryFile(0xfeedf00d, 7, payload);
    const DecodedEntry decoded = DecodeEntryFile(bytes, 0xfeedf00d);
    ASSERT_EQ(decoded.verdict, EntryVerdict::kWhole) << payload.size();
    EXPECT_EQ(decoded.sequence, 7u);
    EXPECT_EQ(decoded.payload, payload);
  }
}

// A small whole file, then what damage makes of it.
struct DamageCase {
  const char* name;
  std::function<void(std::string*)> damage;
  EntryVerdict want;
};

// Fields sit at fixed offsets: 9 + 17 bytes precede the sequence, which takes 17 more, so the 8
// hex digits of the length start at 43. Index 41 is the last sequence digit: '2' ^ 0x01 gives '3',
// still valid hex, so only the crc can catch it. 00010001 is 65537, one above the limit.
TEST(EntryFile, DamageIsRecognised) {
  const DamageCase cases[] = {
      {"cut inside the header", [](std::string* b) { b->resize(kEntryHeaderSize - 1); },
       EntryVerdict::kShortHeader},
      {"cut inside the payload", [](std::string* b) { b->pop_back(); }, EntryVerdict::kTorn},
      {"a byte more", [](std::string* b) { b->push_back('!'); }, EntryVerdict::kTrailingBytes},
      {"flipped payload bit", [](std::string* b) { b->back() ^= 0x01; },
       EntryVerdict::kChecksumMismatch},
      // The sequence is the file's place in the queue: covered by the crc too.
      {"flipped sequence digit", [](std::string* b) { (*b)[9 + 17 + 15] ^= 0x01; },
       EntryVerdict::kChecksumMismatch},
      {"other magic", [](std::string* b) { (*b)[7] = '2'; }, EntryVerdict::kUnknownHeader},
      {"upper-case hex", [](std::string* b) { (*b)[9 + 17 + 15] = 'A'; },
       EntryVerdict::kUnknownHeader},
      {"no line end", [](std::string* b) { (*b)[kEntryHeaderSize - 1] = ' '; },
       EntryVerdict::kUnknownHeader},
      {"length over the limit", [](std::string* b) { b->replace(9 + 17 + 17, 8, "00010001"); },
       EntryVerdict::kOverLimit},
      {"a header naming another id", [](std::string* b) { *b = EncodeEntryFile(43, 2, "payload"); },
       EntryVerdict::kOtherId},
  };
  for (const DamageCase& c : cases) {
    std::string bytes = EncodeEntryFile(42, 2, "payload");
    c.damage(&bytes);
    EXPECT_EQ(DecodeEntryFile(bytes, 42).verdict, c.want) << c.name;
  }
}

TEST(EntryFile, NamesComeFromTheIdAlone) {
  EXPECT_EQ(EntryFileName(0x1f), "entry-000000000000001f");
  EntryId id = 0;
  ASSERT_TRUE(ParseEntryFileName("entry-ffffffffffffffff", &id));
  EXPECT_EQ(id, ~EntryId{0});
  // Refusing the suffix and the prefix keeps files set aside and temporary files from being taken
  // for entries.
  for (const char* other : {"entry-1f", "entry-000000000000001F", "entry-000000000000001f.corrupt",
                            ".tmp-entry-000000000000001f", "entry-00000000000000/f", ""}) {
    EXPECT_FALSE(ParseEntryFileName(other, &id)) << other;
  }
}

}  // namespace
