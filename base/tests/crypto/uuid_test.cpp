#include <gtest/gtest.h>

#include <string>

#include "morvane/base/crypto/uuid.h"

using namespace morvane::base;

TEST(Uuid, Version4Form) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid_text(a));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  EXPECT_FALSE(is_uuid_text("0123456789abcdef0123456789abcdef0123"));
}
