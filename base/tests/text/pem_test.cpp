#include "morvane/base/text/pem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using morvane::base::decode_pem;
using morvane::base::encode_pem;

TEST(Pem, EncodesSixtyFourCharacterLinesEachEndingInCrLfAndReadsBack) {
  std::vector<std::uint8_t> der(100);
  std::iota(der.begin(), der.end(), std::uint8_t{0});
  const std::string pem = encode_pem("CERTIFICATE", der);

  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    const std::size_t end = pem.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line, the last one included, ends with CR LF";
    lines.push_back(pem.substr(at, end - at));
    at = end + 2;
  }
  // 100 bytes: two full lines of 48 bytes, then 4 bytes as 8 characters.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3], "YGFiYw==");
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), std::count(pem.begin(), pem.end(), '\r'));

  auto item = decode_pem(pem);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->label, "CERTIFICATE");
  EXPECT_EQ(item->der, der);
}

TEST(Pem, NamesWhatIsWrongWithATextThatIsNotOnePemItem) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string kNotBase64 = "PEM error: invalid data: the lines between BEGIN and END are not base64";
  const std::vector<Case> cases = {
      {"just text", "PEM error: missing BEGIN tag"},
      {"-----BEGIN KEY-----\r\nAAAA\r\n", "PEM error: missing END tag"},
      {"-----BEGIN KEY-----\r\n\r\n-----END KEY-----\r\n", "PEM error: missing data"},
      {"-----BEGIN KEY\r\nAAAA\r\n-----END KEY-----\r\n", "PEM error: malformedframing"},
      {"-----BEGIN KEY-----junk\nAAAA\n-----END KEY-----\n", "PEM error: malformedframing"},
      {"-----BEGIN A-----\nAAAA\n-----END B-----\n", "PEM error: mismatching BEGIN (\"A\") and END (\"B\") tags"},
      {"-----BEGIN KEY-----\nA*AA\n-----END KEY-----\n", kNotBase64},
      {"-----BEGIN KEY-----\nAAA\n-----END KEY-----\n", kNotBase64},
      {"-----BEGIN KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END KEY-----\n",
       "PEM error: invalid header: Proc-Type: 4,ENCRYPTED"},
      {"-----BEGIN K\xff-----\nAAAA\n-----END K\xff-----\n",
       "PEM error: invalid utf-8 value: the BEGIN label is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto item = decode_pem(c.text);
    ASSERT_FALSE(item) << c.text;
    EXPECT_EQ(item.error(), c.error) << c.text;
  }
}

TEST(Pem, ReadsLfTextAndPaddedBase64) {
  auto item = decode_pem("leading words\n-----BEGIN PRIVATE KEY-----\nAAE=\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->label, "PRIVATE KEY");
  EXPECT_EQ(item->der, (std::vector<std::uint8_t>{0x00, 0x01}));
}
