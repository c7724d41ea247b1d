# Writes a C++ file that embeds every file below UI_DIR, with the script hashes of the content
# security policy ("'sha256-<base64>'" of each .js file's text with CR LF turned into LF).
# Usage: cmake -DUI_DIR=<dir> -DOUT=<file.cpp> -P embed_assets.cmake

function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(res "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 6 chunk)
    string(LENGTH "${chunk}" clen)
    math(EXPR bytes "${clen} / 2")
    while(clen LESS 6)
      string(APPEND chunk "0")
      math(EXPR clen "${clen} + 1")
    endwhile()
    math(EXPR v "0x${chunk}")
    foreach(shift 18 12 6 0)
      math(EXPR c "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${c} 1 ch)
      list(APPEND chars "${ch}")
    endforeach()
    list(GET chars 0 a)
    list(GET chars 1 b)
    list(GET chars 2 c3)
    list(GET chars 3 d)
    set(chars "")
    if(bytes EQUAL 3)
      string(APPEND res "${a}${b}${c3}${d}")
    elseif(bytes EQUAL 2)
      string(APPEND res "${a}${b}${c3}=")
    else()
      string(APPEND res "${a}${b}==")
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${res}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${UI_DIR}" "${UI_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(hashes "")
set(html "")
set(index 0)
foreach(rel ${files})
  file(READ "${UI_DIR}/${rel}" hex HEX)
  file(SIZE "${UI_DIR}/${rel}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const std::uint8_t f${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"/${rel}\", {f${index}, ${size}}},\n")
  if(rel MATCHES "\\.js$")
    file(READ "${UI_DIR}/${rel}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(SHA256 digest "${text}")
    hex_to_base64("${digest}" b64)
    list(APPEND hashes "\"'sha256-${b64}'\"")
  endif()
  if(rel MATCHES "\\.html$")
    string(APPEND html "  r.inline_hashes[\"/${rel}\"] = {};\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
list(SORT hashes)
list(JOIN hashes ", " hash_list)

file(WRITE "${OUT}.tmp" "// Generated from the page folder when the program is built.\n"
"#include \"quorvel/studio/shell/context.hpp\"\n\n"
"namespace quorvel::studio::shell {\nnamespace {\n${arrays}}  // namespace\n\n"
"const AssetRecord& embedded_assets() {\n"
"  static const AssetRecord record = [] {\n"
"    AssetRecord r;\n"
"    r.files = {\n${entries}    };\n"
"    r.script_hashes = {${hash_list}};\n"
"${html}"
"    return r;\n"
"  }();\n"
"  return record;\n"
"}\n\n}  // namespace quorvel::studio::shell\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
