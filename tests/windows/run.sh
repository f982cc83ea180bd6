#!/usr/bin/env bash
# The Windows checks: both cross builds (presets windows-x86 and windows-x64,
# warnings as errors), the static checks of the DLLs and of kpxhost.exe, and
# both builds run against the Linux plcsim: the 64-bit one under wine64, the
# 32-bit one, which is what hosts load, under 32-bit wine. A machine whose
# kernel runs no 32-bit programs prints 'windows-x86 run: skipped: <reason>'
# and checks the 32-bit build statically only.
#
# Installs what it needs and the machine lacks (packages.sh windows: mingw-w64,
# wine64 and wine32:i386), and builds the Linux plcsim and kpxhost in
# build/default when they are missing.
# Ends with 'windows: N passed, N failed[, 1 skipped]'; exit status 1 when a
# check failed.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
./packages.sh build windows || exit 1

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
  --arch x64 --build-dir build/windows-x64 --plcsim build/default/tools/plcsim/plcsim \
  --linux-kpxhost build/default/tools/kpxhost/kpxhost

# Why this machine cannot run the 32-bit build, or nothing when it can: a
# tiny 32-bit program first (the 32-bit C library's loader, which 32-bit wine
# brings along), then the 32-bit wine loader itself.
x86_skip_reason() {
  local ld=/lib/ld-linux.so.2 wine=/usr/lib/wine/wine out
  if [ ! -x "$ld" ]; then
    echo "no 32-bit C library ($ld; Debian: libc6:i386)"
  elif ! out=$("$ld" --version 2>&1 </dev/null); then
    echo "this machine does not run 32-bit programs: $ld: ${out##*: }"
  elif [ ! -x "$wine" ]; then
    echo "no 32-bit wine ($wine; Debian: wine32:i386)"
  elif ! out=$(timeout 60 "$wine" --version 2>&1 </dev/null); then
    echo "32-bit wine does not start: $wine: ${out##*: }"
  fi
}
skipped=0
reason=$(x86_skip_reason)
if [ -n "$reason" ]; then
  echo "windows-x86 run: skipped: $reason"
  skipped=1
else
  checker "the 32-bit build under 32-bit wine" timeout -k 10 600 python3 tests/windows/wine_test.py \
    --arch x86 --build-dir build/windows-x86 --plcsim build/default/tools/plcsim/plcsim \
    --linux-kpxhost build/default/tools/kpxhost/kpxhost
fi

echo "windows: $passed passed, $failed failed$([ $skipped -eq 0 ] || echo ", $skipped skipped")"
[ "$failed" -eq 0 ]
