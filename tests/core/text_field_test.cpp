#include "core/text_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

TEST(TextField, HoldsWidthMinusOneAndCutsLongerValues) {
  TextField<10> field;
  EXPECT_TRUE(field.Set("123456789"));
  EXPECT_EQ(field.view(), "123456789");
  EXPECT_FALSE(field.Set("1234567890abc"));
  EXPECT_EQ(field.view(), "123456789");
  EXPECT_EQ(field.c_str()[9], '\0');
}

TEST(TextField, NullAndEmptyStoreTheEmptyText) {
  TextField<8> field;
  field.Set("abc");
  field.Set(static_cast<const char*>(nullptr));
  EXPECT_TRUE(field.empty());
}

TEST(TextField, CopyOntoItselfIsHarmless) {
  TextField<64> field;
  field.Set("user@example.com");
  field.Set(field.c_str());
  EXPECT_EQ(field.view(), "user@example.com");
  field.Set(field);
  EXPECT_EQ(field.view(), "user@example.com");
}

TEST(TextField, CopiesBetweenWidthsCut) {
  TextField<300> wide;
  wide.Set(std::string(200, 'x'));
  TextField<64> narrow;
  EXPECT_FALSE(narrow.Set(wide));
  EXPECT_EQ(narrow.size(), 63u);
}

TEST(TextField, FormatIsBoundedAndReportsACut) {
  TextField<8> field;
  EXPECT_TRUE(field.Format("%s/%s", "ab", "cd"));
  EXPECT_EQ(field.view(), "ab/cd");
  EXPECT_FALSE(field.Format("%s/%s", "abcd", "efgh"));
  EXPECT_EQ(field.view(), "abcd/ef");
}

// A cut backs off to the start of the character it would split; the
// length of that character comes from its lead byte.
TEST(TextField, CutsNeverSplitAUtf8Character) {
  struct Case {
    const char* text;
    const char* kept;  // in a field of width 6: at most 5 bytes
  };
  const Case cases[] = {
      {"abcd\xc3\xa9", "abcd"},         // 2-byte character over the edge
      {"abc\xc3\xa9x", "abc\xc3\xa9"},  // it ends exactly at the edge
      {"abc\xe2\x82\xac", "abc"},       // 3 bytes, two of them kept
      {"ab\xe2\x82\xacx", "ab\xe2\x82\xac"},
      {"a\xf0\x9f\x98\x80x", "a\xf0\x9f\x98\x80"},
      {"ab\xf0\x9f\x98\x80", "ab"},                          // 4 bytes, three kept
      {"\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80"},  // no UTF-8: cut at the width
  };
  for (const Case& c : cases) {
    TextField<6> set;
    EXPECT_FALSE(set.Set(c.text));
    EXPECT_EQ(set.view(), c.kept) << c.text;
    TextField<6> formatted;
    EXPECT_FALSE(formatted.Format("%s", c.text));
    EXPECT_EQ(formatted.view(), c.kept) << c.text;
  }
}

TEST(TextField, SetWholeStoresAllOrLeavesTheFieldEmpty) {
  TextField<6> field;
  EXPECT_TRUE(field.SetWhole("12345"));
  EXPECT_EQ(field.view(), "12345");
  EXPECT_FALSE(field.SetWhole("123456"));
  EXPECT_TRUE(field.empty());
  EXPECT_TRUE(field.SetWhole(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(field.empty());
}

TEST(TextField, ClearZeroesEveryByte) {
  TextField<16> field;
  field.Set("0123456789abcde");
  field.Clear();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(field.c_str()[i], '\0');
}

// Records are built of fields; whatever memory a record is made in, every
// byte of each field starts zero (its own constructor's work, not the
// compiler's copy of a zero image).
TEST(TextField, ANewFieldIsZeroInEveryByte) {
  struct Record {
    int count = 0;
    TextField<16> fields[3];
  };
  alignas(Record) unsigned char storage[sizeof(Record)];
  std::memset(storage, 0x5A, sizeof storage);
  Record* record = new (storage) Record;
  for (const TextField<16>& field : record->fields) {
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(field.c_str()[i], '\0');
  }
  record->~Record();
}
