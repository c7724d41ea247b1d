// The page's commands of cloud filters on the rack: fetching the service's plug-in files (with the
// first filter of a new installation), applying a filter, undoing the newest application, and
// the cloud status (device identity and whether there is anything to undo).
#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/cloud/filters.hpp"
#include "quorvel/studio/session/session.hpp"

namespace json = quorvel::base::json;

namespace quorvel::studio::commands::body {
namespace {

cloud::FetchServices filter_services(const CommandServices& s) {
  cloud::FetchServices f;
  f.clock = s.clock;
  f.installed_plugins = s.installed_plugins;
  f.documents_folder = s.documents_folder;
  f.plugin_downloads = s.plugin_downloads;
  f.scan_plugins = s.scan_plugins;
  return f;
}

CommandAnswer null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

}  // namespace

CommandAnswer vesko_filters_fetch(CommandCall& call) {
  const cloud::CloudClient client = call.services->cloud_client();
  auto got = cloud::fetch_cloud_filters(client, *call.session, filter_services(*call.services));
  if (!got) return std::unexpected(std::move(got.error()));
  const json::Value applied = got->applied ? json::Value(*got->applied) : json::Value(nullptr);
  return fmt::format(R"({{"files":{},"applied":{}}})", got->files, json::write(applied));
}

CommandAnswer vesko_filter_apply(CommandCall& call, const IdArgs& args) {
  const cloud::CloudClient client = call.services->cloud_client();
  return null_or_error(
      cloud::apply_cloud_filter(client, *call.session, args.id, filter_services(*call.services)));
}

CommandAnswer vesko_filter_undo(CommandCall& call) {
  const cloud::CloudClient client = call.services->cloud_client();
  return null_or_error(
      cloud::undo_cloud_filter(client, *call.session, filter_services(*call.services)));
}

CommandAnswer cloud_status(CommandCall& call) {
  const cloud::CloudClient client = call.services->cloud_client();
  const json::Value device_error =
      client.device_id ? json::Value(nullptr) : json::Value(client.device_id.error());
  const bool can_undo = cloud::find_undo_snapshot(client.studio_dir).has_value();
  return fmt::format(R"({{"device_error":{},"can_undo":{}}})", json::write(device_error),
                     can_undo ? "true" : "false");
}

}  // namespace quorvel::studio::commands::body
