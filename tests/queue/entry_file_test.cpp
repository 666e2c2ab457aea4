/*
 * Entry file names are built from sequence and id as two 16-digit lower-case hex fields, and
 * parsing takes back that form and refuses near misses.
 */
#include "queue/entry_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EntryFile, NamesComeFromTheNumbersAloneAndSortByPlace) {
  EXPECT_EQ(EntryFileName({0x2, 0x1f}), "entry-0000000000000002-000000000000001f");
  EntryName name;
  // Sixteen f digits fill all 64 bits, so the largest sequence must parse without overflow.
  ASSERT_TRUE(ParseEntryFileName("entry-ffffffffffffffff-0000000000000003", &name));
  EXPECT_EQ(name.sequence, ~std::uint64_t{0});
  EXPECT_EQ(name.id, 3u);
  // The file names sort as the entries' places do.
  EXPECT_LT(EntryFileName({9, 500}), EntryFileName({10, 1}));
  // Sequence decides before id; zero padding keeps that order in text, since ...0009 sorts before
  // ...000a whatever ids follow.
  EXPECT_TRUE((EntryName{9, 500} < EntryName{10, 1}));
  // The single-number name is the previous form, which has its own parser; '/' sits just below '0'
  // in ASCII, so a loose digit range would let it in.
  for (const char* other :
       {"entry-000000000000001f", "entry-0000000000000002-000000000000001F",
        "entry-0000000000000002-000000000000001f.corrupt",
        ".tmp-entry-0000000000000002-000000000000001f", "entry-0000000000000002_000000000000001f",
        "entry-0000000000000002-00000000000000/f", "mediarelay.lock", ""}) {
    EXPECT_FALSE(ParseEntryFileName(other, &name)) << other;
  }
}

}  // namespace
