#include "quorvel/studio/shell/single_instance.hpp"

#include "shell/single_instance/single_instance_protocol.hpp"

#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::studio::shell {
namespace {

constexpr std::string_view log_target = "quorvel_studio::shell";
constexpr DWORD pipe_mode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD pipe_buffer = 4096;

using instance_protocol::Deadline;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

std::string os_text(std::string_view what, DWORD err) {
  return std::string(what) + " failed (os error " + std::to_string(err) + ")";
}

// The user of a process token: its TOKEN_USER record, which holds the SID.
struct ProcessUser {
  std::vector<std::uint8_t> bytes;
  PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(bytes.data())->User.Sid; }
};

std::optional<ProcessUser> user_of(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  ProcessUser out;
  out.bytes.resize(size);
  if (!GetTokenInformation(token, TokenUser, out.bytes.data(), size, &size)) return std::nullopt;
  return out;
}

// Whether the client of a connected pipe instance runs as `user`: its token, seen through
// identification (after the client wrote), must carry that SID.
bool client_runs_as(HANDLE pipe, PSID user) {
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE raw = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  RevertToSelf();
  if (!opened) return false;
  Handle token(raw);
  auto client = user_of(token.h);
  return client && EqualSid(client->sid(), user);
}

// The pipe's name and the security every instance of it gets: an access list that lets the
// user's own SID in and nobody else, with that SID as the owner. Other users can neither connect
// nor add an instance of their own under the name.
struct PipeIdentity {
  ProcessUser user;
  std::wstring name;
  std::vector<std::uint8_t> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  PipeIdentity() = default;
  PipeIdentity(const PipeIdentity&) = delete;
  PipeIdentity& operator=(const PipeIdentity&) = delete;
};

std::expected<std::unique_ptr<PipeIdentity>, std::string> pipe_identity(
    std::string_view identifier) {
  auto id = std::make_unique<PipeIdentity>();
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(os_text("reading the user of this process", GetLastError()));
  Handle token(raw);
  auto user = user_of(token.h);
  if (!user) return std::unexpected(os_text("reading the user of this process", GetLastError()));
  id->user = std::move(*user);
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(id->user.sid(), &sid_text))
    return std::unexpected(os_text("ConvertSidToStringSidW", GetLastError()));
  const std::wstring sid(sid_text);
  LocalFree(sid_text);
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return std::unexpected(os_text("ProcessIdToSessionId", GetLastError()));
  // One per user and session: the name carries both.
  id->name = L"\\\\.\\pipe\\" + base::utf8_to_wide_lossy(identifier) + L"-" + sid + L"-" +
             std::to_wstring(session);

  const DWORD sid_size = GetLengthSid(id->user.sid());
  id->acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_size);
  auto* acl = reinterpret_cast<ACL*>(id->acl.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(id->acl.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, id->user.sid()) ||
      !InitializeSecurityDescriptor(&id->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&id->descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorOwner(&id->descriptor, id->user.sid(), FALSE))
    return std::unexpected(os_text("building the pipe's access list", GetLastError()));
  id->attributes.nLength = sizeof id->attributes;
  id->attributes.lpSecurityDescriptor = &id->descriptor;
  id->attributes.bInheritHandle = FALSE;
  return id;
}

HANDLE create_instance(PipeIdentity& id, bool first) {
  return CreateNamedPipeW(
      id.name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      pipe_mode, PIPE_UNLIMITED_INSTANCES, pipe_buffer, pipe_buffer, 0, &id.attributes);
}

DWORD millis_left(Deadline deadline) {
  if (deadline == Deadline::max()) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), 60'000));
}

// Waits for one overlapped operation on `pipe` until `deadline` or `stop` (when given); an
// operation that did not finish is cancelled. The bytes moved, none when it failed.
std::optional<DWORD> finish(HANDLE pipe, OVERLAPPED& ov, Deadline deadline, HANDLE stop) {
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD r =
      WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, millis_left(deadline));
  DWORD moved = 0;
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &moved, TRUE);
    return std::nullopt;
  }
  if (!GetOverlappedResult(pipe, &ov, &moved, FALSE)) return std::nullopt;
  return moved;
}

