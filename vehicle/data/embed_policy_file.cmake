# Turns the firewall policy file into a C++ source: cmake -DIN=<file> -DOUT=<source> -P <this>.
# The aircraft expects exactly 369 bytes; any other size stops the build here.
file(SIZE "${IN}" size)
if(NOT size EQUAL 369)
  message(FATAL_ERROR "${IN} holds ${size} bytes; the firewall policy file must hold exactly 369")
endif()
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; edit that file, not this one.
#include \"vehicle/policy_file.h\"

namespace KRO {
namespace ULKA {

const uint8_t s_ulkaPolicyFileBinaryArray[kPolicyFileSize] = {
    ${bytes}
};

}  // namespace ULKA
}  // namespace KRO
")
# Only touch the output when it changed, so a reconfigure does not rebuild the library.
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
