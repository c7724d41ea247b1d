// Opening the files that the user or a stored file names: only a regular file is read, and a pipe,
// a device or a socket in its place is refused at once instead of holding the caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/not_unicode_name.hpp"
#include "quorvel/base/testing/temp_folder.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace quorvel::base {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A standard library error keeps its numbering: the generic category holds errno values, the
// system category the Windows API's codes on Windows and errno values elsewhere. (Code 5 is
// ERROR_ACCESS_DENIED on Windows and EIO in the C library, whose texts differ.)
TEST(OsErrors, StandardLibraryCodesKeepTheirNumbering) {
  const auto text_of = [](const std::error_code& ec) { return OsError::from(ec).text(); };
  EXPECT_EQ(text_of(std::error_code(5, std::generic_category())), OsError::from_errno(5).text());
#ifdef _WIN32
  EXPECT_EQ(text_of(std::error_code(5, std::system_category())), OsError::from_windows(5).text());
  EXPECT_NE(OsError::from_windows(5).text(), OsError::from_errno(5).text());
#else
  EXPECT_EQ(text_of(std::error_code(5, std::system_category())), OsError::from_errno(5).text());
#endif
  EXPECT_EQ(OsError::from(std::error_code(5, std::system_category())).code, 5);
}

TEST(RegularFile, ARegularFileIsReadWhole) {
  TempFolder dir;
  const fs::path file = dir.path() / "a.bin";
  const std::string bytes(100'000, 'x');
  write(file, bytes);
  auto opened = os::open_regular_file(file);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->size(), bytes.size());
  auto all = opened->read_all(bytes.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, bytes);
  // More than the caller takes: refused, not cut.
  auto again = os::open_regular_file(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->read_all(bytes.size() - 1));
  // Nothing of that name.
  auto missing = os::open_regular_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(os::is_missing(missing.error()));
  EXPECT_FALSE(os::is_not_regular_file(missing.error()));
}

