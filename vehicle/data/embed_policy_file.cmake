# Turns the firewall policy file into a C++ source: cmake -DIN=<file> -DOUT=<source> -P <this>.
# The aircraft expects exactly 369 bytes; any other size stops the build here.
file(SIZE "${IN}" size)
if(NOT size EQUAL 369)
  message(FATAL_ERROR "${IN} holds ${size} bytes; the firewall policy file must hold exactly 369")
endif()
file(READ "${IN}" hex HEX)
# Sixteen bytes a line.
set(bytes "")
string(LENGTH "${hex}" hexLength)
math(EXPR lastLine "(${hexLength} - 1) / 32")
foreach(line RANGE 0 ${lastLine})
  math(EXPR start "${line} * 32")
  string(SUBSTRING "${hex}" ${start} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " chunk "${chunk}")
  string(STRIP "${chunk}" chunk)
  string(APPEND bytes "    ${chunk}\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; edit that file, not this one.
#include \"vehicle/internal/policy_file.h\"

namespace KRO {
namespace ULKA {

const uint8_t s_ulkaPolicyFileBinaryArray[kPolicyFileSize] = {
${bytes}};

}  // namespace ULKA
}  // namespace KRO
")
# Only touch the output when it changed, so a reconfigure does not rebuild the library.
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