// One end of a pipe opened for overlapped I/O.
class PipeStream final : public instance_protocol::Stream {
 public:
  explicit PipeStream(HANDLE pipe, HANDLE stop = nullptr)
      : pipe_(pipe), stop_(stop), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  bool read(void* buf, std::size_t n, Deadline deadline) override {
    return move(buf, n, deadline, false);
  }
  bool write(const void* buf, std::size_t n, Deadline deadline) override {
    return move(const_cast<void*>(buf), n, deadline, true);
  }

 private:
  bool move(void* buf, std::size_t n, Deadline deadline, bool out) {
    if (!event_) return false;
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      OVERLAPPED ov{};
      ov.hEvent = event_.h;
      ResetEvent(event_.h);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
      const BOOL ok =
          out ? WriteFile(pipe_, p, chunk, nullptr, &ov) : ReadFile(pipe_, p, chunk, nullptr, &ov);
      if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
      auto moved = finish(pipe_, ov, deadline, stop_);
      if (!moved || *moved == 0) return false;
      p += *moved;
      n -= *moved;
    }
    return true;
  }

  HANDLE pipe_;
  HANDLE stop_;
  Handle event_;
};

// The running instance: it holds the session's mutex of the name (which tells which start came
// first) and the first instance of the pipe from the start, and always keeps one instance
// listening, so the name never falls free while it runs. Each later start is served
// on a connection thread of its own (instance_protocol::Connections).
class PipeGuard final : public InstanceGuard {
 public:
  PipeGuard(std::unique_ptr<PipeIdentity> id, Handle lock, Handle first)
      : id_(std::move(id)),
        lock_(std::move(lock)),
        listening_(std::move(first)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeGuard() override { stop(); }

  void serve(OnMessage on_message) override {
    if (thread_.joinable() || !stop_) return;
    on_message_ = std::move(on_message);
    thread_ = std::thread([this] { loop(); });
  }

  void stop() override {
    if (stop_) SetEvent(stop_.h);
    if (thread_.joinable()) thread_.join();
    connections_.join_all();
  }

 private:
  // Waits for the next connection on the listening instance; false once the guard stops.
  bool accept(HANDLE connected_event) {
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = connected_event;
      ResetEvent(connected_event);
      if (ConnectNamedPipe(listening_.h, &ov)) return true;
      const DWORD err = GetLastError();
      if (err == ERROR_PIPE_CONNECTED) return true;
      if (err == ERROR_IO_PENDING) {
        if (finish(listening_.h, ov, Deadline::max(), stop_.h)) return true;
        if (WaitForSingleObject(stop_.h, 0) == WAIT_OBJECT_0) return false;
      }
      // A client that came and went before it was seen: the instance listens again.
      DisconnectNamedPipe(listening_.h);
      if (WaitForSingleObject(stop_.h, 10) == WAIT_OBJECT_0) return false;
    }
  }

  void loop() {
    Handle connected_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected_event) return;
    while (accept(connected_event.h)) {
      Handle client = std::move(listening_);
      // The next instance listens before this one is handed on.
      listening_ = Handle(create_instance(*id_, false));
      if (!listening_) {
        // No second instance could be made: serve this one here, then listen on it again.
        base::log::warn(log_target, "second start served alone: {}",
                        os_text("CreateNamedPipeW", GetLastError()));
        serve_one(client.h);
        DisconnectNamedPipe(client.h);
        listening_ = std::move(client);
      } else {
        connections_.start([this, c = std::move(client)]() mutable { serve_one(c.h); });
      }
    }
  }

  void serve_one(HANDLE pipe) {
    PipeStream stream(pipe, stop_.h);
    auto message = instance_protocol::receive(
        stream, std::chrono::steady_clock::now() + instance_protocol::connection_deadline,
        [&] { return client_runs_as(pipe, id_->user.sid()); });
    if (message) on_message_(std::move(*message));
  }

  std::unique_ptr<PipeIdentity> id_;
  Handle lock_;
  Handle listening_;
  Handle stop_;
  OnMessage on_message_;
  std::thread thread_;
  instance_protocol::Connections connections_;
};

