// Minisign verification against keys and signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include "quorvel/base/base64.hpp"
#include "quorvel/studio/crypto/minisign.hpp"
#include "records_fixture.hpp"

namespace quorvel::studio::crypto {
namespace {

// Binary mode keeps the bytes exactly as they were signed; newline translation would change them.
// A file that cannot be opened gives an empty string, not an error, which is why the table test
// first asserts that its main inputs are not empty.
std::string signed_file(const std::string& name) {
  std::ifstream in(testing::minisign_dir() / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Verifies the signature text for the data under the key text, as far as each step gets.
std::expected<std::string, std::string> check(const std::string& key_text,
                                              const std::string& signature_text,
                                              const std::string& data) {
  // The key is parsed before the signature, and the first failure is returned, so an error text
  // also tells which stage refused.
  auto key = parse_minisign_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  return minisign_verify(*key, *sig, bytes_of(data));
}

// Replaces the line `index` of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text ended by a newline counts as a line; a remainder after the last newline is dropped.
  // With "a\nb\n", index 1 and "X" the result is "a\nX\n". An index past the end makes at() throw.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, RealToolTable) {
  const std::string a = signed_file("a.pub"), b = signed_file("b.pub");
  const std::string data = signed_file("payload");
  const std::string good = signed_file("payload.minisig");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(good.empty());

  auto ok = check(a, good, data);
  ASSERT_TRUE(ok) << ok.error();
  // On success the result is the trusted comment without its "trusted comment: " prefix.
  EXPECT_EQ(*ok, "file:payload\tversion:1.2.3");

  const std::string trusted_line = good.substr(good.find("trusted comment: "));
  // Each row spoils one input and names the stage that must refuse it. Line indexes count from 0:
  // 1 is the signature, 2 the trusted comment. Changing the comment leaves the file's own
  // signature good, so that row shows the comment is verified separately. For the missing line,
  // rfind starts before the final newline and so finds the end of the line before the last, which
  // cuts off exactly the last line.
  struct Case {
    const char* what;
    std::string key, signature, data, error;
  } cases[] = {
      {"legacy form", a, signed_file("payload.legacy.minisig"), data,
       "legacy minisign signatures are not accepted"},
      {"another key", a, signed_file("payload.other-key.minisig"), data,
       "The signature was created with a different key than the one provided"},
      {"checked under the other key", b, good, data,
       "The signature was created with a different key than the one provided"},
      {"changed file", a, good, data + "x", "The signature verification failed"},
      {"changed trusted comment", a, with_line(good, 2, "trusted comment: file:other"), data,
       "The trusted comment's signature verification failed"},
      {"signature line not base64", a, with_line(good, 1, "RUS*not-base64*"), data,
       "invalid minisign signature"},
      {"missing line", a, good.substr(0, good.rfind('\n', good.size() - 2) + 1), data,
       "invalid minisign signature"},
      {"key not base64", "untrusted comment: k\nRWS@@@@\n", good, data,
       "invalid minisign public key"},
      {"key of another length", "untrusted comment: k\n" + base::base64_encode("EdSHORT") + "\n",
       good, data, "invalid minisign public key"},
  };
  for (const Case& c : cases) {
    auto r = check(c.key, c.signature, c.data);
    // Stops here on an unexpected success, since error() may not be called on a result that holds
    // a value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(Minisign, KeyForms) {
  const std::string a = signed_file("a.pub");
  // The key's 42 bytes (2 of algorithm, 8 of key id, 32 of key) make 56 base64 characters without
  // padding.
  const std::string key_line = a.substr(a.find('\n') + 1, 56);
  auto whole = parse_minisign_public_key(a);
  auto line = parse_minisign_public_key(key_line);
  auto crlf = parse_minisign_public_key(a.substr(0, a.find('\n')) + "\r\n" + key_line + "\r\n");
  ASSERT_TRUE(whole && line && crlf);
  EXPECT_EQ(whole->key, line->key);
  EXPECT_EQ(whole->key_id, crlf->key_id);
  // Keys travel as base64 of the file's text; the decoded text must be UTF-8.
  EXPECT_EQ(base64_text(base::base64_encode(a)), a);
  // This is good base64 whose decoded bytes are not UTF-8, while "*" below already fails as
  // base64.
  EXPECT_EQ(base64_text(base::base64_encode("\xff\xfe")), std::nullopt);
  EXPECT_EQ(base64_text("*"), std::nullopt);
}

TEST(Minisign, TrustedCommentFields) {
  const std::string c = "timestamp:1\tfile:a.dll\tversion:v2.0";
  EXPECT_EQ(trusted_comment_field(c, "version:"), "v2.0");
  EXPECT_EQ(trusted_comment_field(c, "file:"), "a.dll");
  EXPECT_EQ(trusted_comment_field(c, "other:"), std::nullopt);
  // A field that is present but empty gives an empty text, distinct from nullopt for an absent
  // one.
  EXPECT_EQ(trusted_comment_field("version:", "version:"), "");
  EXPECT_TRUE(trusted_comment_has(c, "file:a.dll"));
  // A match needs one whole tab-separated field: neither a prefix of a field nor a text spanning
  // two fields counts.
  EXPECT_FALSE(trusted_comment_has(c, "file:a.dl"));
  EXPECT_FALSE(trusted_comment_has(c, "file:a.dll\tversion:v2.0"));
  EXPECT_FALSE(trusted_comment_has("", "file:"));
}

}  // namespace
}  // namespace quorvel::studio::crypto
