#pragma once
// A file name that is not valid Unicode, as other programs can leave in any folder: an unpaired
// surrogate on Windows, a byte that is no UTF-8 elsewhere. Wine keeps Windows names as UTF-8 host
// names and refuses such a name, so a test that makes one checks that the file is there.
#include <filesystem>

namespace quorvel::base::testing {

inline std::filesystem::path not_unicode_name() {
#ifdef _WIN32
  return std::filesystem::path(std::wstring{L'q', wchar_t(0xDC00)});
#else
  return std::filesystem::path(std::string("q\xFF"));
#endif
}

}  // namespace quorvel::base::testing
