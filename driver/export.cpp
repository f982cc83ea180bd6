// The shared library's only export is KpxMain, defined in kpxmain.cpp. This
// translation unit keeps it alive when the core is linked in as an archive.
#include "driver/kpx.h"

namespace {
[[maybe_unused]] int (*const keepEntry)(DriverRequest*) = KpxMain;
}
