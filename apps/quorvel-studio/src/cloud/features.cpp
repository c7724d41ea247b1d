/*
 * Holds the commands built on the cloud client: the filter catalog, news, support messages and
 * publishing a rack. Lists come back as signed payloads, which are verified first and then read
 * into typed rows. Calls made for a device stop with the stored reason when the client has no
 * device id. Requests that just send something succeed when the service answers with a 2xx status
 * and JSON, and the content is not read further unless a value is needed.
 */
#include "quorvel/studio/cloud/features.hpp"

#include <algorithm>
#include <cmath>
#include "quorvel/base/json.hpp"
#include "quorvel/studio/core/stored_file.hpp"

namespace quorvel::studio::cloud {

namespace json = base::json;

namespace {

std::unexpected<Failure> bad_answer() {
  return std::unexpected(Failure(bad_answer_text));
}

// The one list member of a payload that a command reads; every other member is skipped.
template <class T, const char* Key>
struct ListPayload {
  // Optional, so that a missing list can be told from an empty one, which is a valid answer.
  std::optional<std::vector<T>> list;
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<ListPayload>("Payload", {json::field<&ListPayload::list>(Key)});
    return r;
  }
};
// Named arrays, because C++ does not accept a string literal as a template argument for a pointer.
constexpr char filters_key[] = "filters";
constexpr char items_key[] = "items";

// The list member of a payload text: missing, null or unreadable refuses the whole answer.
template <class T, const char* Key>
std::expected<std::vector<T>, Failure> read_list(const std::string& payload) {
  auto read = json::from_text<ListPayload<T, Key>>(payload);
  if (!read || !read->list) return bad_answer();
  return std::move(*read->list);
}

}  // namespace

std::optional<Applied> read_applied_filter(const std::filesystem::path& studio_dir) {
  return read_stored_file<Applied>(
      studio_dir / "vesko-applied.json",
      [](std::string_view text) { return Applied::from_json(text); }, small_stored_file_limit);
}

// Gets the signed catalog and fills in two members from local state: whether a newer version of
// the filter in use is offered, and which needed plugins are not installed.
std::expected<std::vector<CatalogFilter>, Failure> fetch_catalog(
    const CloudClient& client, std::span<const InstalledPlugin> installed) {
  auto payload = client.get_signed_text("/v1/filters", "catalog");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto filters = read_list<CatalogFilter, filters_key>(*payload);
  if (!filters) return filters;
  const std::optional<Applied> applied = read_applied_filter(client.studio_dir);
  std::vector<std::string> cids;
  cids.reserve(installed.size());
  for (const InstalledPlugin& p : installed) cids.push_back(p.cid);
  for (CatalogFilter& f : *filters) {
    // True just for the filter in use, and only when the offered version is greater: with version
    // 3 applied, an offer of 4 is an update and 3 is not. Without a record of an applied filter it
    // stays false for all.
    f.update = applied && applied->id == f.id && f.version > applied->version;
    f.missing = missing_needs(f, cids);
  }
  return filters;
}

const json::Record& News::json_record() {
  static const json::Record r = json::record<News>(
      "News",
      {json::field<&News::id>("id"), json::field<&News::ar>("ar"), json::field<&News::en>("en")});
  return r;
}

