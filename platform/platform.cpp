/*
 * Holds the table in use, native until setPlatform replaces it; null restores native.
 */
#include "platform/platform.h"

namespace tavro {
namespace {
const Platform* current = &kNativePlatform;
}

const Platform& platform() { return *current; }

void setPlatform(const Platform* table) { current = table ? table : &kNativePlatform; }

}  // namespace tavro
