/*
 * Brings the local plugin folders up to date with a signed list from the server. download_plugins
 * walks the list in order: it checks name and size, skips files that already match, fetches the
 * others into memory, checks their size, digest and signature or known digest, and only then swaps
 * them into place. The first failure ends the run, while files placed earlier stay.
 * PluginDownloads carries the folders, key, digest table and system calls, so another setup can
 * replace those that standard() fills in.
 */
#include "quorvel/studio/cloud/plugin_downloads.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "quorvel/base/files.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/crypto/digest.hpp"
#include "quorvel/studio/crypto/minisign.hpp"
#include "quorvel/studio/platform/http.hpp"
#include "quorvel/studio/plugins/plugins.hpp"

// The build's minisign public key (the update feed's), base64; none by default.
#ifndef QUORVEL_UPDATE_PUBKEY
#define QUORVEL_UPDATE_PUBKEY ""
#endif

namespace quorvel::studio {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// File name to the SHA-256 of the one build of it that installs without a signature. A build
// that ships accepted builds of "BalanceSPTeufelsbergReverb.dll", "DeeGate.vst3",
// "VedareEq.vst3", "LALA.vst3", "T-De-Esser 2.vst3" and "TDR Nova.vst3" lists their digests here;
// this one accepts signed files only.
constexpr std::string_view builtin_plugin_digests = "{}";

// fetch_file puts these three values over the ones that come with the client's own HTTP options.
constexpr std::string_view user_agent = "VESKO-DUO/1.0.4";
constexpr std::chrono::seconds connect_limit{8};
constexpr std::chrono::seconds total_limit{600};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows whatever follows the first point
// (and whatever spaces end the stem).
bool reserved_device_name(std::string_view name) {
  // Without a point, find gives npos and the whole name is the stem. "con .dll" gives "con " and,
  // once trimmed, "con", which is reserved.
  std::string stem = base::to_ascii_lowercase(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (std::string_view word : {"con", "prn", "aux", "nul"})
    if (stem == word) return true;
  // The length test keeps longer names usable: "COM1.vst3" is reserved, "com10.dll" is not.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The id is joined to the request address without escaping, so characters such as "/", "?" and "%"
// must not get through.
bool valid_file_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string fail_at(const fs::path& path, std::string_view message) {
  return fmt::format("{}: {}", base::path_to_utf8_lossy(path), message);
}

// Whether the file at `dest` is already the listed one.
bool already_installed(const fs::path& dest, const ServerPlugin& entry) {
  auto content = base::os::read_regular_file(dest, max_plugin_file_bytes);
  // A file that can't be read and one that yields no content both count as not installed, so the
  // entry is fetched.
  if (!content || !*content) return false;
  // The size is compared first, which spares hashing a file that can't match. The digest is
  // lowercase hex, so an entry listed in uppercase never matches.
  return (*content)->size() == entry.size && sha256_hex(**content) == entry.sha256;
}

// The body of the file, checked against its announced size while it arrives.
std::expected<std::string, std::string> fetch_file(const cloud::CloudClient& client,
                                                   const ServerPlugin& entry) {
  platform::HttpOptions options = client.http_options();
  options.user_agent = std::string(user_agent);
  options.connect_limit = connect_limit;
  options.total_limit = total_limit;
  platform::HttpRequest request;
  request.url = client.base_url + "/v1/plugins/" + entry.id;
  std::string body;
  bool too_big = false;
  platform::HttpHandler handler;
  // Only 2xx is accepted, so the text of an error page is not collected as a plugin.
  handler.on_head = [](const platform::HttpHead& head) {
    return head.status >= 200 && head.status <= 299;
  };
  handler.on_piece = [&](std::span<const std::uint8_t> piece) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    // Tested after appending, so the body can pass the listed size by at most one piece: with size
    // 10, 8 bytes and then 4 make 12 and stop the transfer. A body that is too short passes here
    // and is caught by download_plugins.
    if (body.size() > entry.size) {
      too_big = true;
      return false;
    }
    return true;
  };
  auto head = platform::http_exchange(options, request, handler);
  // Must come before the look at head: the stop was ours, and would otherwise be reported as being
  // offline.
  if (too_big) return std::unexpected(std::string(cloud::bad_answer_text));
  if (!head) {
    // A setup failure keeps its own message; every other kind is shown as being offline.
    if (head.error().kind == platform::HttpFailure::Setup)
      return std::unexpected(head.error().message);
    return std::unexpected(std::string(cloud::offline_text));
  }
  return body;
}

// Accepts a body in one of two ways: its digest is the one listed under this name, or the
// signature verifies with the update key and names this file. The digest must be that of the body
// passed in.
bool trusted(const PluginDownloads& setup, const ServerPlugin& entry, std::string_view digest,
             std::string_view body) {
  // A table that doesn't parse or isn't an object is no error; the signature then has to decide.
  if (auto table = json::parse(setup.known_plugin_digests); table && table->is_object()) {
    const json::Value* known = table->find(entry.name);
    if (known && known->is_string() && known->as_string() == digest) return true;
  }
  // Key and signature both arrive as base64 around minisign's own text form, so they are decoded
  // first and parsed afterwards.
  auto key_text = crypto::base64_text(setup.update_public_key);
  auto signature_text = crypto::base64_text(entry.signature);
  if (!key_text || !signature_text) return false;
  auto key = crypto::parse_minisign_public_key(*key_text);
  auto signature = crypto::parse_minisign_signature(*signature_text);
  if (!key || !signature) return false;
  auto comment = crypto::minisign_verify(
      *key, *signature, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  // The signature covers the content, not the name the list gives it. Requiring "file:" plus the
  // name, such as "file:TDR Nova.vst3", keeps a validly signed file from being installed under
  // another plugin's name.
  return comment && crypto::trusted_comment_has(*comment, "file:" + entry.name);
}

// The swap: the body goes to "<dest>.new", the old file aside to "<dest>.old", the new one into
// place; a failed last step puts the old file back.
std::expected<void, std::string> install(const PluginDownloads& setup, const fs::path& dest,
                                         std::string_view body) {
  const fs::path fresh = append_suffix(dest, ".new");
  const fs::path old = append_suffix(dest, ".old");
  std::error_code ec;
  // An interrupted run may have left this file behind, and write_new_file does not write over an
  // existing one.
  fs::remove(fresh, ec);
  auto written = base::os::write_new_file(fresh, body, true);
  if (!written) return std::unexpected(fail_at(dest, written.error().message));
  // False without an error means that the name was already taken, hence EEXIST.
  if (!*written) return std::unexpected(fail_at(dest, OsError::from_errno(EEXIST).message));
  fs::remove(old, ec);
  // symlink_status looks at the link itself, so a link whose target is gone is moved aside too. On
  // a first install there is nothing to move.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    // Windows lets a loaded DLL be renamed but not overwritten, so this step can work while the
    // plugin is in use.
    if (auto aside = setup.rename(dest, old); !aside)
      return std::unexpected(fail_at(dest, aside.error().message));
  }
  if (auto placed = setup.rename(fresh, dest); !placed) {
    // The result of putting the file back is dropped on purpose: the caller gets the error of the
    // failed placement, which is the cause.
    if (fs::exists(fs::symlink_status(old, ec))) (void)setup.rename(old, dest);
    return std::unexpected(fail_at(dest, placed.error().message));
  }
  // Deleting can fail while the old file is still loaded. That doesn't undo the install, and the
  // next one tries to remove it again.
  fs::remove(old, ec);
  return {};
}

// The list arrives as an object with an "items" array, not as a bare array.
struct PluginList {
  std::vector<ServerPlugin> items;
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<PluginList>("PluginList", {json::field<&PluginList::items>("items")});
    return r;
  }
};

}  // namespace