// Whether the pipe's owner is `user`: an instance of another user (made before ours could be)
// is never told anything.
bool owned_by(HANDLE pipe, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS)
    return false;
  const bool same = owner != nullptr && EqualSid(owner, user);
  LocalFree(sd);
  return same;
}

InstanceRole hand_over(const PipeIdentity& id, Handle pipe, const InstanceMessage& mine,
                       Deadline deadline) {
  if (!owned_by(pipe.h, id.user.sid()))
    return HandOverFailed{"the running instance belongs to another user"};
  PipeStream stream(pipe.h);
  if (!instance_protocol::send(stream, mine, deadline))
    return HandOverFailed{"the running instance did not take the command line"};
  return HandedOver{};
}

}  // namespace

std::filesystem::path instance_folder(std::string_view identifier, const InstanceOptions&) {
  return std::filesystem::path(std::string(identifier));
}

std::expected<std::wstring, std::string> instance_pipe_name(std::string_view identifier) {
  auto id = pipe_identity(identifier);
  if (!id) return std::unexpected(id.error());
  return (*id)->name;
}

InstanceRole acquire_instance(std::string_view identifier, const InstanceMessage& mine,
                              const InstanceOptions& options) {
  auto id = pipe_identity(identifier);
  if (!id) return GuardUnavailable{id.error()};
  PipeIdentity& pid = **id;
  const std::wstring lock_name = L"Local\\" + pid.name.substr(pid.name.rfind(L'\\') + 1);
  const auto deadline = std::chrono::steady_clock::now() + options.hand_over_timeout;
  for (;;) {
    Handle lock(CreateMutexW(&pid.attributes, FALSE, lock_name.c_str()));
    const DWORD lock_err = GetLastError();
    if (lock && lock_err != ERROR_ALREADY_EXISTS) {
      // First: the pipe's first instance, which fails when anyone else holds the name.
      Handle first(create_instance(pid, true));
      if (!first)
        return GuardUnavailable{os_text("CreateNamedPipeW", GetLastError()) +
                                ": the name of the pipe is taken"};
      return FirstInstance{
          std::make_shared<PipeGuard>(std::move(*id), std::move(lock), std::move(first))};
    }
    // Access denied: someone this start must not tell anything holds the mutex; the pipe's
    // owner check below refuses them.
    if (!lock && lock_err != ERROR_ACCESS_DENIED)
      return GuardUnavailable{os_text("CreateMutexW", lock_err)};
    lock.reset();
    // The running instance may only identify this start, never act as its user.
    Handle pipe(CreateFileW(
        pid.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return hand_over(pid, std::move(pipe), mine, deadline);
    const DWORD last = GetLastError();
    if (last == ERROR_ACCESS_DENIED)
      return HandOverFailed{"the running instance belongs to another user"};
    // Busy: every instance is serving someone; not found: it is starting (no pipe yet) or
    // ended just now (then this start is first).
    if (last != ERROR_PIPE_BUSY && last != ERROR_FILE_NOT_FOUND)
      return HandOverFailed{os_text("cannot reach the running instance: CreateFileW", last)};
    if (std::chrono::steady_clock::now() >= deadline)
      return HandOverFailed{os_text("cannot reach the running instance: CreateFileW", last)};
    if (last == ERROR_PIPE_BUSY)
      WaitNamedPipeW(pid.name.c_str(), std::min<DWORD>(millis_left(deadline), 100) + 1);
    else
      Sleep(20);
  }
}

}  // namespace quorvel::studio::shell
