/*
 * Turns a rack and the page's settings into a password-protected file and back. Sealing writes the
 * backup as JSON, derives a key from the password and a fresh salt, and encrypts with AES-256-GCM;
 * opening reverses this, then points the slots at the plugins installed here. Both directions
 * share one byte layout, so the offsets, the magic and the iteration count must change together or
 * existing files stop opening. Writing to disk is a separate step that goes through a temporary
 * file.
 */
#include "quorvel/studio/backup/sealed.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "backup_files.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/text.hpp"

#include "quorvel/studio/backup/backup.hpp"
#include "quorvel/studio/records/backup.hpp"

namespace quorvel::studio::backup {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Layout of a file: magic, salt, nonce, ciphertext, tag. The salt starts at 8, so the magic must
// be exactly 8 bytes long; the ciphertext is as long as the plaintext, and the tag follows it
// directly.
constexpr std::size_t salt_at = 8;
constexpr std::size_t nonce_at = salt_at + sealed_salt_size;
constexpr std::size_t cipher_at = nonce_at + crypto::gcm_nonce_size;

// The key of a file: PBKDF2-HMAC-SHA-256 over the password's bytes as they are.
std::expected<crypto::SecretBytes, std::string> derive_key(std::string_view password,
                                                           std::span<const std::uint8_t> salt) {
  crypto::SecretBytes key(crypto::aes256_key_size);
  // A copy in SecretBytes, so that the derivation reads the password from the same kind of buffer
  // that holds the key.
  const crypto::SecretBytes pw(password);
  if (auto k = crypto::pbkdf2_hmac_sha256(pw.span(), salt, sealed_iterations, key.span()); !k)
    return std::unexpected(std::string(not_sealed_text));
  return key;
}

// The key as the cipher takes it, in a buffer that is wiped at the end of the scope.
struct KeyCopy {
  explicit KeyCopy(const crypto::SecretBytes& k) { std::memcpy(key.data(), k.data(), key.size()); }
  // Not copyable, so the key bytes do not spread to a second KeyCopy by accident.
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  ~KeyCopy() { crypto::wipe(key.data(), key.size()); }
  crypto::Key key{};
};

// Numbers the temporary files of this process; together with the process id it keeps parallel
// writes to one path from sharing a temporary name.
std::atomic<unsigned long long> temp_sequence{0};

}  // namespace

// Writes the bytes to a temporary file beside the target and then moves it into place, so a failed
// write leaves an existing backup as it was. Each failure path tries to remove the temporary file
// and returns the message of the step that failed, not that of the cleanup.
std::expected<void, std::string> write_sealed_file(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  const auto n = temp_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  std::filesystem::path temp = path;
  // Appended to the full target name, which keeps it in the same folder: for process 42 and the
  // first write, "x" becomes "x.42-1.tmp".
  temp += fmt::format(".{}-{}.tmp", base::os::process_id(), n);
  std::error_code ec;
  if (auto w = files::write_new_file(temp, bytes); !w) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(std::move(w.error().message));
  }
  if (auto r = base::os::replace_file(temp, path); !r) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(std::move(r.error().message));
  }
  return {};
}