const json::Record& ServerPlugin::json_record() {
  static const json::Record r = json::record<ServerPlugin>(
      "ServerPlugin", {
                          json::field<&ServerPlugin::id>("id"),
                          json::field<&ServerPlugin::name>("name"),
                          json::field<&ServerPlugin::size>("size"),
                          json::field<&ServerPlugin::sha256>("sha256"),
                          json::field<&ServerPlugin::signature>("signature", json::defaulted),
                      });
  return r;
}

// The name becomes the last part of a path, so it must not lead out of the folder: separators and
// colons are not in the allowed set, and the first character can't be a point, which excludes
// "..". "TDR Nova.vst3" passes, "a/b.dll" doesn't.
bool valid_plugin_file_name(std::string_view name) {
  if (name.empty() || name.size() > max_plugin_name_bytes) return false;
  const std::string lower = base::to_ascii_lowercase(name);
  if (!lower.ends_with(".vst3") && !lower.ends_with(".dll")) return false;
  if (!is_ascii_alnum(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (is_ascii_alnum(c)) continue;
    if (std::string_view(" _.()+&-").find(c) == std::string_view::npos) return false;
  }
  return !reserved_device_name(name);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return base::hex_lower(crypto::sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

fs::path append_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  // += adds to the file name without a separator, where / would make a child path: "Gate.vst3"
  // becomes "Gate.vst3.new" in the same folder, so the later renames stay within one folder.
  out += fs::path(std::string(suffix));
  return out;
}

PluginDownloads PluginDownloads::standard() {
  PluginDownloads s;
  s.known_plugin_digests = std::string(builtin_plugin_digests);
  s.update_public_key = QUORVEL_UPDATE_PUBKEY;
  s.vst3_folder = default_plugin_folder(false);
  s.vst2_folder = default_plugin_folder(true);
  s.prepare_plugin_folders = [] { return studio::prepare_plugin_folders(); };
  s.append_event_log = [](std::string_view text) { studio::append_event_log(text); };
  s.rename = [](const fs::path& from, const fs::path& to) {
    return base::os::replace_file(from, to);
  };
  return s;
}

std::expected<std::uint64_t, std::string> download_plugins(const cloud::CloudClient& client) {
  return download_plugins(client, PluginDownloads::standard());
}

std::expected<std::uint64_t, std::string> download_plugins(const cloud::CloudClient& client,
                                                           const PluginDownloads& setup) {
  auto payload = client.get_signed_text("/v1/plugins", "plugins");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto list = json::from_text<PluginList>(*payload);
  if (!list) return std::unexpected(std::string(cloud::bad_answer_text));
  std::uint64_t count = 0;
  for (const ServerPlugin& entry : list->items) {
    // Checked before the name is used in a path and before the size is used as the limit for the
    // download.
    if (!valid_plugin_file_name(entry.name) || entry.size > max_plugin_file_bytes)
      return std::unexpected(std::string(cloud::bad_answer_text));
    // The lowercase copy makes "Gate.DLL" go to the VST2 folder as well.
    const bool vst2 = base::to_ascii_lowercase(entry.name).ends_with(".dll");
    const fs::path dest =
        (vst2 ? setup.vst2_folder : setup.vst3_folder) / base::utf8_to_path_lossy(entry.name);
    // A matching file costs no request and isn't counted.
    if (already_installed(dest, entry)) continue;
    if (!valid_file_id(entry.id)) return std::unexpected(std::string(cloud::bad_answer_text));
    auto body = fetch_file(client, entry);
    if (!body) return std::unexpected(std::move(body.error()));
    const std::string digest = sha256_hex(*body);
    if (body->size() != entry.size || digest != entry.sha256)
      return std::unexpected(std::string(bad_plugin_text));
    if (!trusted(setup, entry, digest, *body)) return std::unexpected(std::string(bad_plugin_text));
    // Called only once a file has passed its checks, so a run with nothing new doesn't touch the
    // folders.
    if (auto ready = setup.prepare_plugin_folders(); !ready)
      return std::unexpected(fail_at(dest, ready.error().message));
    if (auto done = install(setup, dest, *body); !done) return std::unexpected(done.error());
    setup.append_event_log("filter file from the server: " + entry.name);
    // Counts files placed in this run; if a later entry fails, the caller gets the error instead
    // of the count.
    ++count;
  }
  return count;
}

}  // namespace quorvel::studio
