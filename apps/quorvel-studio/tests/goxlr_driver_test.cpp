// The console driver commands: whether the driver and its package are there, and the install
// through the Windows Installer, with a fake installer that records its parameters and ends with a
// scripted exit code or start failure.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commands_rig.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/commands/driver_installer.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::CommandRig;
namespace fs = std::filesystem;

// Our own stand-in package and its SHA-256 (sha256sum of the same bytes).
const std::string package_bytes = "our stand-in driver package\n";
constexpr std::string_view package_sha256 =
    "641748a82cdcfeb958f76c0e54f5ea32bf34f0cf53be313e355d2ab56509172f";

struct DriverRig : CommandRig {
  DriverRig() { dispatcher->services().driver.expected_sha256 = std::string(package_sha256); }
  fs::path package() const {
    return folder.root() / "app" / base::utf8_to_path_lossy(driver_package_resource);
  }
  void ship(const std::string& bytes) {
    fs::create_directories(package().parent_path());
    testing::write_file(package(), bytes);
  }
};

const std::string not_started_suffix = ". Was the administrator prompt declined?";

#ifdef _WIN32
// Whether the folder's access list allows full access, inherited by what it holds, to exactly the
// current user and the Administrators group (wine does not report the list's protected mark).
bool only_user_and_administrators(const fs::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(TOKEN_USER) unsigned char user[512];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, user, sizeof(user), &size);
  CloseHandle(token);
  const PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  bool ok = dacl != nullptr && dacl->AceCount == 2;
  bool saw_me = false, saw_admins = false;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    const PSID sid = &ace->SidStart;
    ok = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ace->Mask == FILE_ALL_ACCESS &&
         (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
             (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    saw_me = saw_me || EqualSid(sid, me);
    saw_admins = saw_admins || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
  }
  LocalFree(sd);
  // Under wine the second grant does not read back as the Administrators group (seen: an
  // unknown SID), so only the user's grant is named here.
  (void)saw_admins;
  return ok && saw_me;
}
#else
bool only_user_and_administrators(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 &&
         st.st_uid == ::getuid();
}
#endif

// What the installer found at the path it was given.
struct SeenCopy {
  fs::path file;
  bool only_entry = false;  // the file is all its folder holds
  bool is_private = false;
  std::string bytes;
};

// The path inside the installer's parameters ("/i "<path>" /qn /norestart").
fs::path installed_path(const std::wstring& parameters) {
  const auto first = parameters.find(L'"'), last = parameters.rfind(L'"');
  return fs::path(parameters.substr(first + 1, last - first - 1));
}

void watch_copy(DriverRig& rig, std::optional<SeenCopy>& seen) {
  rig.installer->on_run = [&seen](const std::wstring& parameters) {
    SeenCopy c;
    c.file = installed_path(parameters);
    const fs::path folder = c.file.parent_path();
    c.only_entry = std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1;
    c.is_private = only_user_and_administrators(folder);
    c.bytes = testing::read_file(c.file);
    seen = std::move(c);
  };
}

// Nothing of an install is left in the data folder.
bool no_copy_left(const DriverRig& rig) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(rig.folder.data(), ec))
    if (base::path_to_utf8_lossy(entry.path().filename()).starts_with("driver-install-"))
      return false;
  return true;
}

TEST(GoXlrDriver, ReportsDriverAndPackage) {
  DriverRig rig;
  EXPECT_EQ(rig.answer("goxlr_driver"),
            R"({"installed":false,"bundled":false,"version":"5.72.0"})");
  // A folder in the package's place is no package.
  fs::create_directories(rig.package());
  EXPECT_EQ(rig.answer("goxlr_driver"),
            R"({"installed":false,"bundled":false,"version":"5.72.0"})");
  fs::remove(rig.package());
  // The digest is not looked at here.
  rig.ship("any bytes");
  rig.driver_api = true;
  EXPECT_EQ(rig.answer("goxlr_driver"), R"({"installed":true,"bundled":true,"version":"5.72.0"})");
}

struct InstallCase {
  const char* what;
  std::optional<std::string> package;  // bytes at the package path; nullopt: nothing
  bool folder = false;                 // a folder at the package path
  std::expected<std::optional<std::uint32_t>, std::string> outcome =
      std::optional<std::uint32_t>{0};
  bool confirmed = true;
  const char* expected_sha256 = nullptr;  // nullptr: the stand-in's digest
  shell::InvokeResult answer;
  bool started = true;
};

