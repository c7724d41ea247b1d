// Sealed backups: the file layout and its limits, the refusals, a change of any region, the
// commands with a scripted session, and passwords kept out of the logs.
#include <gtest/gtest.h>

#include <cstring>

#include "backup_rig.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/backup/backup.hpp"
#include "quorvel/studio/backup/sealed.hpp"
#include "tests/fixtures/core/special_files.hpp"

namespace quorvel::studio::backup {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testing::CommandRig;
using testing::ScriptedSession;

// A random source that gives the bytes 0, 1, 2, ... so that salt and nonce are known.
crypto::RandomSource counting_random() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return true;
  };
}

constexpr std::string_view password = "open sesame";

StudioRack fixture_rack() {
  StudioRack r;
  r.slots.push_back(RackSlot{"/plugins/Comp.vst3", "00112233445566778899AABBCCDDEEFF", "Comp", "V",
                             false, "AAEC", Quick{7, "Gain", 0.25, "-6 dB"}});
  r.slots.push_back(RackSlot{"/plugins/Gone.vst3", "FF", "Gone", "V", true, "", std::nullopt});
  r.mixes["Music"].slots.push_back(
      RackSlot{"/plugins/Gone.vst3", "ff", "Gone", "V", false, "", std::nullopt});
  r.mixes["Chat"].output = "Speakers";
  r.mixes["Chat"].slots.push_back(
      RackSlot{"/x/eq.vst3", "abc", "Eq", "V", false, "", std::nullopt});
  r.settings_v = 3;
  return r;
}

json::Value fixture_ui() {
  return json::parse(R"({"quorvel.theme":"dark","quorvel.lang":"ar"})").value();
}

TEST(SealedFile, LayoutOfAThousandBytePlaintext) {
  const std::string plain(1000, 'p');
  auto file = seal_plaintext(plain, password, counting_random());
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->size(), 1052u);
  EXPECT_EQ(file->substr(0, 8), "VESKOBK1");
  for (std::size_t i = 0; i < 28; ++i)  // salt 8..23, nonce 24..35: one draw
    EXPECT_EQ(static_cast<std::uint8_t>((*file)[8 + i]), i);
  // The ciphertext at 36..1035 and the tag at 1036..1051, checked by opening.
  auto opened = open_sealed_plaintext(*file, password);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), plain);
  std::string moved_tag = *file;
  std::swap(moved_tag[1035], moved_tag[1036]);
  EXPECT_EQ(open_sealed_plaintext(moved_tag, password).error(), "wrong_password");
}

TEST(SealedFile, SizeLimits) {
  // The largest plaintext still seals into a file of exactly 4 MiB, which opens; one byte more is
  // too big.
  const std::string largest(sealed_max_plaintext, 'x');
  ASSERT_EQ(largest.size(), 4'194'252u);
  auto file = seal_plaintext(largest, password, counting_random());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size(), 4'194'304u);
  EXPECT_TRUE(open_sealed_plaintext(*file, password));
  EXPECT_EQ(seal_plaintext(largest + "x", password, counting_random()),
            std::unexpected(std::string("too_big")));

  struct Case {
    std::size_t size;
    const char* answer;
  };
  for (const Case& c : {Case{51, "not_a_backup"}, Case{52, "wrong_password"},
                        Case{4'194'304, "wrong_password"}, Case{4'194'305, "not_a_backup"}}) {
    std::string bytes(c.size, '\0');
    std::memcpy(bytes.data(), "VESKOBK1", 8);
    EXPECT_EQ(open_sealed_backup(bytes, password, {}), std::unexpected(std::string(c.answer)))
        << c.size;
  }
}

TEST(SealedFile, AChangeInAnyRegionIsRefused) {
  auto file = seal_backup(fixture_rack(), password, fixture_ui(), base::real_clock(),
                          crypto::system_random_source());
  ASSERT_TRUE(file) << file.error();
  const std::size_t n = file->size() - 52;
  struct Case {
    const char* region;
    std::size_t at;
    const char* answer;
  };
  const Case cases[] = {{"magic", 3, "not_a_backup"},
                        {"salt", 8, "wrong_password"},
                        {"salt end", 23, "wrong_password"},
                        {"nonce", 30, "wrong_password"},
                        {"first ciphertext", 36, "wrong_password"},
                        {"middle ciphertext", 36 + n / 2, "wrong_password"},
                        {"last ciphertext", 35 + n, "wrong_password"},
                        {"tag", 36 + n + 8, "wrong_password"}};
  for (const Case& c : cases) {
    std::string changed = *file;
    changed[c.at] = static_cast<char>(changed[c.at] ^ 0x20);
    EXPECT_EQ(open_sealed_backup(changed, password, {}), std::unexpected(std::string(c.answer)))
        << c.region;
  }
  EXPECT_EQ(open_sealed_backup(*file, "", {}), std::unexpected(std::string("wrong_password")));
  EXPECT_EQ(open_sealed_backup(*file, "open sesamE", {}),
            std::unexpected(std::string("wrong_password")));
}

