/*
 * Checks how a backup names the plug-in files it carries and how its manifest is read and written.
 * The ending of a path decides the kind, the kind picks the folder under plugins/, and the namer,
 * which remembers the names it has given out, makes the last part unique. The resulting entries
 * form the manifest's file list, which the plain form keeps and the sealed form empties. Names
 * depend on the order of the add calls, so inserting a call changes what the later ones expect.
 */
#include <gtest/gtest.h>

#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/records/backup.hpp"

namespace quorvel::studio {
namespace {

namespace json = base::json;

TEST(RecordsBackup, KindFromTheFileExtension) {
  // The VST2 ending of this platform ("dll" on Windows, "so" elsewhere) in any ASCII case.
  const std::string e(rack::vst2_extension);
  // The letter shift below works for lower-case ASCII letters alone; an extension with a digit in
  // it would come out wrong. For "dll" the two copies become "DLL" and "Dll".
  std::string upper = e, mixed = e;
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  mixed[0] = static_cast<char>(mixed[0] - 'a' + 'A');
  struct Case {
    std::string path;
    const char* kind;
  };
  // The text after the last dot of the last name must equal the extension in full, so
  // "Comp.dll.bak" and "a.d" fall back to VST3, as does a name whose one dot comes first. The
  // backslash has to count as a separator on Linux too: if "C:\x\.so" were taken as one name, it
  // would end in "so" and give VST2.
  const Case cases[] = {{"C:\\VST2\\Comp." + e, "VST2"},
                        {"C:\\VST2\\Comp." + upper, "VST2"},
                        {"C:\\VST2\\Comp." + mixed, "VST2"},
                        {"C:\\x\\a.b.c." + e, "VST2"},
                        {"/plug/a." + e, "VST2"},
                        {"C:\\VST3\\Verb.vst3", "VST3"},
                        {"C:\\x\\Comp." + e + ".bak", "VST3"},
                        {"C:\\x\\Comp", "VST3"},
                        {"C:\\x\\." + e, "VST3"},
                        {"C:\\x\\..", "VST3"},
                        {"C:\\x\\", "VST3"},
                        {"C:\\x\\a." + e.substr(0, 1), "VST3"},
                        {"", "VST3"}};
  for (const Case& c : cases) EXPECT_EQ(backup_kind(c.path), c.kind) << c.path;
}

TEST(RecordsBackup, CopiesOfTheSameNameGetUnderscores) {
  const std::string e(rack::vst2_extension);
  BackupFileNamer namer;
  EXPECT_EQ(namer.add("C:\\A\\Verb.vst3")->rel, "plugins/VST3/Verb.vst3");
  EXPECT_EQ(namer.add("C:\\B\\Verb.vst3")->rel, "plugins/VST3/_Verb.vst3");
  EXPECT_EQ(namer.add("D:\\Verb.vst3")->rel, "plugins/VST3/__Verb.vst3");
  // A VST2 of the same name lies under its own kind.
  auto vst2 = namer.add("C:\\A\\Verb." + e);
  ASSERT_TRUE(vst2);
  EXPECT_EQ(vst2->rel, "plugins/VST2/Verb." + e);
  // The VST2 entry used up no VST3 name: three are taken in this folder, so the fourth gets three
  // underscores.
  EXPECT_EQ(namer.add("C:\\C\\Verb.vst3")->rel, "plugins/VST3/___Verb.vst3");
  EXPECT_EQ(vst2->kind, "VST2");
  EXPECT_EQ(vst2->orig, std::filesystem::path("C:\\A\\Verb." + e));
  EXPECT_TRUE(restores_as_vst2(*vst2));
  EXPECT_FALSE(restores_as_vst2(BackupFile{"vst2", "x", "y"}));
  // Names are taken without regard to case, Unicode letters included; a path without a last
  // name gets none.
  BackupFileNamer cased;
  // The u8 literals make the path constructor read UTF-8 on Windows too, where a plain char string
  // would go through the active code page.
  const char8_t* names[] = {u8"/a/Reverb.vst3", u8"/b/reverb.vst3", u8"/c/Reverb.vst3",
                            u8"/d/\u00C9cho.vst3", u8"/e/\u00E9cho.vst3"};
  // The accented literals are split because a hex escape takes in every hex digit that follows,
  // and the c of "cho" is one. A clash ignores case but the result keeps it: "reverb" meets
  // "Reverb" and becomes "_reverb".
  const char* rels[] = {"Reverb.vst3", "_reverb.vst3", "__Reverb.vst3",
                        "\xc3\x89"
                        "cho.vst3",
                        "_\xc3\xa9"
                        "cho.vst3"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(cased.add(std::filesystem::path(names[i]))->rel,
              std::string("plugins/VST3/") + rels[i])
        << rels[i];
  EXPECT_FALSE(cased.add(""));
  EXPECT_FALSE(cased.add("/x/.."));
}

TEST(RecordsBackup, ManifestReadsAndWrites) {
  // Also the expected output of to_json below, so the two-space indent, the key order and the 1.0
  // must match the writer byte for byte.
  const std::string manifest =
      "{\n"
      "  \"app_version\": \"1.2.0\",\n"
      "  \"created_unix\": 1700000000,\n"
      "  \"rack\": {\n"
      "    \"slots\": [],\n"
      "    \"ai_focus\": true,\n"
      "    \"ai_focus_amount\": 1.0,\n"
      "    \"settings_v\": 3,\n"
      "    \"mixes\": {}\n"
      "  },\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"kind\": \"VST3\",\n"
      "      \"orig\": \"C:\\\\A\\\\Verb.vst3\",\n"
      "      \"rel\": \"plugins/VST3/Verb.vst3\"\n"
      "    }\n"
      "  ],\n"
      "  \"ui\": {\n"
      "    \"lang\": \"ar\",\n"
      "    \"theme\": \"dark\"\n"
      "  }\n"
      "}";
  auto b = Backup::from_json(manifest);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->files.size(), 1u);
  EXPECT_EQ(b->to_json().value(), manifest);
  // The sealed form is compact and its file list is empty although this backup holds one entry;
  // rack and ui are carried over.
  EXPECT_EQ(
      b->to_sealed_json().value(),
      R"({"app_version":"1.2.0","created_unix":1700000000,"rack":{"slots":[],"ai_focus":true,)"
      R"("ai_focus_amount":1.0,"settings_v":3,"mixes":{}},"files":[],)"
      R"("ui":{"lang":"ar","theme":"dark"}})");
  // Extra keys in an entry are skipped; a missing one fails the whole manifest.
  auto extra = Backup::from_json(
      R"({"app_version":"1","created_unix":1,"rack":{"slots":[]},"files":[{"kind":"VST2",)"
      R"("size":5,"orig":"o","rel":"r"}],"ui":null})");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(extra->files[0], (BackupFile{"VST2", "o", "r"}));
  // Both kind and rel are missing here, and the error names kind, the earlier field. The next case
  // supplies kind and so gets as far as rel.
  auto missing = Backup::from_json(
      R"({"app_version":"1","created_unix":1,"rack":{"slots":[]},"files":[{"orig":"o"}],"ui":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `kind`");
  auto rel = Backup::from_json(
      R"({"app_version":"1","created_unix":1,"rack":{"slots":[]},"files":[{"kind":"x","orig":"o"}]})");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message, "missing field `rel`");
  // A top-level array is taken as the fields by position, so an empty one is reported as too
  // short, not as a wrong type.
  EXPECT_EQ(Backup::from_json("[]").error().message,
            "invalid length 0, expected struct Backup with 5 elements");
}

TEST(RecordsBackup, SealedPlaintextNeverListsFiles) {
  Backup b;
  b.app_version = "2";
  b.rack.slots.push_back(RackSlot{"C:\\p.vst3", "C", "N", "V", false, "", std::nullopt});
  BackupFileNamer namer;
  // The dereference relies on the path having a last name; without one the namer returns an empty
  // result.
  b.files.push_back(*namer.add("C:\\p.vst3"));
  auto sealed = b.to_sealed_json();
  ASSERT_TRUE(sealed);
  EXPECT_NE(sealed->find(R"("files":[],"ui":null})"), std::string::npos) << *sealed;
  auto back = Backup::from_json(*sealed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->files.empty());
  EXPECT_EQ(back->rack, b.rack);
}

}  // namespace
}  // namespace quorvel::studio
