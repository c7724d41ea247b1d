// The application context, our scheme's address rules, the served policy and the embedded page.
#include "quorvel/studio/shell/context.hpp"
#include "quorvel/studio/shell/native_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::studio::shell {
namespace {

// Checks what the shell derives from the embedded files and its fixed settings: the window and
// program identity, the default icon, the version, the paths behind addresses and the served
// script policy. It also covers the script injected into the page and the reader of the messages
// which that script sends. The cases call these functions directly, without a window or an event
// loop.
TEST(ShellContext, MainWindowAndIdentity) {
  auto c = build_app_context(embedded_assets());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->product_name, "VESKO DUO");
  EXPECT_EQ(c->version.major, 1);
  EXPECT_EQ(c->version.minor, 0);
  EXPECT_EQ(c->version.patch, 4);
  ASSERT_EQ(c->windows.size(), 1u);
  const WindowConfig& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VESKO DUO");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(w.min_width, 820);
  EXPECT_EQ(w.min_height, 540);
  EXPECT_EQ(w.background.r, 13);
  EXPECT_EQ(w.background.g, 15);
  EXPECT_EQ(w.background.b, 20);
}

TEST(ShellContext, TheDefaultWindowIconIsOurDrawingAsPng) {
  auto c = build_app_context(embedded_assets());
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->default_icon_png);
  const std::vector<std::uint8_t>& png = *c->default_icon_png;
  // The reads below go up to byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
  // then width and height with 4 each.
  ASSERT_GT(png.size(), 24u);
  const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(std::equal(signature, signature + 8, png.begin()));
  EXPECT_TRUE(std::equal(png.begin() + 12, png.begin() + 16, std::string_view("IHDR").begin()));
  // PNG numbers have their highest byte first. Each byte is widened to 32 unsigned bits before the
  // shift, so a high first byte cannot run into the sign bit of an int.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
  };
  EXPECT_EQ(be32(16), 64u);  // width
  EXPECT_EQ(be32(20), 64u);  // height
}

