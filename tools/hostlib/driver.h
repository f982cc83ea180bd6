// The driver library, loaded at run time as a SCADA host loads it, and the
// calls that need no channel: GetKpxInfo and the tag address parsers.
#ifndef TAVRO_TOOLS_HOSTLIB_DRIVER_H
#define TAVRO_TOOLS_HOSTLIB_DRIVER_H

#include <string>
#include <vector>

#include "host/records.h"
#include "host/sylvex.h"
#include "tools/hostlib/messages.h"

namespace hostlib {

using SetLogSinkFn = void (*)(SylvexLogSink sink);

// The driver and the runtime library (SYLVEX) that it imports err() from.
// Both stay loaded for the lifetime of the object. Once loaded, the
// runtime's messages go to routeMessage (see messages.h).
class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  // Where an installed host looks for the driver, in order: beside its
  // executable, then in the library directory of the install layout
  // (bin/../lib). Never in a build tree.
  static std::vector<std::string> defaultCandidates();
  // The first of the candidates that exists; empty when none does.
  static std::string firstExisting(const std::vector<std::string>& candidates);

  // Loads the driver from a path (a bare file name means the file in the
  // current directory) and resolves KpxMain, then the log-sink setter of the
  // SYLVEX library the driver is bound to, and installs routeMessage there.
  // On failure returns false with a readable reason.
  bool load(const std::string& path, std::string& error);

  KpxMainFn entry() const { return kpxMain_; }
  // False when the runtime library offers no sink: its messages then go to
  // its own default output, and no scope or handler sees them.
  bool routesMessages() const { return setLogSink_ != nullptr; }
  const std::string& path() const { return path_; }

  // GetKpxInfo, asked once when the driver is loaded (its message goes to
  // the fallback handler then): once any channel has ended (EndKpx), the
  // driver answers it without filling the record.
  int info(DriverInfo& out) const;
  // SingleAddressParser or BlockAddressParser (blockSize > 0): the driver's
  // refusal message goes to `messages` (if not null) with the address as tag.
  int parse(TagAddress& address, bool block, std::vector<Message>* messages) const;

 private:
  void* driver_ = nullptr;
  void* sylvex_ = nullptr;  // only when this object opened it itself
  KpxMainFn kpxMain_ = nullptr;
  SetLogSinkFn setLogSink_ = nullptr;
  std::string path_;
  DriverInfo info_{};
  int infoCode_ = 2;
};

}  // namespace hostlib

#endif
