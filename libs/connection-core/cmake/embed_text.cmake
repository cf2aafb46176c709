# Writes the bytes of INPUT as a C++ character array named VARIABLE in namespace NAMESPACE into OUTPUT.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DVARIABLE=... -P embed_text.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <string_view>\n"
     "namespace ${NAMESPACE} {\nnamespace {\nconstexpr char kBytes[${size}] = {${bytes}};\n}\n"
     "extern const std::string_view ${VARIABLE}(kBytes, ${size});\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
