// The single-instance guard: a per-user Unix socket on Linux, a per-user named pipe on Windows
// (under wine). The exchange itself is the same on both.
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/shell/single_instance.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quorvel::studio::shell {
namespace {

// Plays both sides of a hand-over inside one process: a first acquire_instance call takes the
// guard, and later calls or raw connections act as further starts. The fixture gives each test its
// own meeting place and collects in got whatever the guard's callback delivers. The mutex and the
// condition variable tie that callback to the test body, so a test calls wait_for before it reads
// got. message_bytes and RawClient speak the wire format directly, for behaviour a real start
// would not show, such as staying silent or never confirming. The remaining tests look at who owns
// and who may open the folder or the pipe.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Pipe names are machine-wide: one of its own for each test.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id keeps parallel runs of the test program apart and the test's name keeps tests
    // of one run apart. On Linux the temporary folder below does that job, so app keeps its plain
    // value there.
    app = "com.example.app-" + std::to_string(GetCurrentProcessId()) + "-" + name;
#endif
    // Puts the socket's folder below the test's own temporary folder, so a test does not meet an
    // instance from the user's real runtime folder.
    options.runtime_base = base;
    // Ample for an ordinary hand-over. Tests about the limit itself lower it just before the call
    // they measure.
    options.hand_over_timeout = std::chrono::seconds(10);
  }

  // The callback uses the fixture's members, so the guard has to go before the fixture does. The
  // tests ensure this by keeping it in a local variable of the test body.
  void serve(InstanceGuard& g) {
    g.serve([this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(m));
      cv.notify_all();
    });
  }
  // Counts messages that came before the call too, since the predicate is checked first. It
  // returns as soon as n are there, so more may follow, and a test that wants exactly n checks the
  // size itself. False means that 20 seconds passed.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }

  // Where later starts reach the running instance: its socket, or its pipe.
  std::filesystem::path address() const {
#ifdef _WIN32
    return std::filesystem::path(instance_pipe_name(app).value_or(L""));
#else
    return instance_folder(app, options) / "socket";
#endif
  }

  std::string app = "com.example.app";
  quorvel::base::testing::TempFolder folder{"quorvel-si"};
  // Initialised from folder, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  const std::filesystem::path base = folder.path();
  InstanceOptions options;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
};

TEST_F(SingleInstance, ASecondStartHandsItsCommandLineToTheFirst) {
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);

  // The empty argument, the non-ASCII letter and the line break would be lost or split if
  // arguments were joined with a separator or trimmed on the way.
  const InstanceMessage second{{"prog", "--quit", "", "é \n x"}, "/home/u"};
  auto role = acquire_instance(app, second, options);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(role));
  // HandedOver only says that the sender is done. The callback may run a little later, so got is
  // read after this wait.
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(got[0].args, second.args);
  EXPECT_EQ(got[0].cwd, second.cwd);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(instance_folder(app, options).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0700 is
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(SingleInstance, AfterTheFirstEndsTheNextStartIsFirstAgain) {
  {
    auto first = acquire_instance(app, {{"prog"}, "/"}, options);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  }  // guard dropped: lock released, socket left behind
  // What the first round left in the folder must not pass for a live instance, or the program
  // could not start again after it had run once.
  auto again = acquire_instance(app, {{"prog"}, "/"}, options);
  EXPECT_TRUE(std::holds_alternative<FirstInstance>(again));
}

#ifndef _WIN32
TEST_F(SingleInstance, AFolderOpenToOthersIsClosedAgain) {
  const auto dir = instance_folder(app, options);
  // The mode is set in a call of its own, because the umask trims the permissions that
  // create_directories gives.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, ASymlinkInPlaceOfTheFolderIsRefused) {
  const auto dir = instance_folder(app, options);
  // The link's target is a real folder, so a check that followed the link would be content. The
  // refusal has to come from looking at the link itself.
  std::filesystem::create_directories(base / "elsewhere");
  std::filesystem::create_directory_symlink(base / "elsewhere", dir);
  auto role = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<GuardUnavailable>(role));
  EXPECT_NE(std::get<GuardUnavailable>(role).text.find("is not a folder"), std::string::npos);
}

