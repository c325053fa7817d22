#include "morvane/desktop/agents/agent_key_file.h"

#include <cstring>

#include "agents/agent_registry_fixture.h"

namespace morvane::desktop {
namespace {

using testing::LibraryTest;
using testing::mode_of;
using testing::read_text;
using testing::run_program;

class AgentKeyFileTest : public LibraryTest {
 protected:
  // A fresh P-256 key in PKCS #8 DER, made by the openssl tool.
  std::vector<std::uint8_t> new_key_der(const std::string& name) {
    const auto path = dir() / (name + ".der");
    auto [code, output] = run_program({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-outform", "DER", "-out", path.string()});
    EXPECT_EQ(code, 0) << output;
    const std::string bytes = read_text(path);
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(AgentKeyFileTest, WritesAPrivateKeyThatOpenSslReadsBack) {
  const auto data = dir() / "data";
  const auto der = new_key_der("k1");
  auto written = write_agent_key(data, "agent-1.key.pem", der);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, data / "agent-credentials" / "agent-1.key.pem");

  const auto back = dir() / "back.der";
  auto [code, output] = run_program({"/usr/bin/openssl", "pkey", "-in", written->string(), "-outform", "DER",
                                     "-out", back.string()});
  ASSERT_EQ(code, 0) << output;
  EXPECT_EQ(read_text(back), std::string(der.begin(), der.end()));

  // One PEM block: every line ends with CR LF, body lines of 64 characters
  // except the last, no header fields.
  const std::string text = read_text(*written);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a line without CR LF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END PRIVATE KEY-----");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(':'), std::string::npos);
    if (i + 2 < lines.size()) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    else EXPECT_LE(lines[i].size(), 64u);
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
}

TEST_F(AgentKeyFileTest, KeysAreOwnerOnlyInAnOwnerOnlyFolderAndLieSideBySide) {
  const auto data = dir() / "deeper" / "data";
  auto first = write_agent_key(data, "agent-1.key.pem", new_key_der("k1"));
  ASSERT_TRUE(first) << first.error();
  const auto renewed_der = new_key_der("k2");
  auto renewed = write_agent_key(data, "agent-1-0b4c3a52-8e1d-4d9a-9f5e-2f6f0a1b2c3d.key.pem", renewed_der);
  ASSERT_TRUE(renewed) << renewed.error();

  EXPECT_EQ(mode_of(data / "agent-credentials"), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(mode_of(*renewed), 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data / "agent-credentials")) ++files;
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";

  // The same name again replaces the whole content.
  auto replaced = write_agent_key(data, "agent-1.key.pem", renewed_der);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_text(*replaced), read_text(*renewed));
}

TEST_F(AgentKeyFileTest, ADataFolderThatIsAFileFailsWithTheSystemsText) {
  const auto data = dir() / "data";
  testing::write_text(data, "a file where the data folder should be");
  auto written = write_agent_key(data, "agent-1.key.pem", new_key_der("k1"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::strerror(ENOTDIR));
}

}  // namespace
}  // namespace morvane::desktop
