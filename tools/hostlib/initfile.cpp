/*
 * Prepares a private initialisation file and switches the process's current directory.
 * composeInitFile takes the named file, or else the first of the device's default names it can
 * read, and appends one line for each setting that is present. PrivateInitDir writes that text
 * under the first default name into a fresh temporary directory, which it removes with everything
 * in it when destroyed. CurrentDirectory holds a process-wide flag for its whole lifetime, so
 * holders on different threads wait for each other instead of changing the shared current
 * directory under one another.
 */
#include "tools/hostlib/initfile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace hostlib {
namespace {

namespace fs = std::filesystem;

// The current directory is shared by every thread of the process, so this flag serves as a spin
// lock for CurrentDirectory.
std::atomic_flag directoryTaken = ATOMIC_FLAG_INIT;

bool readWhole(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  content = s.str();
  return true;
}

std::string makeTemporaryDirectory() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = ".";
#if defined(_WIN32)
  // CreateDirectoryA fails on a name that already exists. The process id, clock stamp and attempt
  // number give each of up to 100 tries a new name.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path p = base / ("kpxhost-" + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(static_cast<unsigned long long>(stamp) % 1000000) +
                               "-" + std::to_string(attempt));
    if (CreateDirectoryA(p.string().c_str(), nullptr)) return p.string();
  }
  return {};
#else
  // mkdtemp replaces the XXXXXX in place and creates the directory with owner-only permissions.
  std::string pattern = (base / "tavro-init.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
#endif
}

}  // namespace

bool InitSettings::given() const {
  return !file.empty() || debug || trace || rs485 || ifgMs;
}

std::vector<std::string> initFileNames(std::uint32_t device) {
  char two[32];
  char one[32];
  // Device 3 gives TAVRO03.INT, TAVRO3.INT and TAVRO.INT. Device 12 gives TAVRO12.INT twice.
  std::snprintf(two, sizeof two, "TAVRO%02u.INT", static_cast<unsigned>(device));
  std::snprintf(one, sizeof one, "TAVRO%u.INT", static_cast<unsigned>(device));
  return {two, one, "TAVRO.INT"};
}

bool composeInitFile(const InitSettings& s, std::uint32_t device, std::string& content,
                     std::string& error) {
  content.clear();
  if (!s.file.empty()) {
    if (!readWhole(s.file, content)) {
      error = s.file + ": cannot be read (" + std::strerror(errno) + ")";
      return false;
    }
  } else {
    // When no file can be read, content stays empty and the call still succeeds, leaving only the
    // settings lines.
    for (const std::string& name : initFileNames(device))
      if (readWhole(name, content)) break;
  }
  // This makes each appended setting start on a line of its own.
  if (!content.empty() && content.back() != '\n') content += '\n';
  if (s.debug) content += *s.debug ? "DEBUG = ON\n" : "DEBUG = OFF\n";
  if (s.trace) content += *s.trace ? "TRACE = ON\n" : "TRACE = OFF\n";
  if (s.rs485) content += "RS485\n";
  if (s.ifgMs) content += "IFG = " + std::to_string(*s.ifgMs) + "\n";
  return true;
}

PrivateInitDir::~PrivateInitDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool PrivateInitDir::create(const std::string& content, std::uint32_t device, std::string& error) {
  path_ = makeTemporaryDirectory();
  if (path_.empty()) {
    error = "cannot make a temporary directory for the initialisation file";
    return false;
  }
  const fs::path file = fs::path(path_) / initFileNames(device).front();
  std::ofstream out(file, std::ios::binary);
  out << content;
  out.close();
  if (!out) {
    error = "cannot write " + file.string();
    return false;
  }
  return true;
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
  // The flag is taken even for an empty path, so that holder still keeps others out.
  while (directoryTaken.test_and_set(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (path.empty()) {
    entered_ = true;
    return;
  }
  std::error_code ec;
  previous_ = fs::current_path(ec).string();
  // When the current path cannot be read, nothing is changed and entered_ stays false. The flag is
  // still held until destruction.
  if (ec) return;
  fs::current_path(path, ec);
  entered_ = !ec;
  changed_ = entered_;
}

CurrentDirectory::~CurrentDirectory() {
  if (changed_) {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  directoryTaken.clear(std::memory_order_release);
}

}  // namespace hostlib
