// The page's commands of the cloud service: the filter catalogue, news, support messages and
// publisher pairing and publishing. Each builds a fresh client and answers the service's codes as
// they come.
#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/cloud/features.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/session/session.hpp"

namespace json = quorvel::base::json;

namespace quorvel::studio::commands::body {
namespace {

// Two different failures end here: the service's error text is passed on unchanged, and a result
// that cannot be written as JSON answers with the writer's text. The result is taken by value so
// that both texts can be moved out.
template <class T>
CommandAnswer json_answer(std::expected<T, std::string> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  auto text = json::to_compact(*got);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

// For calls that succeed without a result: the page still gets valid JSON, the literal null.
CommandAnswer null_answer(std::expected<void, std::string> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  return std::string("null");
}

cloud::CloudClient client(CommandCall& call) {
  return call.services->cloud_client();
}

}  // namespace

CommandAnswer vesko_filters(CommandCall& call) {
  const cloud::CloudClient c = client(call);
  // The installed plug-ins are read anew for each request, so the catalogue is built against the
  // current list.
  const std::vector<InstalledPlugin> installed = call.services->installed_plugins();
  return json_answer(cloud::fetch_catalog(c, installed));
}

CommandAnswer vesko_news(CommandCall& call) {
  return json_answer(cloud::fetch_news(client(call)));
}

CommandAnswer support_send(CommandCall& call, const TextArgs& a) {
  return null_answer(cloud::send_support_message(client(call), a.text));
}

CommandAnswer support_list(CommandCall& call) {
  return json_answer(cloud::list_support_messages(client(call), call.services->random));
}

CommandAnswer publisher_pair(CommandCall& call, const CodeArgs& a) {
  return null_answer(cloud::pair_publisher(client(call), a.code));
}

// The rack snapshot comes first, so a session that cannot deliver it ends the command before a
// client is made or anything is published.
CommandAnswer publisher_send(CommandCall& call, const PublisherSendArgs& a) {
  auto rack = call.session->rack_snapshot(*call.services->clock);
  if (!rack) return std::unexpected(std::move(rack.error()));
  auto version = cloud::publish_filter(client(call), *rack, a.name, a.description);
  if (!version) return std::unexpected(std::move(version.error()));
  // The version goes out as a bare number, which is valid JSON without quotes.
  return std::to_string(*version);
}

}  // namespace quorvel::studio::commands::body
