#include "tools/hostlib/driver.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

// The library directory as seen from the executables' directory in the
// install layout (CMAKE_INSTALL_LIBDIR relative to CMAKE_INSTALL_BINDIR).
#ifndef HOSTLIB_LIBDIR_FROM_BINDIR
#define HOSTLIB_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace hostlib {
namespace {

bool fileExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Every symbol is looked up as this generic function type and converted to
// its real type by the caller.
using AnyFunction = void (*)();

template <typename Fn>
Fn asFunction(AnyFunction f) {
  return reinterpret_cast<Fn>(f);
}

#if defined(_WIN32)

constexpr const char* kDriverFile = "TAVRO.dll";
constexpr const char* kSylvexFile = "SYLVEX.dll";

std::string executablePath() {
  char buffer[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(buffer, n);
}

std::string lastError() {
  const DWORD code = GetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}

void* openLibrary(const std::string& given, std::string& error) {
  // The altered search path takes backslashes only; build paths come with
  // forward ones.
  std::string path = given;
  for (char& c : path)
    if (c == '/') c = '\\';
  // With a path, the library's own directory is searched for its imports
  // (SYLVEX.dll beside TAVRO.dll), not only the executable's.
  const bool hasDirectory = path.find('\\') != std::string::npos;
  HMODULE h =
      LoadLibraryExA(path.c_str(), nullptr, hasDirectory ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (h == nullptr) error = lastError();
  return reinterpret_cast<void*>(h);
}

AnyFunction symbol(void* library, const char* name) {
  return reinterpret_cast<AnyFunction>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

// The runtime library that the driver imports is already loaded.
void* loadedSylvex(const std::string& driverPath, bool& opened) {
  opened = false;
  if (HMODULE h = GetModuleHandleA(kSylvexFile)) return reinterpret_cast<void*>(h);
  std::string ignored;
  opened = true;
  return openLibrary(directoryOf(driverPath) + "\\" + kSylvexFile, ignored);
}

#else

constexpr const char* kDriverFile = "libtavro.so";
constexpr const char* kSylvexFile = "libsylvex.so";

std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

void* openLibrary(const std::string& path, std::string& error) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    error = why ? why : "unknown error";
  }
  return h;
}

AnyFunction symbol(void* library, const char* name) {
  // dlsym hands out a data pointer; POSIX guarantees that it converts.
  void* p = dlsym(library, name);
  AnyFunction f;
  static_assert(sizeof f == sizeof p);
  std::memcpy(&f, &p, sizeof f);
  return f;
}

void closeLibrary(void* library) {
  dlclose(library);
}

// The SYLVEX library that the driver's err() is bound to: already loaded as
// the driver's dependency. Looked up beside the driver and by its soname
// without loading anything; opened explicitly only as a last resort.
void* loadedSylvex(const std::string& driverPath, bool& opened) {
  opened = false;
  const std::string beside = directoryOf(driverPath) + "/" + kSylvexFile;
  if (void* h = dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    opened = true;  // NOLOAD still takes a reference
    return h;
  }
  if (void* h = dlopen(kSylvexFile, RTLD_NOW | RTLD_NOLOAD)) {
    opened = true;
    return h;
  }
  std::string ignored;
  void* h = openLibrary(beside, ignored);
  opened = h != nullptr;
  return h;
}

#endif

}  // namespace

Driver::~Driver() {
  if (setLogSink_ != nullptr) setLogSink_(nullptr);
  if (sylvex_ != nullptr) closeLibrary(sylvex_);
  if (driver_ != nullptr) closeLibrary(driver_);
}

std::vector<std::string> Driver::defaultCandidates() {
  std::vector<std::string> candidates;
  const std::string exe = executablePath();
  if (!exe.empty()) {
    const std::string dir = directoryOf(exe);
#if defined(_WIN32)
    candidates.push_back(dir + "\\" + kDriverFile);
#else
    candidates.push_back(dir + "/" + kDriverFile);
    candidates.push_back(dir + "/" HOSTLIB_LIBDIR_FROM_BINDIR "/" + kDriverFile);
    if (std::string(HOSTLIB_LIBDIR_FROM_BINDIR) != "../lib")
      candidates.push_back(dir + "/../lib/" + kDriverFile);
#endif
  }
  return candidates;
}

std::string Driver::firstExisting(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (fileExists(c)) return c;
  return {};
}

bool Driver::load(const std::string& given, std::string& error) {
  // A bare file name means the file in the current directory, not a search
  // of the system's library paths.
  const std::string path = given.find_first_of("/\\") == std::string::npos ? "./" + given : given;
  if (!fileExists(path)) {
    error = "no such file";
    return false;
  }
  std::string why;
  void* driver = openLibrary(path, why);
  if (driver == nullptr) {
    error = why;
    return false;
  }
  const auto entry = asFunction<KpxMainFn>(symbol(driver, "KpxMain"));
  if (entry == nullptr) {
    error = "the library exports no KpxMain";
    closeLibrary(driver);
    return false;
  }
  driver_ = driver;
  kpxMain_ = entry;
  path_ = path;

  bool opened = false;
  void* sylvex = loadedSylvex(path, opened);
  if (sylvex != nullptr) {
    setLogSink_ = asFunction<SetLogSinkFn>(symbol(sylvex, "sylvexSetLogSink"));
    if (opened) sylvex_ = sylvex;
  }
  if (setLogSink_ != nullptr) setLogSink_(routeMessage);
  DriverRequest request{};
  request.functionNumber = kpxGetKpxInfo;
  request.paramRecord = &info_;
  infoCode_ = kpxMain_(&request);
  return true;
}

int Driver::info(DriverInfo& out) const {
  out = info_;
  return infoCode_;
}

int Driver::parse(TagAddress& address, bool block, std::vector<Message>* messages) const {
  DriverRequest request{};
  request.functionNumber = block ? kpxBlockAddressParser : kpxSingleAddressParser;
  request.paramRecord = &address;
  MessageScope scope(messages, nullptr, address.addressString ? address.addressString : "");
  return kpxMain_(&request);
}

}  // namespace hostlib