TEST_F(SingleInstance, AProcessOfAnotherUserCannotHandArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);
  // Open the folder and the socket to everybody, so that only the peer check stands in the way.
  const auto dir = instance_folder(app, options);
  ::chmod(base.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "socket").c_str(), 0777);

  // The child leaves only through _exit, so it never runs the cleanup of the test program or the
  // fixture, which would remove the folder the parent still uses. Its exit code carries the
  // result: 2 if it could not change user, 3 if it could not connect, 4 if its message was taken,
  // 0 if not.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and at most one byte less than the field is copied, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, (dir / "socket").c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // A well-formed message with no arguments and an empty folder.
    const char msg[] = {'Q', 'S', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    // The instance may already have closed the connection, which counts as refused. MSG_NOSIGNAL
    // turns that case into an error return. Without it a signal would end the child and the
    // WIFEXITED check would fail.
    if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) < 0) ::_exit(0);
    char answer = 0;
    // Blocks until the instance answers or closes. An end of the connection (0) and an error (-1)
    // both mean that the message was not taken.
    ssize_t n = ::recv(fd, &answer, 1, 0);
    ::_exit(n == 1 ? 4 : 0);  // 4: the running instance took it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's message was taken";
  // The guard still serves its own user afterwards, and nothing of the other user arrived.
  auto role = acquire_instance(app, {{"prog", "mine"}, "/"}, options);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(role));
  ASSERT_TRUE(wait_for(1));
  std::lock_guard lock(mutex);
  // The user's own message was sent after the child had ended, so one taken from the child would
  // show up here as a second entry.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "mine"}));
}

#endif

// A raw connection to the running instance, as a second start (or anything of the same user)
// makes it.
// A well-formed message with these arguments and the folder "/".
std::string message_bytes(const std::vector<std::string>& args) {
  // The layout is the tag, the number of arguments, each argument as length and bytes, then the
  // folder in the same form. For {"a"} that makes 4 + 4 + (4 + 1) + (4 + 1) = 18 bytes.
  std::string m = "QSI1";
  auto u32 = [&](std::size_t v) {
    // Lowest byte first, whatever the machine's own order: 258 is written as 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u32(args.size());
  for (const auto& a : args) {
    u32(a.size());
    m += a;
  }
  u32(1);
  m += "/";
  return m;
}

#ifdef _WIN32
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& pipe) {
    // Only a busy pipe is tried again, as another error would not pass by waiting. With 100 rounds
    // of up to 100 ms this ends after about 10 seconds, and connected() then tells the outcome.
    for (int i = 0; i < 100; ++i) {
      pipe_ = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
      if (connected() || GetLastError() != ERROR_PIPE_BUSY) break;
      WaitNamedPipeW(pipe.c_str(), 100);  // the instance is making its next listener
    }
  }
  ~RawClient() {
    if (connected()) CloseHandle(pipe_);
  }
  bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return pipe_; }
  bool send_message(const std::vector<std::string>& args) {
    const std::string m = message_bytes(args);
    DWORD n = 0;
    return WriteFile(pipe_, m.data(), static_cast<DWORD>(m.size()), &n, nullptr) && n == m.size();
  }
  // Waits without a limit for a byte or for the instance to close its end. A failed or empty read
  // gives -1.
  int read_byte() {
    char c = 0;
    DWORD n = 0;
    return ReadFile(pipe_, &c, 1, &n, nullptr) && n == 1 ? c : -1;
  }
  // A named pipe cannot be closed in one direction only. The empty method lets the same test body
  // compile on both systems.
  void shut_write() {}

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};
#else
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) {
    // Non-blocking, so that connecting to a full queue fails at once instead of waiting. The test
    // that fills the queue relies on this to notice that it is full.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // A well-formed message with these arguments and the folder "/".
  bool send_message(const std::vector<std::string>& args) {
    const std::string m = message_bytes(args);
    // A partial send counts as a failure and the rest is not sent again.
    return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }
  // The next byte from the instance, or -1 at its end of the connection (waits up to 20 s).
  int read_byte() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a failed poll gives -2 rather than -1, so a test that expects the connection to
    // be closed fails when the instance merely stays silent.
    if (::poll(&p, 1, 20000) != 1) return -2;
    char c = 0;
    return ::recv(fd_, &c, 1, 0) == 1 ? c : -1;
  }
  // Ends only the sending direction: the instance sees the end of the input, while its answer can
  // still be read.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};
