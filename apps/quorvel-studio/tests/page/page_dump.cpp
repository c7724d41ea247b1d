// Test tool (never shipped): writes the page as the program serves it, for the browser tests.
// From the program's own asset table it writes every file decompressed under OUT/files, the
// policy served with "/index.html" (OUT/policy.txt), the script hashes (OUT/hashes.txt, one a
// line) and the shell's injected script for a test origin (OUT/bridge.js).
// Usage: quorvel-page-dump OUT ORIGIN TOKEN
#include "quorvel/studio/shell/context.hpp"
#include "quorvel/studio/shell/native_host.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace quorvel::studio::shell;

namespace {

bool write(const std::filesystem::path& p, const void* data, std::size_t size) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool write(const std::filesystem::path& p, const std::string& text) {
  return write(p, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorvel-page-dump OUT ORIGIN TOKEN\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  auto context = build_app_context(embedded_assets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  for (const Asset& a : context->assets.files) {
    auto bytes = served_bytes(a);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().c_str());
      return 1;
    }
    if (!write(out / "files" / std::string(a.path.substr(1)), bytes->data(), bytes->size()))
      return 1;
  }
  std::string hashes;
  for (const std::string& h : context->assets.script_hashes) hashes += h + "\n";
  if (!write(out / "policy.txt", served_csp(*context, "/index.html")) ||
      !write(out / "hashes.txt", hashes) ||
      !write(out / "bridge.js", page_bridge_script(argv[3], true, argv[2])))
    return 1;
  return 0;
}