TEST(SealedFile, RoundTripRelinksToTheInstalledPlugins) {
  auto a = seal_backup(fixture_rack(), password, fixture_ui(), base::real_clock(),
                       crypto::system_random_source());
  auto b = seal_backup(fixture_rack(), password, fixture_ui(), base::real_clock(),
                       crypto::system_random_source());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh salt and nonce every time
  const std::vector<InstalledPlugin> installed = {
      {"/here/Eq.vst3", "ABC", "Eq", "V", "Eq.vst3", "VST3"},
      {"/here/Comp.vst3", "00112233445566778899aabbccddeeff", "Comp", "V", "Comp.vst3", "VST3"}};
  auto opened = open_sealed_backup(*b, password, installed);
  ASSERT_TRUE(opened) << opened.error();
  StudioRack want = fixture_rack();
  want.slots[0].path = "/here/Comp.vst3";
  want.slots.erase(want.slots.begin() + 1);
  want.mixes["Music"].slots.clear();  // the channel stays without its slot
  want.mixes["Chat"].slots[0].path = "/here/Eq.vst3";
  EXPECT_EQ(opened->rack, want);
  // The main rack's names come first, then the channels in name order.
  EXPECT_EQ(opened->missing, (std::vector<std::string>{"Gone", "Gone"}));
  EXPECT_EQ(json::write(opened->ui), R"({"quorvel.lang":"ar","quorvel.theme":"dark"})");
}

TEST(SealedFile, RefusalsBeforeSealing) {
  StudioRack rack;
  // Eight characters of two bytes each are enough; seven of any width are not.
  EXPECT_TRUE(seal_backup(rack, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                          json::Value(), base::real_clock(), counting_random()));
  for (std::string_view pw : {std::string_view(""), std::string_view("1234567"),
                              std::string_view("\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb5"
                                               "\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb5"
                                               "\xf0\x9f\x8e\xb5")})
    EXPECT_EQ(seal_backup(rack, pw, json::Value(), base::real_clock(), counting_random()),
              std::unexpected(std::string("short_password")));
  const crypto::RandomSource broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(seal_backup(rack, password, json::Value(), base::real_clock(), broken),
            std::unexpected(std::string("no_random")));
#ifndef _WIN32
  rack.slots.push_back(RackSlot{fs::path("/p/\xff.vst3"), "C", "N", "V", false, "", std::nullopt});
  EXPECT_EQ(seal_backup(rack, password, json::Value(), base::real_clock(), counting_random()),
            std::unexpected(std::string("path contains invalid UTF-8 characters")));
#endif
}

std::string args(const fs::path& file, std::string_view pw, std::string_view ui = {}) {
  std::string out = R"({"path":)";
  json::append_escaped(out, base::path_to_utf8_lossy(file));
  out += R"(,"password":)";
  json::append_escaped(out, pw);
  if (!ui.empty()) out += std::string(R"(,"ui":)") + std::string(ui);
  return out + "}";
}