#endif

TEST_F(SingleInstance, IdleConnectionsDoNotHoldUpASecondStart) {
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);
  const auto socket = address();
  // Both connect before the real starts do. An instance that dealt with one connection at a time
  // would sit waiting for these two.
  RawClient idle1(socket), idle2(socket);
  ASSERT_TRUE(idle1.connected() && idle2.connected());
  // The second start's own limit: it still gets through while both say nothing.
  options.hand_over_timeout = std::chrono::seconds(3);
  for (const char* arg : {"--quit", "--minimized"}) {
    auto role = acquire_instance(app, {{"prog", arg}, "/"}, options);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(role)) << arg;
  }
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mutex);
  // Each is taken once its sender had the answer, so the two may arrive in either order.
  std::vector<std::string> seen{got[0].args[1], got[1].args[1]};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"--minimized", "--quit"}));
}

TEST_F(SingleInstance, AMessageIsTakenOnlyOnceItsSenderHadTheAnswer) {
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);
  const auto socket = address();
  {
    // A start that gave up: its message arrives whole, but it never confirms the answer.
    RawClient gave_up(socket);
    ASSERT_TRUE(gave_up.connected());
    ASSERT_TRUE(gave_up.send_message({"prog", "--quit"}));
    // From here on no confirmation can follow on Linux. On Windows this does nothing, so there the
    // instance has to close while the client's end is still open.
    gave_up.shut_write();
    EXPECT_EQ(gave_up.read_byte(), 'K');
    EXPECT_EQ(gave_up.read_byte(), -1) << "the instance closes the connection";
  }
  // A complete hand-over after the abandoned one gives a point at which to count. Without it, a
  // message that is not taken could not be told from one that is merely late.
  auto role = acquire_instance(app, {{"prog", "later"}, "/"}, options);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(role));
  ASSERT_TRUE(wait_for(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u) << "the unconfirmed --quit was acted on";
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "later"}));
}

#ifndef _WIN32
TEST_F(SingleInstance, AFullQueueDoesNotHoldASecondStartPastItsLimit) {
  // The instance holds the guard but does not serve yet: its queue fills up.
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  const auto socket = address();
  // Held by pointer, because a vector that grows would copy a RawClient and destroy the old one,
  // closing the socket that the copy still names.
  std::vector<std::unique_ptr<RawClient>> queued;
  // Stops at the first connection that is turned away. 64 is only an upper bound, and the check
  // after the loop fails if the queue took them all.
  for (int i = 0; i < 64; ++i) {
    queued.push_back(std::make_unique<RawClient>(socket));
    if (!queued.back()->connected()) break;
  }
  ASSERT_FALSE(queued.back()->connected()) << "the queue never filled";
  options.hand_over_timeout = std::chrono::milliseconds(300);
  auto role = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<HandOverFailed>(role));
  EXPECT_NE(std::get<HandOverFailed>(role).text.find("cannot reach the running instance"),
            std::string::npos);
}

TEST_F(SingleInstance, AFolderOfAnotherUserIsRefused) {
  const auto dir = instance_folder(app, options);
  std::filesystem::create_directories(dir);
  // Any id other than the process's own will do. Without the right to give folders away the call
  // fails and the test is skipped.
  if (::lchown(dir.c_str(), 4242, 4242) != 0)
    GTEST_SKIP() << "cannot give a folder to another user (needs root; uid " << ::geteuid() << ")";
  auto role = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<GuardUnavailable>(role));
  EXPECT_EQ(std::get<GuardUnavailable>(role).text,
            base::path_to_utf8_lossy(dir) + " belongs to another user");
  // Shows that ownership is checked before a lock or a socket is created.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing was made in their folder";
}