TEST(ShellContext, VersionText) {
  EXPECT_TRUE(parse_version("1.0.4"));
  // Exactly three numbers are wanted. A leading zero, an empty part and a dash with nothing after
  // it are refused too.
  for (const char* bad : {"", "1.0", "1.0.4.1", "1.x.4", "01.0.4", "1..4", "1.0.4-"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(ShellContext, AddressesOfOurOrigin) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // The root stands for /index.html, and the query and fragment are cut off. A path with ".." is
  // refused rather than resolved, even where it would stay inside, as in /a/.., and the
  // percent-encoded form is refused as well. Scheme and host must match exactly, capitals
  // included.
  const Case cases[] = {
      {"quorvel://localhost/index.html", "/index.html"},
      {"quorvel://localhost/", "/index.html"},
      {"quorvel://localhost", "/index.html"},
      {"quorvel://localhost/fonts/a.woff2?v=2#x", "/fonts/a.woff2"},
      {"quorvel://localhost/../etc/passwd", std::nullopt},
      {"quorvel://localhost/a/..", std::nullopt},
      {"quorvel://localhost/%2e%2e/x", std::nullopt},
      {"quorvel://localhostx/index.html", std::nullopt},
      {"quorvel://localhost:1/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"QUORVEL://localhost/index.html", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_path_of(c.url), c.path) << c.url;
}

TEST(ShellContext, ServedPolicyAddsTheScriptDirective) {
  auto c = build_app_context(embedded_assets());
  ASSERT_TRUE(c);
  // Setting the hashes here keeps the expected policy independent of the scripts that are
  // embedded.
  c->assets.script_hashes = {"'sha256-A'", "'sha256-B'"};
  // These belong to one page only: 'sha256-C' follows the shared hashes for /index.html and is
  // missing for /other.html.
  c->assets.inline_hashes["/index.html"] = {"'sha256-C'"};
  EXPECT_EQ(served_csp(*c, "/index.html"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'");
  EXPECT_EQ(served_csp(*c, "/other.html"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' 'sha256-A' 'sha256-B'");
}

TEST(ShellContext, TheEmbeddedPageIsServedAsWritten) {
  const AssetRecord& a = embedded_assets();
  const Asset* index = a.find("/index.html");
  ASSERT_NE(index, nullptr);
  auto bytes = served_bytes(*index);
  ASSERT_TRUE(bytes) << bytes.error();
  std::string text(bytes->begin(), bytes->end());
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  EXPECT_NE(text.find("<title>VESKO DUO</title>"), std::string::npos);
  EXPECT_EQ(content_type_of("/index.html"), "text/html");
  EXPECT_EQ(content_type_of("/x.woff2"), "font/woff2");
  // An extension without a type of its own falls back to plain bytes.
  EXPECT_EQ(content_type_of("/x.bin"), "application/octet-stream");
}

TEST(ShellBridge, TheInjectedScriptHoldsItsTokenAndOffersTheDialogsOnlyWhenAsked) {
  // The quote inside the token must come out escaped, or it would end the string in the script
  // early.
  const std::string with = page_bridge_script("abc\"def", true);
  const std::string without = page_bridge_script("abc\"def", false);
  EXPECT_NE(with.find(R"(const token = "abc\"def";)"), std::string::npos);
  EXPECT_NE(with.find("window.confirm ="), std::string::npos);
  EXPECT_EQ(without.find("window.confirm ="), std::string::npos);
  EXPECT_NE(without.find("'__QUORVEL__'"), std::string::npos);
}

// A call as the bridge sends it: the arguments exactly as the page wrote them, a byte body only
// of bytes, members of other names or of the wrong type passed over.
TEST(ShellBridge, ACallIsReadFromItsText) {
  // An empty call or bytes means that the message had no such member; an empty byte list is
  // something else.
  struct Case {
    std::string_view text;
    std::optional<double> call;
    std::string_view token, cmd, args;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // The arguments are kept as text, not parsed and written again: 1.50 keeps its zero and "b"
  // stays before "a". Missing arguments become {}, while a written null stays null. One bad
  // element, such as 256, "2", -1 or 1.5, empties the whole byte list, but the list still counts
  // as present.
  const Case cases[] = {
      {R"({"token":"t1","cmd":"status","args":{"b":1,"a":[1.50,"x\"y"]}})", std::nullopt, "t1",
       "status", R"({"b":1,"a":[1.50,"x\"y"]})", std::nullopt},
      {R"( { "call" : 7 , "cmd":"set_gain", "args" : [1, 2] , "token":"t" } )", 7.0, "t",
       "set_gain", "[1, 2]", std::nullopt},
      {R"({"token":"t","cmd":"c","bytes":[0,255,7]})", std::nullopt, "t", "c", "{}",
       std::vector<std::uint8_t>{0, 255, 7}},
      {R"({"cmd":"c","bytes":[1,256]})", std::nullopt, "", "c", "{}", std::vector<std::uint8_t>{}},
      {R"({"cmd":"c","bytes":[1,"2",-1,1.5]})", std::nullopt, "", "c", "{}",
       std::vector<std::uint8_t>{}},
      {R"({"token":5,"cmd":["status"],"call":"1","x":{"y":[1,{}]},"args":null})", std::nullopt, "",
       "", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_page_message(c.text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->call, c.call);
    EXPECT_EQ(m->token, c.token);
    EXPECT_EQ(m->cmd, c.cmd);
    EXPECT_EQ(m->args_json, c.args);
    EXPECT_EQ(m->bytes, c.bytes);
  }
  // A message must be one complete object: other JSON values, an unclosed object and text after
  // the end are refused outright, unlike a member of the wrong type.
  for (std::string_view bad : {"", "[1]", R"("status")", R"({"cmd":"c")", R"({"cmd":"c"} x)",
                               R"({"cmd":"c","args":{"a":})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_page_message(bad));
  }
}

}  // namespace
}  // namespace quorvel::studio::shell