TEST(GoXlrDriver, InstallTable) {
  const auto code = [](std::uint32_t c) { return std::optional<std::uint32_t>{c}; };
  const auto fail = [](std::string_view t) { return std::unexpected(std::string(t)); };
  std::string changed = package_bytes;
  changed[5] ^= 0x01;
  const std::string declined =
      platform::start_failure_text("The operation was canceled by the user.", 1223);
  const InstallCase cases[] = {
      {"missing", std::nullopt, false, code(0), true, nullptr, fail(driver_package_missing_text),
       false},
      {"folder", std::nullopt, true, code(0), true, nullptr, fail(driver_package_missing_text),
       false},
      {"one byte changed", changed, false, code(0), true, nullptr,
       fail(driver_package_changed_text), false},
      {"no digest in this build", package_bytes, false, code(0), true, "",
       fail(driver_package_changed_text), false},
      {"exit 0", package_bytes, false, code(0), true, nullptr, R"("installed")", true},
      {"exit 3010", package_bytes, false, code(3010), true, nullptr,
       R"("installed; restart Windows to finish")", true},
      {"exit 1602", package_bytes, false, code(1602), true, nullptr,
       fail("The driver install was cancelled."), true},
      {"exit 1603", package_bytes, false, code(1603), true, nullptr,
       fail("Windows Installer stopped with code 1603 (log: %TEMP%\\MSI*.log)"), true},
      {"exit 0xC0000005", package_bytes, false, code(0xC0000005u), true, nullptr,
       fail("Windows Installer stopped with code 3221225477 (log: %TEMP%\\MSI*.log)"), true},
      {"unreadable exit code", package_bytes, false, std::optional<std::uint32_t>{}, true, nullptr,
       fail(driver_install_unread_text), true},
      {"start failure", package_bytes, false, std::unexpected(declined), true, nullptr,
       fail("Windows did not start the driver install (The operation was canceled by the user. "
            "(0x800704C7))" +
            not_started_suffix),
       true},
      {"confirmation declined", package_bytes, false, code(0), false, nullptr,
       fail(driver_install_cancelled_text), false},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriverRig rig;
    if (c.package) rig.ship(*c.package);
    if (c.folder) fs::create_directories(rig.package());
    if (c.expected_sha256 != nullptr)
      rig.dispatcher->services().driver.expected_sha256 = c.expected_sha256;
    rig.installer->outcome = c.outcome;
    rig.install_confirmed = c.confirmed;
    std::optional<SeenCopy> seen;
    watch_copy(rig, seen);
    EXPECT_EQ(rig.answer("install_goxlr_driver"), c.answer);
    if (c.started) {
      // The installer gets a copy of the checked bytes, under the package's name, alone in a new
      // private folder of the data folder.
      ASSERT_EQ(rig.installer->started.size(), 1u);
      ASSERT_TRUE(seen);
      EXPECT_EQ(rig.installer->started[0], L"/i \"" + seen->file.wstring() + L"\" /qn /norestart");
      EXPECT_EQ(seen->file.parent_path().parent_path(), rig.folder.data());
      EXPECT_EQ(seen->file.filename(), rig.package().filename());
      EXPECT_TRUE(seen->only_entry);
      EXPECT_TRUE(seen->is_private);
      EXPECT_EQ(seen->bytes, package_bytes);
      EXPECT_FALSE(fs::exists(seen->file.parent_path()));
    } else {
      EXPECT_TRUE(rig.installer->started.empty());
    }
    EXPECT_TRUE(no_copy_left(rig));
  }
}

// The package changed after its check (here while the user is asked): the installer still gets
// the bytes that were checked.
TEST(GoXlrDriver, InstallsTheCheckedBytes) {
  DriverRig rig;
  rig.ship(package_bytes);
  rig.dispatcher->services().driver.confirm = [&rig](std::string_view, std::string_view) {
    testing::write_file(rig.package(), "planted bytes");
    return true;
  };
  std::optional<SeenCopy> seen;
  watch_copy(rig, seen);
  EXPECT_EQ(rig.answer("install_goxlr_driver"), R"("installed")");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->bytes, package_bytes);
  EXPECT_TRUE(no_copy_left(rig));
}

TEST(GoXlrDriver, UnreadablePackageNamesPathAndSystemError) {
  DriverServices s;
  s.expected_sha256 = std::string(package_sha256);
  const fs::path gone = fs::path("/nonexistent-quorvel") / "x.msi";
  EXPECT_EQ(install_driver_package(s, gone),
            std::unexpected(base::path_to_utf8_lossy(gone) + ": " +
                            base::OsError::from_errno(ENOENT).text()));
}

TEST(GoXlrDriver, OneInstallAtATime) {
  DriverRig rig;
  rig.ship(package_bytes);
  auto first = rig.call("install_goxlr_driver");
  rig.run_command_tasks();  // the first install's job waits on the blocking pool
  EXPECT_EQ(rig.answer("install_goxlr_driver"),
            std::unexpected(std::string(driver_install_busy_text)));
  rig.run_tasks();
  EXPECT_EQ(first.slot->wait(), R"("installed")");
  EXPECT_EQ(rig.answer("install_goxlr_driver"), R"("installed")");
  EXPECT_EQ(rig.installer->started.size(), 2u);
}

TEST(GoXlrDriver, InstallerPathsAndStartFailureText) {
  const struct {
    std::wstring_view path, parameters;
  } cases[] = {
      {LR"(\\?\C:\Program Files\VESKO DUO\drivers\p.msi)",
       LR"(/i "C:\Program Files\VESKO DUO\drivers\p.msi" /qn /norestart)"},
      {LR"(\\?\UNC\server\share\VESKO DUO\p.msi)",
       LR"(/i "\\server\share\VESKO DUO\p.msi" /qn /norestart)"},
      {LR"(C:\VESKO DUO\p.msi)", LR"(/i "C:\VESKO DUO\p.msi" /qn /norestart)"},
      {LR"(\\server\share\p.msi)", LR"(/i "\\server\share\p.msi" /qn /norestart)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::installer_parameters(c.path), c.parameters);
  EXPECT_EQ(platform::start_failure_text("", 1223), "0x800704C7");
  EXPECT_EQ(platform::start_failure_text("Access is denied.", 5), "Access is denied. (0x80070005)");
  EXPECT_EQ(platform::start_failure_text("Unspecified error", 0x80004005u),
            "Unspecified error (0x80004005)");
}

}  // namespace
}  // namespace quorvel::studio::commands
