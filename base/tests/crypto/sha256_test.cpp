#include <gtest/gtest.h>

#include "morvane/base/crypto/sha256.h"

using namespace morvane::base;

TEST(Sha256, KnownVector) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