TEST(SingleInstanceFolder, WithoutARuntimeFolderTheDataHomeHoldsTheGuard) {
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the pointer from getenv may no longer hold once the environment is changed.
  const std::string saved = old_runtime ? old_runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto dir = instance_folder("com.example.app", {});
  // Put back before the checks, so that a failing one does not leave later tests without the
  // variable. It stays unset if it was unset before.
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(dir.parent_path(), data_home());
  EXPECT_NE(dir.parent_path(), std::filesystem::temp_directory_path());
}

#endif

#ifdef _WIN32
// For the descriptor that GetSecurityInfo allocates. The owner and the access list point into that
// block, so its holder must outlive their use.
struct LocalFreed {
  void operator()(void* p) const { LocalFree(p); }
};

// Returns the raw TOKEN_USER block. Its Sid pointer leads into the same buffer, so the caller
// keeps the vector as long as it uses the SID.
std::vector<std::uint8_t> own_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  // This first call has no buffer and is expected to fail. It only reports the size that the
  // second one needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return user;
}

TEST_F(SingleInstance, OnlyTheUserMayOpenThePipeAndItsNameIsTheUsersOwn) {
  auto first = acquire_instance(app, {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  const auto user = own_user();
  const PSID me = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  LPWSTR me_text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(me, &me_text));
  const std::wstring sid(me_text);
  LocalFree(me_text);
  const std::wstring name = address().wstring();
  EXPECT_TRUE(name.starts_with(L"\\\\.\\pipe\\")) << name;
  // The hyphens on both sides make it a match of the whole SID: one ending in 1001 is not found
  // inside one ending in 10010.
  EXPECT_NE(name.find(L"-" + sid + L"-"), std::wstring::npos) << name;

  RawClient client(address());
  ASSERT_TRUE(client.connected());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.handle(), SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, LocalFreed> hold(sd);
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(EqualSid(owner, me));
  // A missing list would grant access to everyone, whereas an empty one grants it to nobody, so
  // null has to be ruled out before the entries are counted.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1) << "one entry: the user's";
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // The SID is stored inside the entry, beginning at SidStart, so the address of that field is the
  // address of the SID.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me));
}

TEST_F(SingleInstance, APipeMadeUnderTheNameByAnotherOwnerIsNeverTold) {
  // Someone took the name first (its mutex and its pipe), the pipe owned by the Administrators
  // group rather than the user: what another account that got there first looks like.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &admins));
  SECURITY_DESCRIPTOR sd{};
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);  // anyone may connect
  // The descriptor keeps only a pointer to the SID, so admins is freed after the pipe has been
  // created.
  SetSecurityDescriptorOwner(&sd, admins, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  const std::wstring name = address().wstring();
  // The first-instance flag makes creation fail if the name is already in use, so the test knows
  // that the pipe it holds is its own.
  HANDLE squat = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  FreeSid(admins);
  ASSERT_NE(squat, INVALID_HANDLE_VALUE) << GetLastError();
  // Takes the part after the last backslash: \\.\pipe\abc becomes Local\abc.
  const std::wstring lock_name = L"Local\\" + name.substr(name.rfind(L'\\') + 1);
  HANDLE squat_lock = CreateMutexW(nullptr, FALSE, lock_name.c_str());
  ASSERT_NE(squat_lock, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR got_sd = nullptr;
  GetSecurityInfo(squat, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                  nullptr, &got_sd);
  std::unique_ptr<void, LocalFreed> hold(got_sd);
  const auto user = own_user();
  // If the pipe still belongs to the user, it looks like a genuine instance and there is no
  // foreign owner to refuse.
  if (owner == nullptr ||
      EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
    GTEST_SKIP() << "the owner could not be set to another SID here";

  options.hand_over_timeout = std::chrono::seconds(3);
  auto role = acquire_instance(app, {{"prog", "--quit"}, "/"}, options);
  // Both handles are closed before the checks, so a failing one does not leave the names taken.
  CloseHandle(squat);
  CloseHandle(squat_lock);
  ASSERT_TRUE(std::holds_alternative<HandOverFailed>(role));
  // The exact text tells a refusal because of the owner from a hand-over that merely ran out of
  // time.
  EXPECT_EQ(std::get<HandOverFailed>(role).text, "the running instance belongs to another user");
}
#endif

}  // namespace
}  // namespace quorvel::studio::shell
