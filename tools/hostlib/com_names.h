// Windows port names, without anything else of the library: COM1 to COM9
// open by their plain names, every other COM number (COM10 and up) only in
// the device namespace form \\.\COMn.
#ifndef TAVRO_TOOLS_HOSTLIB_COM_NAMES_H
#define TAVRO_TOOLS_HOSTLIB_COM_NAMES_H

#include <cctype>
#include <string>

namespace hostlib {

// The name under which Windows opens a port given as COMn; anything else
// comes back unchanged.
inline std::string windowsPortName(const std::string& given) {
  if (given.size() < 4) return given;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::tolower(static_cast<unsigned char>(given[i])) != "com"[i]) return given;
  for (std::size_t i = 3; i < given.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(given[i]))) return given;
  if (given.size() == 4 && given[3] != '0') return given;  // COM1 to COM9
  return "\\\\.\\" + given;
}

}  // namespace hostlib

#endif