TEST(SealedCommands, SaveAndOpenThroughTheSession) {
  CommandRig rig;
  rig.manage_all();
  ScriptedSession session(rig);
  session.set_rack(fixture_rack());
  rig.plugins = {{"/here/Comp.vst3", "00112233445566778899AABBCCDDEEFF", "Comp", "V", "", "VST3"}};
  const fs::path file = rig.folder.root() / "mine.veskobackup";
  testing::write_file(file, "an older file");

  // The most verbose log and the event log never see the password.
  const std::string pw = "pw-7Hq!zR2x";
  base::log::set_filter(base::log::Filter::parse("trace"));
  ::testing::internal::CaptureStderr();
  auto saved = testing::run_call(
      rig, rig.call("sealed_save",
                    args(file, pw, R"({"quorvel.a":"1","other":{"z":2,"a":[{"y":1,"x":0}]}})")));
  auto wrong = testing::run_call(rig, rig.call("sealed_open", args(file, pw + "?")));
  auto opened = testing::run_call(rig, rig.call("sealed_open", args(file, pw)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  base::log::set_filter(base::log::Filter());
  EXPECT_EQ(log.find(pw), std::string::npos) << log;
  for (const auto& e : rig.events) EXPECT_EQ(e.find(pw), std::string::npos) << e;

  EXPECT_EQ(saved, "null");
  EXPECT_EQ(testing::read_file(file).substr(0, 8), "VESKOBK1");
  for (const auto& entry : fs::directory_iterator(rig.folder.root()))
    EXPECT_EQ(base::path_to_utf8_lossy(entry.path()).find(".tmp"), std::string::npos)
        << entry.path();
  EXPECT_EQ(wrong, std::unexpected(std::string("wrong_password")));
  ASSERT_TRUE(opened) << opened.error();
  // The page gets back its settings whole, every object's keys in ascending order; the main rack
  // keeps its installed plug-in.
  EXPECT_EQ(
      *opened,
      R"({"ui":{"other":{"a":[{"x":0,"y":1}],"z":2},"quorvel.a":"1"},"missing":["Gone","Eq","Gone"]})");
  ASSERT_EQ(session.replaced().size(), 1u);
  EXPECT_EQ(session.replaced()[0].slots.size(), 1u);

  // A short password: the session still hands over its rack, nothing is written.
  const int asked = session.rack_requests();
  const fs::path other = rig.folder.root() / "short.veskobackup";
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_save", args(other, "short", "null"))),
            std::unexpected(std::string("short_password")));
  EXPECT_EQ(session.rack_requests(), asked + 1);
  EXPECT_FALSE(fs::exists(other));
  // Only absolute paths, asked before the session.
  for (const char* relative : {"mine.veskobackup", "./x/mine.veskobackup", ""}) {
    EXPECT_EQ(testing::run_call(rig, rig.call("sealed_save", args(relative, pw, "null"))),
              std::unexpected(std::string(relative) + " is not an absolute path"))
        << relative;
  }
  EXPECT_EQ(session.rack_requests(), asked + 1);
  EXPECT_FALSE(fs::exists("mine.veskobackup"));
  // A folder that does not exist is not made.
  auto nowhere = testing::run_call(
      rig, rig.call("sealed_save", args(rig.folder.root() / "no" / "x.veskobackup", pw, "null")));
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(fs::exists(rig.folder.root() / "no"));
  // Files too large are not read; missing ones answer the system's text.
  testing::write_file(other, std::string(4'194'305, 'V'));
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_open", args(other, pw))),
            std::unexpected(std::string("not_a_backup")));
  auto missing =
      testing::run_call(rig, rig.call("sealed_open", args(rig.folder.root() / "none", pw)));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error"), std::string::npos) << missing.error();
}

TEST(SealedCommands, SessionErrorStallAndEnd) {
  CommandRig rig;
  rig.manage_all();
  ScriptedSession session(rig);
  session.set_rack(fixture_rack());
  const fs::path file = rig.folder.root() / "s.veskobackup";
  const std::string pw = "long enough";
  ASSERT_EQ(testing::run_call(rig, rig.call("sealed_save", args(file, pw, "{}"))), "null");

  session.set_mode(ScriptedSession::Mode::Error);
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_open", args(file, pw))),
            std::unexpected(std::string(ScriptedSession::error_text)));

  // Stalled: the save gives up after 20 s, the open after 60 s.
  session.set_mode(ScriptedSession::Mode::Stall);
  const std::string no_answer = "the audio engine did not answer";
  const fs::path other = rig.folder.root() / "t.veskobackup";
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_save", args(other, pw, "{}")), 20s),
            std::unexpected(no_answer));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_open", args(file, pw)), 60s),
            std::unexpected(no_answer));

  session.end();
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_save", args(other, pw, "{}"))),
            std::unexpected(no_answer));
  EXPECT_EQ(testing::run_call(rig, rig.call("sealed_open", args(file, pw))),
            std::unexpected(no_answer));
}

#ifndef _WIN32
// A pipe nobody writes to, a device or a socket chosen as the backup file, or standing where a
// backup's manifest belongs: a clear answer at once, never a wait.
TEST(SealedCommands, PipesDevicesAndSocketsAreAnsweredAtOnce) {
  CommandRig rig;
  rig.manage_all();
  ScriptedSession session(rig);
  for (const testing::SpecialFile& c : testing::special_files) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("not a regular file: it is a ") + c.what;
    const fs::path file = rig.folder.root() / (std::string(c.what) + ".veskobackup");
    c.make(file);
    EXPECT_EQ(testing::run_call(rig, rig.call("sealed_open", args(file, "pw-7Hq!zR2x"))),
              std::unexpected(text));
    // The same in a plain backup's folder.
    const fs::path folder = rig.folder.root() / (std::string(c.what) + "-backup");
    fs::create_directories(folder);
    c.make(folder / "backup.json");
    auto manifest = backup::read_backup_manifest(folder);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), text);
  }
  EXPECT_TRUE(session.replaced().empty());
}
#endif

}  // namespace
}  // namespace quorvel::studio::backup
