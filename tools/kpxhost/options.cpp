// The helpers of the command line that stand alone (the Windows port-name
// test builds this file by itself).
#include "options.h"

#include "tools/hostlib/com_names.h"
#include "tools/hostlib/numbers.h"

namespace kpxhost {

bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  return hostlib::parseUnsigned(text, max, value);
}

std::string windowsPortName(const std::string& given) {
  return hostlib::windowsPortName(given);
}

}  // namespace kpxhost
