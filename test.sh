#!/usr/bin/env bash
# Builds TAVRO and runs its tests, after installing what this machine lacks
# (packages.sh).
#
#   ./test.sh                  build/default and all its tests (cmake --workflow --preset test)
#   ./test.sh asan             the same under AddressSanitizer + UBSan (build/asan)
#   ./test.sh x86              the same built for 32-bit Linux with -m32 (build/linux-x86)
#   ./test.sh windows          both Windows cross builds, their static checks, and
#                              kpxhost.exe with TAVRO.dll under wine64 and 32-bit wine
#   ./test.sh test x86 ...     several of them, in order
#
# Exit status: 0 when every part passed, 1 otherwise (64: unknown part).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(test)
groups=(build)
for part in "${parts[@]}"; do
  case $part in
    test | asan) ;;
    x86) groups+=(x86) ;;
    windows) groups+=(windows) ;;
    *)
      echo "usage: $0 [test|asan|x86|windows]..." >&2
      exit 64
      ;;
  esac
done
# Everything the parts need, in one go.
./packages.sh "${groups[@]}" || exit 1

status=0
for part in "${parts[@]}"; do
  case $part in
    test) cmake --workflow --preset test ;;
    asan) cmake --workflow --preset test-asan ;;
    x86) cmake --workflow --preset test-x86 ;;
    windows) bash tests/windows/run.sh ;;
  esac || {
    echo "test.sh: $part failed" >&2
    status=1
  }
done
exit $status
