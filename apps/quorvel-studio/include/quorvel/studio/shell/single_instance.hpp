#pragma once
// One instance per user: the first start takes the guard and listens for later starts, which hand
// it their command line and working folder and end.
//
// Linux: a folder of the user's own in the runtime folder ($XDG_RUNTIME_DIR, else the user's data
// home), mode 0700 and owned by the user, holding a lock file (flock) and a Unix socket. The
// running instance accepts a connection only from a process of the same user (SO_PEERCRED),
// serves each connection on its own with a short deadline, and acts on a message only after the
// later start confirmed that it got the answer.
//
// Windows: a mutex of the session tells which start came first; the first holds a named pipe whose
// name carries the identifier, the user's SID and the session, made first-instance-only, open to
// local clients only, with an access list that holds the user's SID alone (and that SID as its
// owner). A later start tells the pipe anything only when its owner is the user, and lets the
// instance identify it but never act as it; the instance serves only clients whose token is the
// user's.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::studio::shell {

struct InstanceMessage {
  std::vector<std::string> args;  // the full command line, program path first
  std::string cwd;
};

class InstanceGuard {
 public:
  using OnMessage = std::function<void(InstanceMessage)>;
  virtual ~InstanceGuard() = default;
  // Starts accepting later starts; `on_message` runs on the guard's own thread.
  virtual void serve(OnMessage on_message) = 0;
  // Stops accepting (also done by the destructor).
  virtual void stop() = 0;
};

// This process is the first instance and holds the guard.
struct FirstInstance {
  std::shared_ptr<InstanceGuard> guard;
};
// Another instance runs and has taken this start's command line.
struct HandedOver {};
// Another instance runs but could not be told (its text says why); this start must end.
struct HandOverFailed {
  std::string text;
};
// The guard could not be set up (its text says why); the program must not run unguarded.
struct GuardUnavailable {
  std::string text;
};
using InstanceRole = std::variant<FirstInstance, HandedOver, HandOverFailed, GuardUnavailable>;

struct InstanceOptions {
  // The base of the guard's folder; empty: $XDG_RUNTIME_DIR, else the user's data home (Linux).
  std::filesystem::path runtime_base;
  // How long a later start waits for the running instance to take its message.
  std::chrono::milliseconds hand_over_timeout{3000};
};

InstanceRole acquire_instance(std::string_view identifier, const InstanceMessage& mine,
                              const InstanceOptions& options = {});

// The folder that holds the guard's lock and socket for this identifier and user.
std::filesystem::path instance_folder(std::string_view identifier, const InstanceOptions& options);

#ifdef _WIN32
// The name of the guard's pipe for this identifier, user and session.
std::expected<std::wstring, std::string> instance_pipe_name(std::string_view identifier);
#endif

}  // namespace quorvel::studio::shell
