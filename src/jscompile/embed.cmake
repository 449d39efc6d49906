# Writes IN (a text file) into OUT as a C++ byte array behind jscompile::Runtime().
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from runtime.js at build time; do not edit.
#include \"jscompile/runtime.h\"

namespace tavik::jscompile {
namespace {
constexpr char kRuntime[${_size} + 1] = {
    ${_bytes}0};
}  // namespace

std::string_view Runtime() { return std::string_view(kRuntime, ${_size}); }

}  // namespace tavik::jscompile
")
file(RENAME "${OUT}.tmp" "${OUT}")
