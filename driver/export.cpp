// The shared library's only export is KpxMain, defined in kpxmain.cpp. This
// translation unit keeps it alive when the core is linked in as an archive.
#include "driver/kpx.h"

namespace {
// "used": an unreferenced constant is otherwise dropped by the compiler, its
// reference to KpxMain with it, and the library then exports nothing at all.
[[gnu::used]] int (*const keepEntry)(DriverRequest*) = KpxMain;
}
