// The single-instance guard over a per-user Unix socket (Linux by nature: the Windows build has
// no such socket folder).
#ifndef _WIN32
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quorvel::studio::shell {
namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    base = std::filesystem::temp_directory_path() /
           ("quorvel-si-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(base);
    options.runtime_base = base;
    options.hand_over_timeout = std::chrono::seconds(10);
  }
  void TearDown() override { std::filesystem::remove_all(base); }

  void serve(InstanceGuard& g) {
    g.serve([this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(m));
      cv.notify_all();
    });
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }

  std::filesystem::path base;
  InstanceOptions options;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
};

TEST_F(SingleInstance, ASecondStartHandsItsCommandLineToTheFirst) {
  auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);

  const InstanceMessage second{{"prog", "--quit", "", "é \n x"}, "/home/u"};
  auto role = acquire_instance("com.example.app", second, options);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(role));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(got[0].args, second.args);
  EXPECT_EQ(got[0].cwd, second.cwd);

  struct stat st {};
  ASSERT_EQ(::stat(instance_folder("com.example.app", options).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, AfterTheFirstEndsTheNextStartIsFirstAgain) {
  {
    auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  }  // guard dropped: lock released, socket left behind
  auto again = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  EXPECT_TRUE(std::holds_alternative<FirstInstance>(again));
}

TEST_F(SingleInstance, AFolderOpenToOthersIsClosedAgain) {
  const auto dir = instance_folder("com.example.app", options);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, ASymlinkInPlaceOfTheFolderIsRefused) {
  const auto dir = instance_folder("com.example.app", options);
  std::filesystem::create_directories(base / "elsewhere");
  std::filesystem::create_directory_symlink(base / "elsewhere", dir);
  auto role = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<GuardUnavailable>(role));
  EXPECT_NE(std::get<GuardUnavailable>(role).text.find("is not a folder"), std::string::npos);
}

TEST_F(SingleInstance, AProcessOfAnotherUserCannotHandArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);
  // Open the folder and the socket to everybody, so that only the peer check stands in the way.
  const auto dir = instance_folder("com.example.app", options);
  ::chmod(base.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "socket").c_str(), 0777);

  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / "socket").c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // A well-formed message with no arguments and an empty folder.
    const char msg[] = {'Q', 'S', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) < 0) ::_exit(0);
    char answer = 0;
    ssize_t n = ::recv(fd, &answer, 1, 0);
    ::_exit(n == 1 ? 4 : 0);  // 4: the running instance took it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's message was taken";
  // The guard still serves its own user afterwards, and nothing of the other user arrived.
  auto role = acquire_instance("com.example.app", {{"prog", "mine"}, "/"}, options);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(role));
  ASSERT_TRUE(wait_for(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "mine"}));
}

// A raw connection to the running instance, as a second start (or anything of the same user)
// makes it.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) {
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
    std::string m = "QSI1";
    auto u32 = [&](std::size_t v) {
      for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32(args.size());
    for (const auto& a : args) {
      u32(a.size());
      m += a;
    }
    u32(1);
    m += "/";
    return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }
  // The next byte from the instance, or -1 at its end of the connection (waits up to 20 s).
  int read_byte() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -2;
    char c = 0;
    return ::recv(fd_, &c, 1, 0) == 1 ? c : -1;
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(SingleInstance, IdleConnectionsDoNotHoldUpASecondStart) {
  auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);
  const auto socket = instance_folder("com.example.app", options) / "socket";
  RawClient idle1(socket), idle2(socket);
  ASSERT_TRUE(idle1.connected() && idle2.connected());
  // The second start's own limit: it still gets through while both say nothing.
  options.hand_over_timeout = std::chrono::seconds(3);
  for (const char* arg : {"--quit", "--minimized"}) {
    auto role = acquire_instance("com.example.app", {{"prog", arg}, "/"}, options);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(role)) << arg;
  }
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(got[0].args[1], "--quit");
  EXPECT_EQ(got[1].args[1], "--minimized");
}

TEST_F(SingleInstance, AMessageIsTakenOnlyOnceItsSenderHadTheAnswer) {
  auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  serve(*std::get<FirstInstance>(first).guard);
  const auto socket = instance_folder("com.example.app", options) / "socket";
  {
    // A start that gave up: its message arrives whole, but it never confirms the answer.
    RawClient gave_up(socket);
    ASSERT_TRUE(gave_up.connected());
    ASSERT_TRUE(gave_up.send_message({"prog", "--quit"}));
    gave_up.shut_write();
    EXPECT_EQ(gave_up.read_byte(), 'K');
    EXPECT_EQ(gave_up.read_byte(), -1) << "the instance closes the connection";
  }
  auto role = acquire_instance("com.example.app", {{"prog", "later"}, "/"}, options);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(role));
  ASSERT_TRUE(wait_for(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u) << "the unconfirmed --quit was acted on";
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "later"}));
}

TEST_F(SingleInstance, AFullQueueDoesNotHoldASecondStartPastItsLimit) {
  // The instance holds the guard but does not serve yet: its queue fills up.
  auto first = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  const auto socket = instance_folder("com.example.app", options) / "socket";
  std::vector<std::unique_ptr<RawClient>> queued;
  for (int i = 0; i < 64; ++i) {
    queued.push_back(std::make_unique<RawClient>(socket));
    if (!queued.back()->connected()) break;
  }
  ASSERT_FALSE(queued.back()->connected()) << "the queue never filled";
  options.hand_over_timeout = std::chrono::milliseconds(300);
  auto role = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<HandOverFailed>(role));
  EXPECT_NE(std::get<HandOverFailed>(role).text.find("cannot reach the running instance"),
            std::string::npos);
}

TEST_F(SingleInstance, AFolderOfAnotherUserIsRefused) {
  const auto dir = instance_folder("com.example.app", options);
  std::filesystem::create_directories(dir);
  if (::lchown(dir.c_str(), 4242, 4242) != 0)
    GTEST_SKIP() << "cannot give a folder to another user (needs root; uid " << ::geteuid() << ")";
  auto role = acquire_instance("com.example.app", {{"prog"}, "/"}, options);
  ASSERT_TRUE(std::holds_alternative<GuardUnavailable>(role));
  EXPECT_EQ(std::get<GuardUnavailable>(role).text, dir.string() + " belongs to another user");
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing was made in their folder";
}

TEST(SingleInstanceFolder, WithoutARuntimeFolderTheDataHomeHoldsTheGuard) {
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old_runtime ? old_runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto dir = instance_folder("com.example.app", {});
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(dir.parent_path(), data_home());
  EXPECT_NE(dir.parent_path(), std::filesystem::temp_directory_path());
}

}  // namespace
}  // namespace quorvel::studio::shell
#endif
