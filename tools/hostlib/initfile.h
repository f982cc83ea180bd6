// The driver's initialisation file for a channel, made by the host.
//
// The driver reads TAVRO<dev>.INT from the current directory at ColdStart
// (TAVRO%02u.INT, then TAVRO%u.INT, then TAVRO.INT). A host that wants other
// settings for one run than the file there says (tracing, debug, RS485, a
// gap) writes the file it wants into a private temporary directory and
// makes that the current directory just around ColdStart; the user's
// directory and files are left alone.
#ifndef TAVRO_TOOLS_HOSTLIB_INITFILE_H
#define TAVRO_TOOLS_HOSTLIB_INITFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostlib {

struct InitSettings {
  // The file to start from; empty: the one the driver would read in the
  // current directory, if any.
  std::string file;
  std::optional<bool> debug;       // DEBUG = ON / OFF
  std::optional<bool> trace;       // TRACE = ON / OFF
  bool rs485 = false;              // RS485
  std::optional<unsigned> ifgMs;   // IFG = ms
  // Whether the channel needs a file of its own for these settings.
  bool given() const;
};

// The names the driver tries for a device number, in its order.
std::vector<std::string> initFileNames(std::uint32_t device);

// The file for the run: the starting file's lines, then a line for each
// setting given (the driver takes the lines in order, so these win). False
// with the reason when the starting file given cannot be read.
bool composeInitFile(const InitSettings& settings, std::uint32_t device, std::string& content,
                     std::string& error);

// A private temporary directory with the file in it, under the first name
// the driver tries for the device; removed with the object.
class PrivateInitDir {
 public:
  PrivateInitDir() = default;
  ~PrivateInitDir();
  PrivateInitDir(const PrivateInitDir&) = delete;
  PrivateInitDir& operator=(const PrivateInitDir&) = delete;

  bool create(const std::string& content, std::uint32_t device, std::string& error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes a directory the process's current one while it lives, and goes
// back. The current directory belongs to the whole process, and the driver
// reads its file from it at every ColdStart: the starts of channels on
// several threads take their turn here, also those that change nothing
// (an empty path), so that none reads another one's file.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path);
  ~CurrentDirectory();
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  bool entered() const { return entered_; }

 private:
  std::string previous_;
  bool entered_ = false;
  bool changed_ = false;
};

}  // namespace hostlib

#endif
