#!/usr/bin/env bash
# The Windows checks: both cross builds (presets windows-x86 and windows-x64,
# warnings as errors), the static checks of the DLLs and of kpxhost.exe, and
# the 64-bit build run under wine64 against the Linux plcsim. The 32-bit build
# cannot run on this machine (no 32-bit wine): it is checked statically.
#
# Needs g++-mingw-w64-i686, g++-mingw-w64-x86-64, wine and wine64, and the
# Linux build of plcsim and kpxhost in build/default (built here if missing).
# Ends with 'windows: N passed, N failed'; exit status 1 when a check failed.
set -uo pipefail
cd "$(dirname "$0")/../.."

passed=0
failed=0
check() {  # name, then the command
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}
# Runs a checker that ends with 'N passed, N failed' and adds its counts.
checker() {  # name, then the command
  local name=$1 log status line
  shift
  log=$(mktemp)
  "$@" >"$log" 2>&1
  status=$?
  cat "$log"
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  rm -f "$log"
  if [ -n "$line" ]; then
    passed=$((passed + $(echo "$line" | awk '{print $1}')))
    failed=$((failed + $(echo "$line" | awk '{print $3}')))
  fi
  if [ "$status" -ne 0 ] && { [ -z "$line" ] || [ "$(echo "$line" | awk '{print $3}')" = 0 ]; }; then
    failed=$((failed + 1))
    echo "FAIL $name (exit status $status)"
  fi
}

# Configures quietly; the log is shown when it fails.
configure() {  # cmake arguments
  local log status
  log=$(mktemp)
  cmake "$@" >"$log" 2>&1
  status=$?
  [ "$status" -eq 0 ] || cat "$log"
  rm -f "$log"
  return "$status"
}

build_preset() {  # preset
  # --fresh: the toolchain's initial flags only reach a new cache.
  configure --preset "$1" --fresh -DTAVRO_WERROR=ON && cmake --build --preset "$1" -j2
}

check "windows-x86 builds with warnings as errors" build_preset windows-x86
check "windows-x64 builds with warnings as errors" build_preset windows-x64

linux_tools() {
  [ -f build/default/build.ninja ] || configure --preset default || return 1
  cmake --build --preset default --target plcsim kpxhost -j2
}
check "Linux plcsim and kpxhost for the wine test" linux_tools

checker "static checks of the 32-bit build" python3 tests/windows/check_pe.py --arch x86 build/windows-x86
checker "static checks of the 64-bit build" python3 tests/windows/check_pe.py --arch x64 build/windows-x64

# Every wait inside is bounded (wineboot, each kpxhost.exe run, plcsim);
# this bounds the whole.
checker "the 64-bit build under wine64" timeout -k 10 600 python3 tests/windows/wine_test.py \
  --build-dir build/windows-x64 --plcsim build/default/tools/plcsim/plcsim \
  --linux-kpxhost build/default/tools/kpxhost/kpxhost

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
