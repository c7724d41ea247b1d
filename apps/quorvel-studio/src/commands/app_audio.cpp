/*
 * Answers the page's commands on per-application audio: listing the applications, sending their
 * processes to an output, and fetching icons, with results as JSON text. The system is reached
 * through AppAudioServices, which can be replaced as a whole. audio_apps has to succeed before
 * set_app_output can move a process, because it fills listed_pids_, which both use under
 * listed_mutex_.
 */
#include "quorvel/studio/commands/app_audio.hpp"

#include <fmt/format.h>
#include <exception>
#include <utility>

#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"

namespace json = quorvel::base::json;

namespace quorvel::engine {

// The pointer is unnamed and never read; its type alone selects this overload. The record is built
// on the first call and shared afterwards.
const json::Record& json_record(const AudioApp*) {
  static const json::Record r =
      json::record<AudioApp>("AudioApp", {
                                             json::field<&AudioApp::name>("name"),
                                             json::field<&AudioApp::exe>("exe"),
                                             json::field<&AudioApp::pids>("pids"),
                                             json::field<&AudioApp::playing_on>("playing_on"),
                                             json::field<&AudioApp::chosen>("chosen"),
                                         });
  return r;
}

}  // namespace quorvel::engine

namespace quorvel::studio::commands {
namespace {

constexpr std::string_view log_target = "quorvel_studio::commands";
// The answer of a blocking job that ended without returning.
constexpr std::string_view failed_task_text = "the background task failed";

}  // namespace

AppAudioServices default_app_audio_services() {
  AppAudioServices s;
  s.list_apps = [] { return engine::list_audio_apps(); };
  s.find_endpoint = [](engine::Direction d, std::string_view text) {
    return engine::find_endpoint(d, text);
  };
  s.set_endpoint = [](std::span<const std::uint32_t> pids, std::optional<std::string_view> id) {
    return engine::set_app_endpoint(pids, id);
  };
  s.extract_icons = [](std::span<const std::string> paths) {
    return icons::extract_app_icons(paths);
  };
  return s;
}

AppAudioCommands::AppAudioCommands(AppAudioServices services) : services_(std::move(services)) {}

CommandAnswer AppAudioCommands::audio_apps() {
  try {
    // Runs outside the lock, so a slow listing doesn't hold up set_app_output. If it fails, the
    // ids of the previous list stay valid.
    auto apps = services_.list_apps();
    if (!apps) return std::unexpected(apps.error().text());
    {
      std::lock_guard lock(listed_mutex_);
      // Ids of ended processes must go, since Windows can give the same number to an unrelated
      // process later.
      listed_pids_.clear();
      for (const engine::AudioApp& app : *apps)
        listed_pids_.insert(app.pids.begin(), app.pids.end());
    }
    auto text = json::to_answer(*apps);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
  } catch (const std::exception& e) {
    base::log::error(log_target, "audio_apps failed: {}", e.what());
    return std::unexpected(std::string(failed_task_text));
  }
}

CommandAnswer AppAudioCommands::set_app_output(std::span<const std::uint32_t> pids,
                                               const std::optional<std::string>& output) {
  try {
    // Only processes that the latest application list showed may be moved: the page never has
    // other ids, and any other id would reach a process that plays no audio here.
    {
      std::lock_guard lock(listed_mutex_);
      // Every id is checked before anything is moved, so one unknown id refuses the whole request.
      // The lock is released before the endpoint calls.
      for (std::uint32_t pid : pids) {
        if (!listed_pids_.contains(pid))
          return std::unexpected(fmt::format("process {} is not in the application list", pid));
      }
    }
    std::optional<std::string> endpoint_id;
    if (output) {
      auto endpoint = services_.find_endpoint(engine::Direction::Render, *output);
      if (!endpoint) return std::unexpected(endpoint.error().text());
      endpoint_id = std::move(endpoint->id);
    }
    // This view points into endpoint_id, which must therefore live until set_endpoint returns.
    // Without an output it stays empty, and no endpoint is looked up.
    std::optional<std::string_view> id;
    if (endpoint_id) id = *endpoint_id;
    auto done = services_.set_endpoint(pids, id);
    if (!done) return std::unexpected(done.error().text());
    // The command has no result, so the answer is JSON's null.
    return std::string("null");
  } catch (const std::exception& e) {
    base::log::error(log_target, "set_app_output failed: {}", e.what());
    return std::unexpected(std::string(failed_task_text));
  }
}

// Icons are optional for the page: unlike the other commands, this one logs a failure and answers
// with an empty object instead of an error.
CommandAnswer AppAudioCommands::app_icons(std::span<const std::string> exes) {
  try {
    icons::IconMap map = services_.extract_icons(exes);
    auto text = json::to_answer(map);
    if (text) return std::move(*text);
    base::log::error(log_target, "app_icons reply: {}", text.error().text());
  } catch (const std::exception& e) {
    base::log::error(log_target, "app_icons failed: {}", e.what());
  }
  return std::string("{}");
}

}  // namespace quorvel::studio::commands
