#pragma once
// Sealed backups: one file holding the rack and the page's settings, encrypted under the user's
// password.
//
// File layout (no text encoding, no length fields): the magic "VESKOBK1" (8 bytes), the salt
// (16), the nonce (12), the ciphertext (as long as the plaintext) and the GCM tag (16). The key is
// PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes and the salt, 600,000 iterations; the cipher
// is AES-256-GCM with the magic as additional authenticated data. The plaintext is a `Backup` as
// compact JSON with an empty `files` list.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/studio/crypto/crypto.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio::backup {

inline constexpr std::string_view sealed_magic = "VESKOBK1";
inline constexpr std::size_t sealed_salt_size = 16;
inline constexpr std::size_t sealed_overhead =
    8 + sealed_salt_size + crypto::gcm_nonce_size + crypto::gcm_tag_size;  // 52
inline constexpr std::size_t sealed_max_file = 4'194'304;
inline constexpr std::size_t sealed_max_plaintext = sealed_max_file - sealed_overhead;
inline constexpr std::uint32_t sealed_iterations = 600'000;
inline constexpr std::size_t sealed_min_password = 8;  // Unicode scalar values

// The error codes the page turns into its own sentences, and the ones it shows as they are.
inline constexpr std::string_view short_password_text = "short_password";
inline constexpr std::string_view too_big_text = "too_big";
inline constexpr std::string_view not_a_backup_text = "not_a_backup";
inline constexpr std::string_view wrong_password_text = "wrong_password";
inline constexpr std::string_view no_random_text = "no_random";
inline constexpr std::string_view not_sealed_text = "not_sealed";

// Writes a sealed file: a fresh sibling temporary file (created where no entry of its name
// exists, flushed), then renamed over `path`; no folder is created. The system's message on
// failure, and the temporary file is removed.
std::expected<void, std::string> write_sealed_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Seals a plaintext: the password check, one draw of 28 random bytes (salt, then nonce), the key,
// the cipher and the size check. Gives the whole file or one error text.
std::expected<std::string, std::string> seal_plaintext(std::string_view plaintext,
                                                       std::string_view password,
                                                       const crypto::RandomSource& random);

// Builds the `Backup` of the rack and `ui` (the program's version, the clock's time) and seals its
// compact JSON. The plaintext is wiped once it is encrypted.
std::expected<std::string, std::string> seal_backup(const StudioRack& rack,
                                                    std::string_view password,
                                                    const base::json::Value& ui,
                                                    const base::Clock& clock,
                                                    const crypto::RandomSource& random);

// Checks and decrypts a sealed file: "not_a_backup" for a wrong size or magic, "wrong_password"
// when the tag does not match (a wrong password and a damaged file are not told apart).
std::expected<crypto::SecretBytes, std::string> open_sealed_plaintext(std::string_view file,
                                                                      std::string_view password);

struct OpenedBackup {
  StudioRack rack;  // relinked to the installed plug-ins
  base::json::Value ui;
  std::vector<std::string> missing;  // names of the dropped slots, in visiting order
};

// Opens a sealed file and relinks its rack to `installed` (taken by the caller before the bytes
// are looked at). The answered `ui` keeps the page's own keys only.
std::expected<OpenedBackup, std::string> open_sealed_backup(
    std::string_view file, std::string_view password,
    const std::vector<InstalledPlugin>& installed);

// Points the slot at the first installed plug-in of its class id (ASCII case ignored) and keeps
// it, or adds its name to `missing` and answers false (the slot is to be dropped).
bool relink_slot(const std::vector<InstalledPlugin>& installed, std::vector<std::string>& missing,
                 RackSlot& slot);

// Relinks the main slots, then each channel's slots in ascending order of channel name; dropped
// slots are removed, the channels stay.
std::vector<std::string> relink_rack(const std::vector<InstalledPlugin>& installed,
                                     StudioRack& rack);

}  // namespace quorvel::studio::backup
