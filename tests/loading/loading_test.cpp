// Loads the built driver by path, as a host does, and checks the library
// itself rather than its code:
//
//   messages  The driver's err() is SYLVEX's and not the C library's err(3),
//             which prints and ends the process. This program links nothing
//             of the driver or of SYLVEX, so the C library's err is in its
//             global scope ahead of them; the driver's messages must still
//             reach the sink installed through SYLVEX, and the program must
//             live on.
//   exports   KpxMain is the only function the library exports, and its
//             reference to err names SYLVEX's version of it.
//
// A plain program on purpose: no test framework between it and the loader.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/records.h"

#ifndef TAVRO_NM
#define TAVRO_NM "nm"
#endif

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

using Sink = void (*)(int cls, const char* text);
using SetSink = void (*)(Sink sink);

std::vector<std::pair<int, std::string>> received;

void sink(int cls, const char* text) {
  received.emplace_back(cls, text);
}

bool lastMessageIs(int cls, const std::string& text) {
  if (received.empty()) return false;
  std::printf("    [%d] %s\n", received.back().first, received.back().second.c_str());
  return received.back().first == cls && received.back().second == text;
}

int messages() {
  void* libcErr = dlsym(RTLD_DEFAULT, "err");
  expect(libcErr != nullptr, "the C library's err is in the program's global scope");

  void* driver = dlopen(TAVRO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  if (driver == nullptr) {
    std::printf("FAILED: dlopen %s: %s\n", TAVRO_LIB_PATH, dlerror());
    return 1;
  }
  // SYLVEX came in as the driver's dependency, found beside it.
  void* sylvex = dlopen(SYLVEX_LIB_PATH, RTLD_NOW | RTLD_NOLOAD);
  expect(sylvex != nullptr, "libsylvex was loaded with the driver");
  auto setSink = reinterpret_cast<SetSink>(dlsym(driver, "sylvexSetLogSink"));
  expect(setSink != nullptr, "sylvexSetLogSink is reachable through the driver's handle");
  if (sylvex != nullptr) {
    expect(reinterpret_cast<void*>(setSink) == dlsym(sylvex, "sylvexSetLogSink"),
           "it is the one of the built libsylvex");
    void* sylvexErr = dlsym(sylvex, "err");
    expect(sylvexErr != nullptr && sylvexErr != libcErr, "libsylvex has an err of its own");
  }
  auto kpxMain = reinterpret_cast<KpxMainFn>(dlsym(driver, "KpxMain"));
  expect(kpxMain != nullptr, "KpxMain is found with dlsym");
  if (setSink == nullptr || kpxMain == nullptr) return 1;
  setSink(sink);

  // GetKpxInfo first, as a host does: no channel, no ColdStart yet.
  DriverInfo info{};
  DriverRequest request{};
  request.functionNumber = kpxGetKpxInfo;
  request.paramRecord = &info;
  expect(kpxMain(&request) == 0, "GetKpxInfo returns 0");
  expect(lastMessageIs(8, "TAVRO> GetKpxInfo() exited"), "its message reached the SYLVEX sink");
  expect(info.displayName != nullptr && std::strcmp(info.displayName, "Station Link") == 0,
         "the display name is \"Station Link\"");

  // Messages with arguments pass their values through the same binding.
  TagAddress tag{};
  tag.addressString = "01X0000";
  request.functionNumber = kpxSingleAddressParser;
  request.paramRecord = &tag;
  expect(kpxMain(&request) == 1, "a refused address returns 1");
  expect(lastMessageIs(8, "TAVRO> Parse() Illegal character 3 in '01X0000'"),
         "its message reached the sink");

  request.functionNumber = 9;
  request.paramRecord = nullptr;
  expect(kpxMain(&request) == 2, "an empty function entry returns 2");
  expect(lastMessageIs(32, "TAVRO> KpxMain() Function 8 not supported in this KPX"),
         "the class-32 message reached the sink");
  expect(received.size() == 3, "exactly one message per call");

  setSink(nullptr);
  if (sylvex != nullptr) dlclose(sylvex);
  expect(dlclose(driver) == 0, "the driver unloads");
  std::printf("still alive after %zu messages\n", received.size());
  return failures == 0 ? 0 : 1;
}

// Runs nm on the built library; each line as "type name".
std::vector<std::pair<char, std::string>> dynamicSymbols(const char* which) {
  const std::string command =
      std::string("'") + TAVRO_NM + "' -D " + which + " '" + TAVRO_LIB_PATH + "'";
  std::vector<std::pair<char, std::string>> symbols;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    expect(false, "run " + command);
    return symbols;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>", the address blank for undefined symbols.
    char type = 0;
    char name[400] = {0};
    const char* rest = line + std::strspn(line, " 0123456789abcdef");
    if (std::sscanf(rest, "%c %399s", &type, name) == 2) symbols.emplace_back(type, name);
  }
  expect(pclose(pipe) == 0, command);
  return symbols;
}

int exports() {
  std::set<std::string> functions;
  for (const auto& [type, name] : dynamicSymbols("--defined-only")) {
    std::printf("    defined: %c %s\n", type, name.c_str());
    if (std::strchr("TtWwiI", type) != nullptr) functions.insert(name.substr(0, name.find('@')));
  }
  expect(functions == std::set<std::string>{"KpxMain"}, "KpxMain is the only exported function");

  bool versionedErr = false;
  for (const auto& [type, name] : dynamicSymbols("--undefined-only")) {
    if (name.rfind("err@", 0) == 0) std::printf("    imported: %s\n", name.c_str());
    if (name == "err@SYLVEX_1.0") versionedErr = true;
  }
  expect(versionedErr, "err is imported as err@SYLVEX_1.0");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "messages") return messages();
  if (mode == "exports") return exports();
  std::fprintf(stderr, "usage: %s messages|exports\n", argv[0]);
  return 2;
}
