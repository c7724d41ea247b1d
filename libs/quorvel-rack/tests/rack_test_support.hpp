#pragma once
// Shared helpers for the rack tests: our test plug-in bundles and their call logs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/window.hpp"

namespace rack_test {

inline constexpr const char* host_name = "VESKO DUO";

inline std::filesystem::path bundle(const std::string& name) {
  return std::filesystem::path(QVT_PLUGIN_DIR) / (name + ".vst3");
}

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
  _putenv_s(name, value.c_str());
#else
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
#endif
}

// Points the plug-ins' call log at a fresh file, in a private folder of its own (ctest runs each
// test as its own process, many at once), for the life of the object.
class CallLog {
 public:
  CallLog() { set_env("QVT_CALL_LOG", quorvel::base::path_to_utf8_lossy(path_)); }
  ~CallLog() { set_env("QVT_CALL_LOG", ""); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  // Lines that start with the prefix.
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clear() { std::filesystem::remove(path_); }

 private:
  quorvel::base::testing::TempFolder folder_{"qvt-calls"};
  std::filesystem::path path_ = folder_ / "calls.log";
};

// Dispatches the thread's window messages until our VST2 test effect has had `n` editor idle calls
// (on Linux the in-memory layer's manual clock moves on, on Windows real time passes); how many it
// had.
inline std::size_t pump_until_idles(const CallLog& log, std::size_t n) {
  namespace window = quorvel::rack::window;
  auto idles = [&] { return log.matching("dispatch 19").size(); };
  for (int round = 0; round < 2000 && idles() < n; ++round) {
#ifndef _WIN32
    window::sim::advance_clock(std::chrono::milliseconds(30));
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
#endif
    window::dispatch_pending();
  }
  return idles();
}

inline std::shared_ptr<quorvel::rack::PluginModule> load(const std::string& name) {
  auto m = quorvel::rack::PluginModule::load(bundle(name));
  if (!m) return nullptr;
  return *m;
}

inline std::string first_cid(const std::shared_ptr<quorvel::rack::PluginModule>& m) {
  return m->classes().at(0).cid;
}

}  // namespace rack_test