std::expected<std::vector<News>, Failure> fetch_news(const CloudClient& client) {
  auto answer = client.request("/v1/news", std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Does the same checks as get_signed_text, in two steps.
  auto payload = signed_payload_text(client, *answer, "news");
  if (!payload) return bad_answer();
  return read_list<News, items_key>(*payload);
}

const json::Record& Message::json_record() {
  static const json::Record r = json::record<Message>(
      "Message", {json::field<&Message::id>("id"), json::field<&Message::at>("at"),
                  json::field<&Message::vesko>("vesko"), json::field<&Message::text>("text")});
  return r;
}

std::expected<void, Failure> send_support_message(const CloudClient& client,
                                                  std::string_view text) {
  // Tested before the id is read, since reading the value of a failed expected is not allowed.
  if (!client.device_id) return std::unexpected(client.device_id.error());
  json::Object body{{"device", json::Value(*client.device_id)}, {"text", json::Value(text)}};
  auto answer = client.request("/v1/support/send", json::Value(std::move(body)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Sends a fresh random token and accepts only a signed answer that repeats it. The signature shows
// who wrote the list; the token shows that it answers this request and is not an earlier list
// delivered again.
std::expected<std::vector<Message>, Failure> list_support_messages(
    const CloudClient& client, const crypto::RandomSource& random) {
  if (!client.device_id) return std::unexpected(client.device_id.error());
  const std::optional<std::string> token = crypto::random_hex_token(16, random);
  // Without random bytes no request is sent, as a predictable token would prove nothing.
  if (!token) return std::unexpected(Failure(no_random_text));
  const std::string& nonce = *token;
  json::Object body{{"device", json::Value(*client.device_id)}, {"nonce", json::Value(nonce)}};
  auto answer = client.request("/v1/support/list", json::Value(std::move(body)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto payload = signed_payload_text(client, *answer, "support");
  if (!payload) return bad_answer();
  auto value = json::parse(*payload);
  const json::Value* echoed = value ? value->find("nonce") : nullptr;
  // Checked on the signed payload, not on the outer answer, whose other members are not covered by
  // the signature.
  if (!echoed || !echoed->is_string() || echoed->as_string() != nonce) return bad_answer();
  return read_list<Message, items_key>(*payload);
}

// Gives an amount between 0 and 1 in steps of 0.01: 0.456 becomes 0.46, 1.7 becomes 1 and NaN
// becomes 1. NaN needs its own case because std::clamp would let it through.
float published_focus_amount(float amount) {
  // Clamped first, so that every published filter carries an amount its readers can apply.
  const float clamped = std::isnan(amount) ? 1.0f : std::clamp(amount, 0.0f, 1.0f);
  return std::round(clamped * 100.0f) / 100.0f;
}

// Builds the configuration that is published: the main slots and the focus settings. Mixes and
// plugin paths are left out, as a path means nothing on another computer; readers find plugins by
// class id instead.
json::Value publish_config(const StudioRack& rack, std::string_view description) {
  json::Array slots;
  for (const RackSlot& slot : rack.slots) {
    ConfigSlot c{slot.cid, slot.name, slot.vendor, slot.bypass, slot.state_b64, slot.quick};
    // A ConfigSlot holds no path, so it always writes.
    slots.push_back(json::to_value(c).value_or(json::Value{}));
  }
  json::Object focus{
      {"on", json::Value(rack.ai_focus)},
      {"amount", json::Value(static_cast<double>(published_focus_amount(rack.ai_focus_amount)))}};
  json::Object config{{"schema", json::Value(std::uint32_t{1})},
                      {"description", json::Value(description)},
                      {"category", json::Value("")},
                      {"focus", json::Value(std::move(focus))},
                      {"slots", json::Value(std::move(slots))}};
  return json::Value(std::move(config));
}

// Sends the code together with the device id, which post_as_device adds.
std::expected<void, Failure> pair_publisher(const CloudClient& client, std::string_view code) {
  auto answer = client.post_as_device("/v1/studio/pair", json::Object{{"code", json::Value(code)}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Publishes the rack under a name and returns the version that the service gave it. An empty rack
// is refused before any request is made.
std::expected<std::uint64_t, Failure> publish_filter(const CloudClient& client,
                                                     const StudioRack& rack, std::string_view name,
                                                     std::string_view description) {
  if (rack.slots.empty()) return std::unexpected(Failure(no_filters_text));
  auto answer = client.post_as_device(
      "/v1/studio/filters",
      json::Object{{"config", publish_config(rack, description)}, {"name", json::Value(name)}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* version = answer->find("version");
  // A version of another kind, for example the string "4", is refused although the request itself
  // succeeded.
  if (!version || version->kind() != json::Kind::u64) return bad_answer();
  return version->as_u64();
}

}  // namespace quorvel::studio::cloud
