/*
 * Finds, fetches, verifies and starts an update of the running application. A builder collects
 * settings, headers and hooks and checks them once; the updater it yields is then used in the
 * order check, download, install. The check turns a JSON feed into a release only if its version
 * is newer than the running one, the download returns bytes only after their signature holds, and
 * the install writes those bytes to a new folder and hands them to the platform's launcher before
 * the process exits. Network, random source, launcher and process exit are reached through one
 * shared platform object, so they can be replaced. Failures come back as texts in the returned
 * value.
 */
#include "quorvel/studio/shell/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/platform/installer_start.hpp"
#include "quorvel/studio/shell/shell.hpp"

namespace json = quorvel::base::json;
namespace fs = std::filesystem;

namespace quorvel::studio::shell {
namespace {

// Upper bound for the feed body, 1048576 bytes. check() enforces it while the pieces arrive, so
// the body held in memory does not grow past it.
constexpr std::size_t max_feed_bytes = 1024 * 1024;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Reads decimal digits only: an empty text, a sign or a space gives nullopt, and so does a number
// too large for 64 bits. 18446744073709551615 is still read, one more is not.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// parse_semver() relies on this: a bare "-" or "+" at the end leaves an empty identifier, which
// ident_ok() then refuses.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool ident_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Takes the list by value, so the Accept line goes into this request's copy and the updater's own
// headers stay as built for the next request.
std::vector<platform::HttpHeader> with_accept(std::vector<platform::HttpHeader> headers,
                                              std::string_view accept) {
  headers.push_back({"Accept", std::string(accept)});
  return headers;
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The casts to unsigned bytes come first because char may be signed, and a byte of 0x80 or more
// would otherwise spread its sign into the upper bits. The caller must ensure that at + 1 lies
// inside the text; le32() needs at + 3.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

}  // namespace

// The key that check() looks up in the feed's "platforms" object, fixed when the program is
// compiled. A feed must spell it exactly like this.
std::string_view update_platform() {
#ifdef _WIN32
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

// Writes the normal form, without any leading "v" the parsed text had: pre-release parts "rc" and
// "1" with build "7" on 1.2.3 give "1.2.3-rc.1+7".
std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// Takes the text apart from its end: build, then pre-release, then the three numbers. Any part
// that breaks the rules makes the whole result nullopt.
std::optional<SemVer> parse_semver(std::string_view text) {
  text = strip_v(text);
  SemVer v;
  // The build part must be cut off before the dash is searched, since it may contain dashes
  // itself: in "1.2.3+a-b" the dash belongs to the build and starts no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (const std::string& id : split(v.build, '.'))
      if (!ident_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (const std::string& id : v.pre) {
      // Numeric identifiers may not start with a zero, except "0" itself. compare_semver() depends
      // on this when it orders numbers by their length.
      if (!ident_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string> nums = split(text, '.');
  if (nums.size() != 3) return std::nullopt;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    // "01" is refused but "0" is accepted; a missing, signed or overflowing number fails in
    // read_u64() just below.
    if (nums[i].size() > 1 && nums[i][0] == '0') return std::nullopt;
    auto n = read_u64(nums[i]);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  return v;
}

// Returns -1, 0 or 1. The build part is left out, so versions that differ only there are equal and
// check() offers no update between them.
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, the version without a pre-release is the higher one. For 1.2.0 against
  // 1.2.0-rc this compares true with false and gives 1; if neither has a pre-release it gives 0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    // Numbers are compared as text, shorter first, so they may have more digits than an integer
    // can hold: "9" is below "10" because 1 is less than 2, and "12" is below "15" by their
    // characters.
    if (an && bn) {
      if (int c = cmp(a.pre[i].size(), b.pre[i].size())) return c;  // no leading zeros
      if (int c = cmp(a.pre[i], b.pre[i])) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
      return an ? -1 : 1;
    } else if (int c = cmp(a.pre[i], b.pre[i])) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the longer list wins: "alpha" is below
  // "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

// Checks a timestamp and rewrites it for display, keeping its own offset instead of converting to
// another zone. The hour loses its leading zero while the other fields keep theirs: a time of
// 09:07:03.120Z ends as "9:07:03.12 +00:00:00".
std::optional<std::string> display_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    if (at + n > s.size()) return std::nullopt;
    auto v = read_u64(s.substr(at, n));
    if (!v) return std::nullopt;
    return static_cast<unsigned>(*v);
  };
  // Twenty characters are the least possible: nineteen for date and time and one for "Z". This
  // test comes first because the indexes after it, and the zone's start at 19, rely on that
  // length.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
       second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // February is listed with 29 days, and the condition below takes the 29th away again in years
  // that are not leap years. The month is tested before it is used as an index, so 0 or 13 does
  // not reach the table.
  static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] ||
      (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && is_digit(s[at])) fraction.push_back(s[at++]);
    // A dot needs one to nine digits after it. Trailing zeros are then dropped down to a single
    // digit, so ".500" becomes "5" and ".000" becomes "0"; a time without a fraction also shows
    // "0".
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty() || fraction == "0") fraction = "0";
  std::string offset;
  // All that is left must be the zone, so extra text after it is refused too.
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = "+00:00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = read_u64(zone.substr(1, 2)), om = read_u64(zone.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = fmt::format("{}{:02}:{:02}:00", zone[0], *oh, *om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute,
                     *second, fraction, offset);
}

// Supplies the words for download()'s error text, such as "404 Not Found". They come from this
// table, not from the server's answer, and a code that is not listed gets a fixed text.
std::string_view status_reason(int status) {
  struct Entry {
    int code;
    std::string_view reason;
  };
  static constexpr Entry table[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& e : table)
    if (e.code == status) return e.reason;
  return "<unknown status code>";
}

// Judges by the leading bytes alone, never by a name or an address. install() calls it twice: on
// the bytes it is given and on what it reads back from disk.
std::optional<InstallerKind> installer_kind(std::string_view b) {
  static constexpr unsigned char compound[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (b.size() >= 512 && std::memcmp(b.data(), compound, sizeof compound) == 0)
    return InstallerKind::Msi;
  if (b.size() >= 64 && b[0] == 'M' && b[1] == 'Z') {
    // The offset field at 0x3C takes four bytes and ends at byte 64, which is why 64 bytes are
    // required first.
    const std::uint32_t pe = le32(b, 0x3C);
    // The 24 bytes are the 4-byte signature and the 20-byte COFF header. The offset comes from the
    // file, so it is compared with size minus 24, which cannot wrap because the size is at least
    // 64; adding to the offset could wrap where size_t has 32 bits.
    if (pe <= b.size() - 24 && std::memcmp(b.data() + pe, "PE\0\0", 4) == 0) {
      // A program for x64 or x86 (the COFF header's machine field).
      const std::uint16_t machine = le16(b, pe + 4);
      if (machine == 0x8664 || machine == 0x014C) return InstallerKind::Exe;
    }
  }
  return std::nullopt;
}

// A package is an argument to msiexec and must directly follow "/i"; a program is started itself.
// No part of the command comes from the feed.
InstallerCommand installer_command(InstallerKind kind, const fs::path& file,
                                   const fs::path& msiexec) {
  if (kind == InstallerKind::Msi) return {kind, msiexec, {"/i", file, "/passive"}};
  return {kind, file, {"/passive"}};
}

// Feed and download start from the same HTTP options, but the download gets a total limit of one
// hour, as an installer can be far larger than the feed.
UpdaterPlatform system_updater_platform(const platform::HttpOptions& http) {
  UpdaterPlatform p;
  p.exchange = platform::http_exchange;
  p.feed_http = http;
  p.download_http = http;
  p.download_http.total_limit = std::chrono::hours(1);
  p.launcher = make_system_installer_launcher();
  p.msiexec = system_msiexec_path();
  p.work_parent = app_data_dir();
  p.random = crypto::system_random;
  p.exit_process = [](int code) { exit_process_now(code); };
  return p;
}

UpdaterBuilder::UpdaterBuilder(std::optional<UpdaterSettings> settings, Version current,
                               UpdaterPlatform platform)
    : settings_(std::move(settings)), current_(current), platform_(std::move(platform)) {}

// Replaces an earlier header of the same name, ignoring ASCII case, so the last call wins and a
// name set here is sent once.
UpdaterBuilder& UpdaterBuilder::header(std::string name, std::string value) {
  std::erase_if(headers_, [&](const platform::HttpHeader& h) {
    return base::equal_ascii_nocase(h.name, name);
  });
  headers_.push_back({std::move(name), std::move(value)});
  return *this;
}

// The counterpart to the before-exit hook: install() calls it when the launcher fails, after that
// hook has already run, so it should bring back what the other one stopped. Either hook may be
// left unset.
UpdaterBuilder& UpdaterBuilder::on_start_failed(std::function<void()> hook) {
  start_failed_ = std::move(hook);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(std::function<void()> hook) {
  before_exit_ = std::move(hook);
  return *this;
}

// Checks the settings in a fixed order and reports the first problem. The error's flag is true
// only when settings or endpoint are absent, which lets a caller tell an updater that is not
// configured from one configured wrongly. The builder is not changed and can build again.
std::expected<Updater, UpdaterBuildError> UpdaterBuilder::build() const {
  if (!settings_ || settings_->endpoint.empty())
    return std::unexpected(UpdaterBuildError{true, std::string(no_endpoints_text)});
  if (!settings_->endpoint.starts_with("https://"))
    return std::unexpected(UpdaterBuildError{false, std::string(insecure_endpoint_text)});
  // The one installer mode this updater knows; its switch is ours, never the feed's.
  if (settings_->windows_install_mode != "passive")
    return std::unexpected(
        UpdaterBuildError{false, "unsupported installer mode: " + settings_->windows_install_mode});
  // The setting holds base64 of the key's text, so it is decoded here before the key itself is
  // parsed. A failed decoding gets an error text of its own.
  auto key_text = crypto::base64_text(settings_->pubkey);
  auto key = key_text ? crypto::parse_minisign_public_key(*key_text)
                      : std::expected<crypto::MinisignPublicKey, std::string>(
                            std::unexpected(std::string("invalid minisign public key")));
  if (!key) return std::unexpected(UpdaterBuildError{false, key.error()});
  Updater u;
  u.endpoint_ = settings_->endpoint;
  u.key_ = *key;
  // The running version has no pre-release part, so a feed announcing 1.2.0-rc offers nothing to a
  // running 1.2.0.
  u.current_ = SemVer{static_cast<std::uint64_t>(current_.major),
                      static_cast<std::uint64_t>(current_.minor),
                      static_cast<std::uint64_t>(current_.patch),
                      {},
                      {}};
  u.require_signed_version_ = settings_->require_signed_version;
  u.headers_ = headers_;
  u.before_exit_ = before_exit_;
  u.start_failed_ = start_failed_;
  u.platform_ = std::make_shared<const UpdaterPlatform>(platform_);
  return u;
}

// An empty optional means that the feed is valid but holds nothing newer; an error means that the
// request failed or the feed is unusable.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  platform::HttpRequest req;
  req.url = endpoint_;
  req.headers = with_accept(headers_, "application/json");
  std::string body;
  bool too_big = false;
  platform::HttpHandler handler;
  // Any status is let through here; it is judged after the exchange.
  handler.on_head = [](const platform::HttpHead&) { return true; };
  handler.on_piece = [&](std::span<const std::uint8_t> piece) {
    if (body.size() + piece.size() > max_feed_bytes) {
      too_big = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto head = platform_->exchange(platform_->feed_http, req, handler);
  // When the size limit stopped the transfer, head may hold an error. The limit is therefore
  // tested before head is read, and the caller gets the text for an invalid release instead of a
  // transport error.
  if (!head && !too_big) return std::unexpected(head.error().message);
  if (too_big || head->status < 200 || head->status > 299) return fail(invalid_release_text);

  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fail(invalid_release_text);
  const json::Value& feed = *parsed;
  auto text_of = [](const json::Value* v) -> std::optional<std::string> {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  // An absent or null field is fine and leaves out empty; a value of another type returns false
  // and makes the whole feed invalid.
  auto optional_text = [&](std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = feed.find(key);
    if (v == nullptr || v->is_null()) return true;
    out = text_of(v);
    return out.has_value();
  };
  auto version_text = text_of(feed.find("version"));
  auto version = version_text ? parse_semver(*version_text) : std::nullopt;
  if (!version) return fail(invalid_release_text);
  Release r;
  r.version = version->text();
  std::optional<std::string> date;
  if (!optional_text("notes", r.notes) || !optional_text("pub_date", date))
    return fail(invalid_release_text);
  if (date) {
    r.date = display_date(*date);
    if (!r.date) return fail(invalid_release_text);
  }
  // A feed may carry url and signature at its top level or per platform. Once "platforms" is
  // present only the entry in it counts, with no way back to the top level.
  const json::Value* entry = &feed;
  if (const json::Value* platforms = feed.find("platforms")) {
    if (!platforms->is_object()) return fail(invalid_release_text);
    entry = platforms->find(update_platform());
    if (entry == nullptr)
      return std::unexpected(fmt::format(
          "the platform `{}` was not found in the response `platforms` object", update_platform()));
  }
  auto url = entry->is_object() ? text_of(entry->find("url")) : std::nullopt;
  auto signature = entry->is_object() ? text_of(entry->find("signature")) : std::nullopt;
  // Tested before the versions are compared, so a feed lacking either field is an error even when
  // it announces nothing newer.
  if (!url || !signature) return fail(invalid_release_text);
  r.url = std::move(*url);
  r.signature = std::move(*signature);
  // No downgrades and no reinstall of the running version.
  if (compare_semver(*version, current_) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

// Collects the whole file in memory and returns it only after the signature has been checked.
// Progress is reported for each piece before that check, so a full count does not yet mean an
// accepted update.
std::expected<std::string, std::string> Updater::download(const Release& release,
                                                          const DownloadProgress& progress) const {
  if (!release.url.starts_with("https://"))
    return fail("the update's download address must use a secure protocol like `https`");
  platform::HttpRequest req;
  req.url = release.url;
  req.headers = with_accept(headers_, "application/octet-stream");
  std::string file;
  std::optional<std::uint64_t> total;
  std::optional<std::string> refused;
  platform::HttpHandler handler;
  handler.on_head = [&](const platform::HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = fmt::format("`Download request failed with status: {} {}`", head.status,
                            status_reason(head.status));
      return false;
    }
    // An absent or unreadable length leaves the total empty. The declared length only allows an
    // early refusal; on_piece counts the bytes that really arrive and enforces the same limit.
    if (auto length = head.header("Content-Length")) total = read_u64(*length);
    if (total && *total > max_update_bytes) {
      refused = fmt::format("the update is larger than {} bytes", max_update_bytes);
      return false;
    }
    return true;
  };
  handler.on_piece = [&](std::span<const std::uint8_t> piece) {
    if (file.size() + piece.size() > max_update_bytes) {
      refused = fmt::format("the update is larger than {} bytes", max_update_bytes);
      return false;
    }
    file.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    progress(piece.size(), total);
    return true;
  };
  auto head = platform_->exchange(platform_->download_http, req, handler);
  // Our own refusal goes first, because it names the reason better than whatever the exchange
  // reports after a handler has stopped it.
  if (refused) return std::unexpected(std::move(*refused));
  if (!head) return std::unexpected(head.error().message);

  // The signature: base64 of the signature file, from the key of this build, naming the version.
  auto signature_text = crypto::base64_text(release.signature);
  if (!signature_text)
    return fail(
        "The signature could not be decoded as base64; it must be the content of the release's "
        "signature file");
  auto signature = crypto::parse_minisign_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  auto comment = crypto::minisign_verify(
      key_, *signature, std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  if (!comment) return std::unexpected(comment.error());
  // Without this setting a valid signature is enough, and the version in the signed comment is not
  // read.
  if (!require_signed_version_) return file;
  auto signed_version = crypto::trusted_comment_field(*comment, "version:");
  if (!signed_version)
    return fail(
        "The signature does not state the version it was signed for, which this updater requires; "
        "the release must be signed and published again");
  // Compares texts apart from leading "v"s: "v1.4.0" matches "1.4.0", but "1.4.0+a" does not,
  // although compare_semver() would call them equal.
  if (strip_v(*signed_version) != strip_v(release.version))
    return std::unexpected(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The "
        "endpoint response may have been tampered with to force installing a different release.",
        *signed_version, release.version));
  return file;
}

// Checks only the kind of the bytes, not their signature, so the caller must pass what download()
// returned. On success the process normally ends in here.
std::expected<void, std::string> Updater::install(std::string_view bytes) const {
  const UpdaterPlatform& p = *platform_;
  const auto kind = installer_kind(bytes);
  if (!kind) return fail(invalid_binary_text);

  // A new folder of the user's own under a random name, the file written there once.
  const std::optional<std::string> token = crypto::random_hex_token(16, p.random);
  if (!token) return fail("the system's random source failed");
  if (auto made = base::create_folders(p.work_parent); !made)
    return std::unexpected(
        fmt::format("{}: {}", base::path_to_utf8_lossy(p.work_parent), made.error().text()));
  const fs::path folder = p.work_parent / ("update-" + *token);
  if (auto made = platform::make_private_folder(folder); !made)
    return std::unexpected(
        fmt::format("{}: {}", base::path_to_utf8_lossy(folder), made.error().text()));
  const fs::path file = folder / (*kind == InstallerKind::Msi ? "update.msi" : "update.exe");
  // Errors of the removal are dropped, so that the caller sees the failure that led to it.
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  auto written = base::os::write_new_file(file, bytes, true);
  if (!written || !*written) {
    // A false result without an error is reported as a file that already exists.
    const base::OsError error = written ? base::OsError::from_errno(EEXIST) : written.error();
    discard();
    return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(file), error.text()));
  }
  // What lies on disk is what was verified, and is an installer of the same kind.
  auto back = base::os::read_regular_file(file, max_update_bytes);
  if (!back || !*back || **back != bytes || installer_kind(**back) != kind) {
    discard();
    return fail(invalid_binary_text);
  }

  // Runs only now, after the steps that can fail on the file are done, so those failures leave the
  // application undisturbed. It must still precede the launch, because the process exits right
  // after it.
  if (before_exit_) before_exit_();
  if (auto started = p.launcher->start(installer_command(*kind, file, p.msiexec)); !started) {
    // The program stays: what the exit hook stopped runs again.
    if (start_failed_) start_failed_();
    discard();
    return std::unexpected(std::move(started.error()));
  }
  // The folder is left in place, since the installer just started still needs the file in it. The
  // return below matters only if the supplied exit function comes back.
  p.exit_process(0);
  return {};
}

}  // namespace quorvel::studio::shell
