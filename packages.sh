#!/usr/bin/env bash
# The Debian 12 packages that TAVRO's builds and tests need, and their
# installation. demo.sh, test.sh and .ci/run call it before they build; it
# can be run by hand too.
#
#   ./packages.sh GROUP...          install what the groups need and this machine lacks
#   ./packages.sh --list GROUP...   print the groups' packages, one a line
#
# Groups:
#   build      the driver, SYLVEX, kpxhost, plcsim and the tests (demo.sh, test.sh)
#   x86        the same built for 32-bit Linux with -m32 (test.sh x86)
#   windows    the mingw-w64 cross builds and wine, 64- and 32-bit (test.sh windows)
#   fuzz       the libFuzzer targets (clang, fuzz/run.sh)
#   all        every group (.ci/run)
#
# As root: one 'apt-get update', then 'apt-get install' of exactly the missing
# packages (after 'dpkg --add-architecture i386' when an i386 package is
# among them). As another user: prints the one command that installs them and
# exits with 1. Nothing missing: prints nothing and exits with 0. On a system
# without dpkg it only names the packages and leaves the rest to the build.
set -uo pipefail

declare -A group=(
  # libgmock-dev: Debian's GoogleTest package configuration names gmock's
  # libraries as well and stops without them.
  # socat makes null-modem pairs for the tests; help2man writes the man pages;
  # the gateway reads its configuration with toml++ and serves Modbus TCP with
  # libmodbus and publishes to MQTT with libmosquitto; its tests use mbpoll, a
  # Modbus master, and a mosquitto broker.
  [build]="cmake ninja-build g++ libgtest-dev libgmock-dev libcli11-dev socat help2man libtomlplusplus-dev libmodbus-dev mbpoll libmosquitto-dev nlohmann-json3-dev mosquitto mosquitto-clients"
  # Debian has 64-bit GoogleTest libraries only; the 32-bit build compiles
  # them from the sources in /usr/src/googletest.
  [x86]="g++-multilib googletest"
  # wine32:i386 runs the 32-bit TAVRO.dll; python3 runs the Windows checks.
  [windows]="g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 python3"
  [fuzz]="clang libclang-rt-14-dev"
)
group[all]="${group[build]} ${group[x86]} ${group[windows]} ${group[fuzz]}"

usage() {
  echo "usage: $0 [--list] GROUP...   (groups: build x86 windows fuzz all)" >&2
  exit 64
}

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
[ $# -gt 0 ] || usage
wanted=()
for g in "$@"; do
  [ -n "${group[$g]:-}" ] || usage
  for p in ${group[$g]}; do
    [[ " ${wanted[*]} " == *" $p "* ]] || wanted+=("$p")
  done
done
if [ $list -eq 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "packages.sh: not a Debian system; the build needs (by their Debian names): ${wanted[*]}" >&2
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# An i386 package needs the i386 architecture, and lists that know it.
add_arch=0
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && [ "$(dpkg --print-architecture)" != i386 ] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch=1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Debian packages missing. Install them (as root, or with sudo) and run this again:" >&2
  if [ $add_arch -eq 1 ]; then
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  else
    echo "  sudo apt-get install -y ${missing[*]}" >&2
  fi
  exit 1
fi

started=$SECONDS
echo "installing ${#missing[@]} Debian packages: ${missing[*]}"
echo "(with what they pull in; from one to a few minutes, once)"
log=$(mktemp "${TMPDIR:-/tmp}/tavro-apt.XXXXXX")
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
fail() {
  tail -n 40 "$log" >&2
  echo "packages.sh: $1 failed (last lines above)" >&2
  exit 1
}
if [ $add_arch -eq 1 ]; then
  dpkg --add-architecture i386 >>"$log" 2>&1 || fail "dpkg --add-architecture i386"
fi
# Another apt at work holds its lock: wait for it rather than fail.
apt_get=(apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
"${apt_get[@]}" update -qq >>"$log" 2>&1 || fail "apt-get update"
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
  fail "apt-get install"
echo "installed in $((SECONDS - started)) s"
