// Loading the driver library at run time, as a SCADA host does.
#ifndef TAVRO_TOOLS_KPXHOST_DRIVER_LIBRARY_H
#define TAVRO_TOOLS_KPXHOST_DRIVER_LIBRARY_H

#include <string>
#include <vector>

#include "host/records.h"
#include "host/sylvex.h"

namespace kpxhost {

using SetLogSinkFn = void (*)(SylvexLogSink sink);

// The driver library and the host runtime library (SYLVEX) that it imports
// err() from. Both stay loaded for the lifetime of the object.
class DriverLibrary {
 public:
  DriverLibrary() = default;
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;
  ~DriverLibrary();

  // Where the driver is looked for when no path is given, in order: beside
  // this executable, in the installed library directory, in the build tree.
  static std::vector<std::string> defaultCandidates();

  // Loads the driver from a path (a bare name is taken in the current
  // directory) and resolves KpxMain, then the log-sink setter of the SYLVEX
  // library the driver is bound to. On failure returns false with a
  // readable reason.
  bool load(const std::string& path, std::string& error);

  KpxMainFn kpxMain() const { return kpxMain_; }
  // Null when the runtime library offers no sink (messages then go to its
  // own default output).
  SetLogSinkFn setLogSink() const { return setLogSink_; }
  const std::string& path() const { return path_; }

 private:
  void* driver_ = nullptr;
  void* sylvex_ = nullptr;  // only when this object opened it itself
  KpxMainFn kpxMain_ = nullptr;
  SetLogSinkFn setLogSink_ = nullptr;
  std::string path_;
};

}  // namespace kpxhost

#endif
