#include "morvane/base/crypto/siphash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/base/process/process.h"

namespace morvane::base {
namespace {

// Python 3.11 hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its key
// all zero, and it prints the 64 bits as a signed number. The empty text is
// Python's own special case (0), so every input here has at least one byte.
std::vector<std::int64_t> python_hashes(const std::vector<std::string>& inputs) {
  std::string script = "import sys\nfor h in sys.stdin.read().split():\n    print(hash(bytes.fromhex(h)))\n";
  std::string input;
  for (const auto& text : inputs) {
    for (unsigned char c : text) {
      constexpr char kHex[] = "0123456789abcdef";
      input += kHex[c >> 4];
      input += kHex[c & 15];
    }
    input += '\n';
  }
  auto run = run_process({"/usr/bin/env", {"PYTHONHASHSEED=0", "/usr/bin/python3", "-c", script}}, input, {});
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  std::vector<std::int64_t> out;
  if (!run) return out;
  EXPECT_EQ(run->exit_code, 0u) << run->err;
  std::size_t at = 0;
  while (at < run->out.size()) {
    const auto end = run->out.find('\n', at);
    out.push_back(std::stoll(run->out.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST(SipHash13, MatchesPythonsBytesHashForEveryTailLength) {
  std::vector<std::string> inputs;
  std::string grown;
  for (int i = 0; i < 24; ++i) {
    grown.push_back(static_cast<char>(0xf0 ^ (i * 37)));
    inputs.push_back(grown);
  }
  inputs.push_back(std::string("agent-1\xff\x04\x00\x00\x00", 12));
  inputs.push_back(std::string(300, '\xff'));
  const auto expected = python_hashes(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(static_cast<std::int64_t>(siphash13(inputs[i])), expected[i]) << "input of " << inputs[i].size()
                                                                            << " bytes";
  }
}

TEST(SipHash13, TheKeyChangesTheHash) {
  EXPECT_NE(siphash13("morvane"), siphash13("morvane", SipHashKey{1, 0}));
  EXPECT_NE(siphash13("morvane", SipHashKey{0, 1}), siphash13("morvane", SipHashKey{1, 0}));
  EXPECT_EQ(siphash13("morvane", SipHashKey{7, 9}), siphash13("morvane", SipHashKey{7, 9}));
}

}  // namespace
}  // namespace morvane::base