std::expected<std::string, std::string> seal_plaintext(std::string_view plaintext,
                                                       std::string_view password,
                                                       const crypto::RandomSource& random) {
  if (base::character_count(password) < sealed_min_password)
    return std::unexpected(std::string(short_password_text));
  // One draw: the salt, then the nonce.
  std::array<std::uint8_t, sealed_salt_size + crypto::gcm_nonce_size> drawn{};
  // An empty random source is refused like a failing one: without fresh bytes a salt and nonce
  // could repeat, and GCM must not reuse a nonce under one key.
  if (!random || !random(drawn)) return std::unexpected(std::string(no_random_text));
  const std::span<const std::uint8_t> salt(drawn.data(), sealed_salt_size);
  crypto::Nonce nonce{};
  std::memcpy(nonce.data(), drawn.data() + sealed_salt_size, nonce.size());

  auto key = derive_key(password, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string file(plaintext.size() + sealed_overhead, '\0');
  std::memcpy(file.data(), sealed_magic.data(), sealed_magic.size());
  // Salt and nonce were drawn in file order, so one copy fills both fields.
  std::memcpy(file.data() + salt_at, drawn.data(), drawn.size());
  auto* out = reinterpret_cast<std::uint8_t*>(file.data()) + cipher_at;
  KeyCopy k(*key);
  // The magic is authenticated along with the ciphertext; decryption has to pass the same bytes or
  // the tag will not match.
  auto tag = crypto::aes256_gcm_encrypt(k.key, nonce, bytes_of(sealed_magic), bytes_of(plaintext),
                                        {out, plaintext.size()});
  if (!tag) return std::unexpected(std::string(not_sealed_text));
  std::memcpy(file.data() + cipher_at + plaintext.size(), tag->data(), tag->size());
  if (plaintext.size() > sealed_max_plaintext) return std::unexpected(std::string(too_big_text));
  return file;
}

std::expected<std::string, std::string> seal_backup(const StudioRack& rack,
                                                    std::string_view password,
                                                    const base::json::Value& ui,
                                                    const base::Clock& clock,
                                                    const crypto::RandomSource& random) {
  // Checked here as well as in seal_plaintext, so a short password is refused before the rack is
  // written out as JSON.
  if (base::character_count(password) < sealed_min_password)
    return std::unexpected(std::string(short_password_text));
  Backup b;
  b.app_version = std::string(app_version);
  b.created_unix = clock.unix_ms() / 1000;
  b.rack = rack;
  b.ui = ui;
  auto text = b.to_sealed_json();
  if (!text) return std::unexpected(text.error().text());
  auto sealed = seal_plaintext(*text, password, random);
  // Runs whether or not sealing worked, since the plain JSON is no longer needed either way.
  crypto::wipe(text->data(), text->size());
  return sealed;
}

// Checks size and magic first, then derives the key from the stored salt and decrypts. A wrong
// password and damaged contents both make the tag fail, so they share one message; the plaintext
// is returned only when the tag matches.
std::expected<crypto::SecretBytes, std::string> open_sealed_plaintext(std::string_view file,
                                                                      std::string_view password) {
  // The lower bound also protects the subtraction below: a file shorter than the overhead would
  // wrap around to a huge length.
  if (file.size() < sealed_overhead || file.size() > sealed_max_file ||
      file.substr(0, sealed_magic.size()) != sealed_magic)
    return std::unexpected(std::string(not_a_backup_text));
  const auto bytes = bytes_of(file);
  // Length of the ciphertext; 0 is possible when the file holds nothing beyond the overhead.
  const std::size_t n = file.size() - sealed_overhead;
  crypto::Nonce nonce{};
  std::memcpy(nonce.data(), bytes.data() + nonce_at, nonce.size());
  crypto::Tag tag{};
  std::memcpy(tag.data(), bytes.data() + cipher_at + n, tag.size());
  auto key = derive_key(password, bytes.subspan(salt_at, sealed_salt_size));
  if (!key) return std::unexpected(std::string(wrong_password_text));
  KeyCopy k(*key);
  crypto::SecretBytes plain(n);
  if (!crypto::aes256_gcm_decrypt(k.key, nonce, bytes_of(sealed_magic), bytes.subspan(cipher_at, n),
                                  tag, plain.span()))
    return std::unexpected(std::string(wrong_password_text));
  return plain;
}

// Points a slot at the first installed plugin with the same class id, ignoring ASCII case. Just
// the path changes; the slot's other fields stay as the backup had them. Without a match the name
// is added to missing and the caller drops the slot.
bool relink_slot(const std::vector<InstalledPlugin>& installed, std::vector<std::string>& missing,
                 RackSlot& slot) {
  for (const InstalledPlugin& row : installed) {
    if (base::equal_ascii_nocase(row.cid, slot.cid)) {
      slot.path = row.path;
      return true;
    }
  }
  missing.push_back(slot.name);
  return false;
}

std::vector<std::string> relink_rack(const std::vector<InstalledPlugin>& installed,
                                     StudioRack& rack) {
  std::vector<std::string> missing;
  // Keeps the surviving slots in their order. The names of dropped ones gather in one list for the
  // main rack and its mixes, so a plugin missing from two places is listed twice.
  auto relink = [&](std::vector<RackSlot>& slots) {
    std::vector<RackSlot> kept;
    for (RackSlot& s : slots) {
      if (relink_slot(installed, missing, s)) kept.push_back(std::move(s));
    }
    slots = std::move(kept);
  };
  relink(rack.slots);
  for (auto& [name, mix] : rack.mixes) relink(mix.slots);
  return missing;
}

std::expected<OpenedBackup, std::string> open_sealed_backup(
    std::string_view file, std::string_view password,
    const std::vector<InstalledPlugin>& installed) {
  auto plain = open_sealed_plaintext(file, password);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto b = Backup::from_json(plain->view());
  // Decryption worked here, so the password was right; text that does not read as a backup gets
  // the other message.
  if (!b) return std::unexpected(std::string(not_a_backup_text));
  OpenedBackup out;
  out.rack = std::move(b->rack);
  // The page's settings go back whole (the page keeps only its own keys of them).
  out.ui = std::move(b->ui);
  out.missing = relink_rack(installed, out.rack);
  return out;
}

}  // namespace quorvel::studio::backup
