// Fingerprint texts and certificate fingerprints.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "morvane/base/files/file_util.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "morvane/protocol/transport/pinned_certificate.h"
#include "transport/test_certificates.h"

namespace morvane::protocol {
namespace {

// 32 bytes written as 64 lower-case hex digits, the form fingerprint_hex prints.
constexpr std::string_view kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(Fingerprint, ParsingKeepsOnlyHexDigits) {
  const std::string colons =
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
  const std::string spaced = "0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 aabb ccdd eeff";
  const auto plain = parse_fingerprint_hex(kHex);
  ASSERT_TRUE(plain.has_value());
  // Printing a parsed fingerprint gives back the lower-case text unchanged.
  EXPECT_EQ(fingerprint_hex(*plain), kHex);
  // Colons, spaces, surrounding whitespace, mixed case and a non-hex prefix are all ignored; only
  // the hex digits count.
  for (const auto& text : {colons, spaced, std::string("  ") + std::string(kHex) + "\n", std::string("\u00e9") + std::string(kHex)}) {
    auto parsed = parse_fingerprint_hex(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, *plain);
  }

  const std::string hexadecimal = "fingerprint must be hexadecimal";
  const std::string length = "fingerprint must be a SHA-256 value (64 hexadecimal characters)";
  // An odd digit count (63) is reported as not hexadecimal, while an even count other than 64 (62,
  // 66, or 0 in both the empty and the "zz" input) is a length error.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {std::string(kHex.substr(0, 63)), hexadecimal},
      {std::string(kHex.substr(0, 62)), length},
      {std::string(kHex) + "00", length},
      {"", length},
      {"zz", length},
      // The label's own hex digits (a, 2, 5, 6) join the count.
      {"SHA256:" + std::string(kHex), length},
  };
  for (const auto& [text, error] : failures) {
    auto parsed = parse_fingerprint_hex(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

// The fingerprint computed from the PEM must equal the one openssl reports for the same
// certificate file.
TEST(Fingerprint, MatchesWhatOpensslReports) {
  auto dir = base::TempDir::create("fingerprint");
  ASSERT_TRUE(dir.has_value());
  const auto cert = testing_support::make_self_signed(dir->path(), "agent", "morvane-agent");
  ASSERT_TRUE(cert.has_value()) << cert.error();

  const auto ours = certificate_fingerprint_from_pem(cert->certificate_pem);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  // openssl prints "sha256 Fingerprint=AB:CD:..."; the text after "=" parses.
  const auto reported = testing_support::run_openssl(
      "x509 -noout -fingerprint -sha256 -in '" + (dir->path() / "agent.pem").string() + "'");
  ASSERT_TRUE(reported.has_value()) << reported.error();
  const auto equals = reported->find('=');
  ASSERT_NE(equals, std::string::npos);
  // The text after '=' is colon-separated hex with a trailing newline, and the parser's filtering
  // handles both.
  const auto theirs = parse_fingerprint_hex(reported->substr(equals + 1));
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  EXPECT_EQ(*ours, *theirs);

  EXPECT_TRUE(PinnedCertificate::matches(*ours, cert->certificate_pem));
  Fingerprint other = *ours;
  // Flipping the lowest bit of the last byte makes a fingerprint that differs by a single bit.
  other[31] ^= 1;
  EXPECT_FALSE(PinnedCertificate::matches(other, cert->certificate_pem));
  // Input that is not a certificate makes the match false instead of raising an error.
  EXPECT_FALSE(PinnedCertificate::matches(*ours, "not a certificate"));
  EXPECT_FALSE(certificate_fingerprint_from_pem("").has_value());
}

}  // namespace
}  // namespace morvane::protocol
