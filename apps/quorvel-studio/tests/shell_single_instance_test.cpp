// The single-instance guard over a per-user Unix socket (Linux by nature: the Windows build has
// no such socket folder).
#ifndef _WIN32
#include "quorvel/studio/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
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

}  // namespace
}  // namespace quorvel::studio::shell
#endif