// A name that is not valid Unicode (an unpaired surrogate on Windows, bytes that are no UTF-8
// elsewhere) can lie in the program's folders too: the sweep reads past it and still removes the
// stale temporary file of such a name.
TEST(StaleTempFiles, NamesThatAreNotUnicodeAreSweptToo) {
  TempFolder dir;
  fs::path stale = dir.path() / testing::not_unicode_name();
  stale += ".2147483646-3.json.tmp";
  fs::path kept = dir.path() / testing::not_unicode_name();
  kept += ".json";
  write(stale, "left by a crash");
  write(kept, "not a temporary file");
  if (!fs::exists(stale)) GTEST_SKIP() << "this file system holds no name that is not Unicode";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(remove_stale_temp_files(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(kept));
}

#ifndef _WIN32
struct Special {
  const char* what;
  void (*make)(const fs::path&);
  const char* text;
};

void make_fifo(const fs::path& p) {
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
}
void make_device(const fs::path& p) {
  fs::create_symlink("/dev/null", p);  // a character device, reached through a link
}
void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::copy(p.native().begin(), p.native().end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the socket file stays
}

const Special specials[] = {
    {"a pipe nobody writes to", &make_fifo, "not a regular file: it is a pipe"},
    {"a character device", &make_device, "not a regular file: it is a device"},
    {"a socket", &make_socket, "not a regular file: it is a socket"},
};

// Every reader of the base library refuses them at once (a blocking open would hang the test).
TEST(RegularFile, PipesDevicesAndSocketsAreRefusedAtOnce) {
  for (const Special& s : specials) {
    SCOPED_TRACE(s.what);
    TempFolder dir;
    const fs::path p = dir.path() / "chosen.bin";
    s.make(p);
    auto opened = os::open_regular_file(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), s.text);
    EXPECT_TRUE(os::is_not_regular_file(opened.error()));
    EXPECT_FALSE(os::read_regular_file(p));
    EXPECT_FALSE(os::copy_new_file(p, dir.path() / "copy.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "copy.bin"));
    EXPECT_FALSE(os::append_to_file(p, "line\n"));
  }
}

TEST(RegularFile, LinksAreRefusedWhenAsked) {
  TempFolder dir;
  write(dir.path() / "target", "bytes");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_TRUE(os::open_regular_file(dir.path() / "link"));
  auto refused = os::open_regular_file(dir.path() / "link", /*follow_links=*/false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not a regular file: it is a link");
  auto folder = os::open_regular_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
}

// The folders above a data folder: the system's own and the user's pass; one that another user
// could change, and a link that is not the system's, do not.
TEST(SafeFolders, OpenParentsAndForeignLinksAreNamed) {
  TempFolder dir;
  const fs::path mine = dir.path() / "mine";
  fs::create_directories(mine / "below");
  fs::permissions(mine, fs::perms::owner_all);
  EXPECT_EQ(os::unsafe_parent_folders(mine / "below" / "x"), std::nullopt);
  EXPECT_EQ(os::unsafe_own_folder(mine), std::nullopt);
  // /tmp itself: open to everyone, but sticky and the system's.
  fs::path absent = "/tmp/quorvel-absent-" + std::to_string(::getpid());
  while (fs::exists(fs::symlink_status(absent))) absent += "x";
  EXPECT_EQ(os::unsafe_parent_folders(absent / "y"), std::nullopt);
  EXPECT_TRUE(os::unsafe_own_folder("/tmp"));

  const fs::path open = dir.path() / "open";
  fs::create_directories(open / "data");
  fs::permissions(open, fs::perms::all);
  EXPECT_EQ(os::unsafe_parent_folders(open / "data" / "x"),
            path_to_utf8_lossy(open) + " can be changed by other users");
  EXPECT_EQ(os::unsafe_own_folder(open),
            path_to_utf8_lossy(open) + " can be changed by other users");

  // A link of ours: no folder of ours is reached through it.
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(mine, link);
  EXPECT_EQ(os::unsafe_own_folder(link), path_to_utf8_lossy(link) + " is a link");
  // A name that is not UTF-8 is named as text, its bad byte shown as U+FFFD.
  const fs::path odd = dir.path() / "l\xFF";
  fs::create_directory_symlink(mine, odd);
  EXPECT_EQ(os::unsafe_own_folder(odd),
            path_to_utf8_lossy(dir.path()) + "/l\xEF\xBF\xBD is a link");
  // Above the data home, root's link in root's folder counts as the system's (this test runs as
  // the user who made the link, so as root it is followed and otherwise refused).
  const auto parents = os::unsafe_parent_folders(link / "below" / "x");
  if (::geteuid() == 0) {
    EXPECT_EQ(parents, std::nullopt);
  } else {
    EXPECT_EQ(parents, path_to_utf8_lossy(link) + " is a link");
  }
  // Missing folders end the walk: they will be made by the program itself.
  EXPECT_EQ(os::unsafe_parent_folders(mine / "not" / "yet" / "x"), std::nullopt);
}

// ".." after a link leads to the folder above the link's target, not to the folder that holds the
// link: the walk looks at the folders the system goes through, so a path that reads as lying
// below a safe folder but lies below one open to everyone is refused.
TEST(SafeFolders, DotDotAfterALinkIsWalkedAsTheSystemResolvesIt) {
  TempFolder dir;
  const fs::path mine = dir.path() / "mine";
  const fs::path open = dir.path() / "open";
  fs::create_directories(mine);
  fs::create_directories(open / "inner");
  fs::create_directories(open / "data");
  fs::permissions(mine, fs::perms::owner_all);
  fs::permissions(open, fs::perms::all);
  fs::create_directory_symlink(open / "inner", mine / "link");
  const fs::path bent = mine / "link" / ".." / "data";
  // Root's own link in root's folder is followed, and the folder open to everyone is met above
  // its target; anyone else's link is refused where it stands.
  const std::string why = ::geteuid() == 0
                              ? path_to_utf8_lossy(open) + " can be changed by other users"
                              : path_to_utf8_lossy(mine / "link") + " is a link";
  EXPECT_EQ(os::unsafe_parent_folders(bent / "x"), why);
  EXPECT_EQ(os::unsafe_parent_folders(mine / "link" / "." / ".." / "data" / "x"), why);
  // "." and ".." that stay inside safe folders change nothing.
  fs::create_directories(mine / "a" / "b");
  EXPECT_EQ(os::unsafe_parent_folders(mine / "a" / "." / "b" / ".." / "b" / "x"), std::nullopt);
  // The folder used is the one looked at: the temporary folder refuses the same text.
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old ? old : "";
  ::setenv("TMPDIR", bent.c_str(), 1);
  EXPECT_EQ(os::temp_folder(), fs::path("/tmp"));
  if (old) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}
#endif

}  // namespace
}  // namespace quorvel::base
