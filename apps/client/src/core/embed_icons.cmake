# Writes OUTPUT, a C++ source holding the PNG files FILES (one per size of SIZES, smallest first) as the
# application's icons. Run by the build: cmake -DOUTPUT=... -DSIZES=... -DFILES=... -P embed_icons.cmake
set(arrays "")
set(entries "")
foreach(size file IN ZIP_LISTS SIZES FILES)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr std::uint8_t icon_${size}[] = {${bytes}};\n")
  string(APPEND entries "        {${size}, icon_${size}},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Made at build time from packaging/icon.svg (rsvg-convert, embed_icons.cmake).
#include \"tolvane/app/core/generated_configuration.hpp\"

namespace tolvane::app {
namespace {
${arrays}} // namespace

std::span<const IconFile> application_icons() {
    static const IconFile icons[] = {
${entries}    };
    return icons;
}

} // namespace tolvane::app
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
