#include "text_field.h"

#include <gtest/gtest.h>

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

TEST(TextField, ClearZeroesEveryByte) {
  TextField<16> field;
  field.Set("0123456789abcde");
  field.Clear();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(field.c_str()[i], '\0');
}
