# Writes a C++ file holding the model bundle's bytes (MODEL), or an empty bundle when MODEL is
# empty, as quorvel::studio::focus::embedded_focus_model().
set(body "")
if(MODEL)
  file(READ "${MODEL}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
endif()
file(WRITE "${OUT}.tmp" "// Generated: the model bundle of this build.
#include <cstdint>
#include <span>
namespace quorvel::studio::focus {
namespace {
const std::uint8_t bundle[] = {${body} 0};
}
std::span<const std::uint8_t> embedded_focus_model() {
  return {bundle, sizeof bundle - 1};
}
}  // namespace quorvel::studio::focus
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
