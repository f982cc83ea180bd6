// Code page 437, the character set of the driver's banner, as UTF-8.
#ifndef TAVRO_TOOLS_KPXHOST_CP437_H
#define TAVRO_TOOLS_KPXHOST_CP437_H

#include <string>
#include <string_view>

namespace kpxhost {

// Converts code page 437 text to UTF-8. Bytes below 0x80 are ASCII and pass
// unchanged (control characters included); the upper half becomes the
// letters, box-drawing and mathematical characters of the code page.
std::string cp437ToUtf8(std::string_view text);

}  // namespace kpxhost

#endif
