// kpxhost's Windows port names: COM1 to COM9 open by their plain names, every
// other COM number only as \\.\COMn, which kpxhost hands to the driver.
#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace {

TEST(WindowsPortName, ComNumbersAboveNineGoThroughTheDeviceNamespace) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {"COM1", "COM1"},
      {"COM9", "COM9"},
      {"COM10", "\\\\.\\COM10"},
      {"COM12", "\\\\.\\COM12"},
      {"com12", "\\\\.\\com12"},
      {"COM256", "\\\\.\\COM256"},
      {"COM0", "\\\\.\\COM0"},
      // Already in the device namespace, or not a COM port: unchanged.
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"COM", "COM"},
      {"COM1A", "COM1A"},
      {"COMX12", "COMX12"},
      {"COM-12", "COM-12"},
      {"NUL", "NUL"},
      {"LPT12", "LPT12"},
      {"ttyUSB0", "ttyUSB0"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kpxhost::windowsPortName(c.given), c.expected) << "given " << c.given;
  }
}

}  // namespace
