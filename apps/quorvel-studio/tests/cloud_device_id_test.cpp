// The device id: the SMBIOS walk and string lookup on synthetic tables, the junk serials, the
// identity text, and the firmware-table call.
#include <gtest/gtest.h>

#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/cloud/device_id.hpp"
#ifndef _WIN32
#include "quorvel/os/firmware_sim.hpp"
#endif

namespace quorvel::studio::cloud {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One structure: type, formatted area after the two header bytes, then the raw string set bytes.
Bytes structure(std::uint8_t type, Bytes formatted, std::string_view strings) {
  Bytes out;
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(formatted.size() + 2));
  for (std::uint8_t b : formatted) out.push_back(b);
  for (char c : strings) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// A baseboard with manufacturer, product and serial as strings 1, 2 and 3.
Bytes baseboard(std::string_view m, std::string_view p, std::string_view s) {
  std::string set =
      std::string(m) + '\0' + std::string(p) + '\0' + "v1" + '\0' + std::string(s) + '\0' + '\0';
  return structure(2, {0x10, 0x00, 1, 2, 3, 4}, set);
}

Bytes firmware(std::initializer_list<Bytes> structures) {
  Bytes raw{0, 3, 4, 0, 0, 0, 0, 0};
  for (const Bytes& s : structures)
    for (std::uint8_t b : s) raw.push_back(b);
  return raw;
}

const std::string golden = "eb090f5bf7b3a133bf3d3526987bc696815e529b2f5452abb1f3b74de33c640f";

TEST(DeviceId, GoldenIdAndIdentityText) {
  EXPECT_EQ(device_id_from_strings("Acme", "B450", "ab-12 cd"), golden);
  EXPECT_EQ(device_id_from_firmware(firmware({baseboard("Acme", "B450", "ab-12 cd")})), golden);
  // Upper-casing and trimming: the same id; a serial without its separators is another board.
  EXPECT_EQ(device_id_from_strings(" ACME\t", "b450 ", "\u3000AB-12 CD"), golden);
  EXPECT_NE(device_id_from_strings("Acme", "B450", "AB12CD"), golden);
  // The full upper-case mapping: "ß" becomes "SS".
  EXPECT_EQ(device_id_from_strings("Stra\u00dfe", "", "QX-7781"),
            device_id_from_strings("STRASSE", "", "QX-7781"));
  // Empty manufacturer and product (string number 0) still give an id (three NULs in a row).
  auto id = device_id_from_firmware(
      firmware({structure(2, {0, 0, 0, 0, 0, 1}, std::string("QX-7781\0\0", 9))}));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, device_id_from_strings("", "", "QX-7781"));
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DeviceId, JunkSerials) {
  for (const char* junk : {"", "0", "ABC", "A-B-C", "00000000", "..FFFF..FF", "zzzz",
                           "Default string", "To Be Filled By O.E.M.", "Not Applicable", "Invalid",
                           "Empty", "None", "SerialNumber", "123456789", "X123456Y", "NONE123"})
    EXPECT_TRUE(is_junk_serial(junk)) << junk;
  for (const char* good : {"AB-CD", "0000000A", "NON3", "12345", "ab-12 cd"})
    EXPECT_FALSE(is_junk_serial(good)) << good;
  // A junk serial has no id.
  EXPECT_EQ(device_id_from_firmware(firmware({baseboard("Acme", "B450", "Default string")})),
            std::unexpected(std::string("no_board_serial")));
}

