/*
 * Serves the update feed and release files, and lets a client set both over POST. handle returns
 * true once it has filled in the response and false when the request is not one of its own,
 * leaving the caller to answer. Feed and files are shared between server threads under mutex_.
 */
#include "update_routes.hpp"

#include <algorithm>
#include <memory>

namespace quorvel::tools {

bool UpdateRoutes::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string_view path = req.path;
  constexpr std::string_view files = "/update/files/", control_files = "/stand-in/update/files/";
  if (req.method == "POST" && path == "/stand-in/update/feed") {
    set_feed(req.body);
    res.set_content("{}", "application/json");
    return true;
  }
  if (req.method == "POST" && path.starts_with(control_files)) {
    set_file(std::string(path.substr(control_files.size())), req.body, {});
    res.set_content("{}", "application/json");
    return true;
  }
  if (req.method != "GET") return false;
  // Taken only here because set_feed and set_file above lock mutex_ themselves; locking earlier
  // would take it twice on one thread.
  std::lock_guard lock(mutex_);
  if (path == "/update/latest.json") {
    if (feed_.empty()) {
      res.status = 404;
      res.set_content(R"({"error":"not_found"})", "application/json");
    } else {
      res.set_content(feed_, "application/json");
    }
    return true;
  }
  if (!path.starts_with(files)) return false;
  auto it = files_.find(path.substr(files.size()));
  if (it == files_.end()) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return true;
  }
  // The file in pieces of the chosen size, announced with its length or sent chunked without it.
  auto file = std::make_shared<File>(it->second);
  // At least one byte per piece, since a piece of zero would never advance the offset. file is a
  // shared copy, so a download goes on unchanged after the lock ends, even if set_file replaces
  // the entry.
  const std::size_t piece = std::max<std::size_t>(1, file->options.piece);
  auto provide = [file, piece](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= file->bytes.size()) {
      sink.done();
      return true;
    }
    // The last piece is shorter: 40 bytes in pieces of 16 go out as 16, 16 and 8. A chunked
    // transfer then calls once more at offset 40, where done() ends it.
    const std::size_t n = std::min(piece, file->bytes.size() - offset);
    return sink.write(file->bytes.data() + offset, n);
  };
  if (file->options.chunked) {
    // The offset counts what was written so far.
    res.set_chunked_content_provider(
        "application/octet-stream",
        [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
  } else {
    res.set_content_provider(file->bytes.size(), "application/octet-stream",
                             [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
  }
  return true;
}

void UpdateRoutes::set_feed(std::string json) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(json);
}

void UpdateRoutes::set_file(std::string name, std::string bytes, UpdateFileOptions options) {
  std::lock_guard lock(mutex_);
  files_[std::move(name)] = File{std::move(bytes), options};
}

}  // namespace quorvel::tools