TEST(DeviceId, StructureWalk) {
  const auto no = std::unexpected(std::string("no_board_serial"));
  const Bytes bios = structure(0, {0, 0, 1}, std::string("BIOS\0\0", 6));
  const Bytes end = structure(127, {0, 0}, std::string("\0\0", 2));
  struct Case {
    const char* what;
    Bytes raw;
    std::expected<std::string, std::string> id;
  };
  const Case cases[] = {
      {"baseboard after other structures",
       firmware({bios, baseboard("Acme", "B450", "ab-12 cd"), end}), golden},
      {"type 2 of length 4 to 7 skipped",
       firmware({structure(2, {0, 0, 1, 2, 3}, std::string("X\0Y\0Z\0\0", 7)),
                 baseboard("Acme", "B450", "ab-12 cd")}),
       golden},
      {"no baseboard before the end", firmware({bios, end}), no},
      {"formatted length under 4", firmware({Bytes{0, 3, 0, 0, 0, 0}}), no},
      {"table ending inside a string set",
       firmware({bios, Bytes{2, 8, 0, 0, 1, 2, 0, 3, 'A', 0, 'B'}}), no},
      {"string set running past the data", firmware({Bytes{2, 30, 0, 0, 1, 2, 0, 3}}), no},
      {"fewer than 12 bytes", Bytes{0, 3, 4, 0, 0, 0, 0, 0, 2, 8, 0}, no},
  };
  for (const Case& c : cases) EXPECT_EQ(device_id_from_firmware(c.raw), c.id) << c.what;
}

TEST(DeviceId, StringNumbers) {
  // Strings A and B; string numbers 0, 1, 2 and 3 at offsets 4 to 7.
  const Bytes table = structure(2, {0, 0, 0, 1, 2, 3}, std::string("A\0B\0\0", 5));
  auto board = find_baseboard(table);
  ASSERT_TRUE(board);
  ASSERT_EQ(board->strings.size(), 2u);
  EXPECT_EQ(smbios_string(*board, 4), "");
  EXPECT_EQ(smbios_string(*board, 5), "A");
  EXPECT_EQ(smbios_string(*board, 6), "B");
  EXPECT_EQ(smbios_string(*board, 7), "");
  // An empty string set holds one empty string; a bad UTF-8 byte becomes U+FFFD, blanks trimmed.
  const Bytes empty_set = structure(2, {0, 0, 1, 1, 0, 1}, std::string("\0\0", 2));
  auto empty = find_baseboard(empty_set);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->strings.size(), 1u);
  EXPECT_EQ(smbios_string(*empty, 4), "");
  const Bytes lossy_set = structure(2, {0, 0, 1, 1, 0, 1}, std::string(" \xff x \0\0", 7));
  auto lossy = find_baseboard(lossy_set);
  ASSERT_TRUE(lossy);
  EXPECT_EQ(smbios_string(*lossy, 4), "\xef\xbf\xbd x");
  // Serial string number 0: empty serial, no id.
  EXPECT_EQ(device_id_from_firmware(
                firmware({structure(2, {0, 0, 1, 2, 0, 0}, std::string("Acme\0B450\0\0", 11))})),
            std::unexpected(std::string("no_board_serial")));
}

#ifndef _WIN32
TEST(DeviceId, FirmwareCall) {
  struct Reset {
    ~Reset() { os::sim::reset_firmware_table(); }
  } reset;
  // The built-in table has a usable board; the client carries its id and the build's key.
  auto built_in = device_id();
  ASSERT_TRUE(built_in) << built_in.error();
  EXPECT_EQ(*built_in, device_id_from_firmware(os::sim::builtin_firmware_table()).value());
  const CloudClient client = CloudClient::make();
  EXPECT_EQ(client.device_id, built_in);
  EXPECT_EQ(client.public_key.size(), 44u);
  EXPECT_EQ(client.base_url.back() == '/', false);

  os::sim::set_firmware_table(firmware({baseboard("Acme", "B450", "ab-12 cd")}));
  EXPECT_EQ(device_id(), golden);
  // The table is read anew on every call: a changed board gives its own id at once.
  os::sim::set_firmware_table(firmware({baseboard("Acme", "B450", "None")}));
  EXPECT_EQ(CloudClient::make().device_id, std::unexpected(std::string("no_board_serial")));
  os::sim::set_firmware_table(std::nullopt);  // size 0
  EXPECT_EQ(device_id(), std::unexpected(std::string("no_board_serial")));
  os::sim::set_firmware_table(firmware({baseboard("Acme", "B450", "ab-12 cd")}));
  os::sim::set_firmware_growth(16);  // the read returns more than the buffer holds
  EXPECT_EQ(device_id(), std::unexpected(std::string("no_board_serial")));
}
#endif

}  // namespace
}  // namespace quorvel::studio::cloud
