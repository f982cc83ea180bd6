#!/usr/bin/env bash
# TAVRO demo: installs what a fresh Debian 12 lacks (packages.sh; as another
# user than root it names the packages and stops), builds the driver and its
# two tools, starts the station simulator on a pseudo-terminal and drives it
# with kpxhost, the command-line host: driver information, reads, writes with
# a read-back, and a short poll.
#
#   ./demo.sh            from the top of the repository (or from anywhere)
#
# Exit status: 0 when every step did what it should, 1 otherwise.
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$repo/build/default"
kpxhost_bin="$build/tools/kpxhost/kpxhost"
plcsim_bin="$build/tools/plcsim/plcsim"
started=$SECONDS

# ---- Presentation ---------------------------------------------------------------

if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  bold=$'\e[1m' cyan=$'\e[1;36m' green=$'\e[32m' red=$'\e[1;31m' dim=$'\e[2m' off=$'\e[0m'
else
  bold='' cyan='' green='' red='' dim='' off=''
fi
step_no=0
failures=0

heading() {
  step_no=$((step_no + 1))
  printf '\n%s== %d. %s ==%s\n' "$cyan" "$step_no" "$1" "$off"
}
note() { printf '%s%s%s\n' "$dim" "$*" "$off"; }
show() { printf '%s$ %s%s\n' "$bold" "$*" "$off"; }
failed() {
  printf '%sFAILED:%s %s\n' "$red" "$off" "$*"
  failures=$((failures + 1))
}
die() {
  printf '%sdemo stopped:%s %s\n' "$red" "$off" "$*" >&2
  exit 1
}

# ---- Clean-up on every exit -----------------------------------------------------

work=""
sim_pid=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- 1. Build ---------------------------------------------------------------------

heading "Build the driver, the SYLVEX runtime, kpxhost and plcsim"
# What a fresh Debian 12 lacks: installed as root, named otherwise.
if ! "$repo/packages.sh" build; then
  die "the build needs the packages above"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tavro-demo.XXXXXX")" || die "cannot make a temporary directory"
build_started=$SECONDS

show "cmake --preset default"
if ! (cd "$repo" && cmake --preset default) >"$work/configure.log" 2>&1; then
  tail -n 30 "$work/configure.log"
  die "configuring failed (whole log above, last 30 lines)"
fi
show "cmake --build --preset default --target tavro sylvex kpxhost plcsim"
# Ninja's "[n/N]" lines become one progress line on a terminal; the rest
# goes to the log, which is shown only when the build fails.
(cd "$repo" && cmake --build --preset default --target tavro sylvex kpxhost plcsim) 2>&1 |
  tee "$work/build.log" |
  while IFS= read -r line; do
    if [ -t 1 ] && [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      printf '\r  building %s/%s ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done
build_status=${PIPESTATUS[0]}
[ -t 1 ] && printf '\r\e[K'
if [ "$build_status" -ne 0 ]; then
  grep -E -A12 'FAILED:|error:' "$work/build.log" | head -n 60
  die "the build failed; run the command above to see its whole output"
fi
note "  built in $((SECONDS - build_started)) s: $build/libtavro.so, libsylvex.so, tools/kpxhost/kpxhost, tools/plcsim/plcsim"
if [ ! -x "$kpxhost_bin" ] || [ ! -x "$plcsim_bin" ]; then
  die "kpxhost or plcsim is missing after the build"
fi

# The tools by their names from here on.
PATH="$build/tools/kpxhost:$build/tools/plcsim:$PATH"

# ---- 2. The simulator -------------------------------------------------------------

heading "Start the station simulator on a pseudo-terminal"
presets=(--set '01B0000=1,2,3,4' --set 01B0010=0xA5 --set 01W0100=0x1234 --set 02W0010=0x00F0
         --set '02W0020=100,200,300,400')
show "plcsim --link $work/plc ${presets[*]} --trace-file $work/trace &"
plcsim --link "$work/plc" "${presets[@]}" --trace-file "$work/trace" \
  >"$work/plcsim.out" 2>"$work/plcsim.err" &
sim_pid=$!
pty=""
for _ in $(seq 50); do
  pty="$(sed -n 's/^PTY //p' "$work/plcsim.out")"
  [ -n "$pty" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$pty" ] || { cat "$work/plcsim.err"; die "plcsim did not start"; }
# The driver's port field holds 11 characters: /dev/pts/N goes in as pts/N.
port="${pty#/dev/}"
[ ${#port} -le 11 ] || die "the pseudo-terminal name $pty does not fit the driver's port field"
echo "plcsim serves stations 1 to 15 on $pty (also reachable as $work/plc)"
echo "kpxhost reaches it as --port $port; the reply timeout is 20 x 10 ms"

kpx=(--port "$port" --timeout 20)
# Runs kpxhost in the work directory (where the driver looks for its
# initialisation file) after showing the command; checks the exit status.
# The driver's messages (standard error) stay in order with the values.
run_kpx() {
  show "kpxhost $*"
  (cd "$work" && kpxhost "$@" 2>&1)
  local status=$?
  [ $status -eq 0 ] || failed "kpxhost $* ended with status $status"
  return $status
}

# ---- 3. Driver information ------------------------------------------------------------

heading "The driver as a host sees it"
run_kpx --quiet info

# ---- 4. Reads ------------------------------------------------------------------------

heading "Read a byte, a word, bits and blocks"
note "Without --quiet the driver's log shows too, on standard error: with its time and class (info, alarm) on a terminal, as [class] text in a pipe."
note "The first use of a station resets it, as the trace below shows."
trace_before=$(wc -l <"$work/trace")
run_kpx "${kpx[@]}" read 01B0010 01W0100 01W0100C 01B00101
sleep 0.2
echo
note "What went over the line (plcsim's trace):"
tail -n +"$((trace_before + 1))" "$work/trace" | sed 's/^/  /'
echo
run_kpx "${kpx[@]}" --quiet read-block 01B0000 4
run_kpx "${kpx[@]}" --quiet --hex read-block 02W0020 4

# ---- 5. Writes --------------------------------------------------------------------------

heading "Write a byte, a word and a single bit, then read them back"
note "A bit is written by reading its word, changing the bit and writing the word back."
run_kpx "${kpx[@]}" --quiet write 01B0020=0x5A 01W0300=0x4321 02W00103=1
show "kpxhost ${kpx[*]} --quiet --hex read 01B0020 01W0300 02W0010 02W00103"
readback="$(cd "$work" && kpxhost "${kpx[@]}" --quiet --hex read 01B0020 01W0300 02W0010 02W00103)"
status=$?
echo "$readback"
expected=$'01B0020 0x5A\n01W0300 0x4321\n02W0010 0x00F8\n02W00103 1'
if [ $status -eq 0 ] && [ "$readback" = "$expected" ]; then
  printf '%sread-back matches: 0x00F0 with bit 3 set is 0x00F8%s\n' "$green" "$off"
else
  failed "the read-back differs from what was written"
fi

# ---- 6. Poll ------------------------------------------------------------------------------

heading "Poll two tags five times, 200 ms apart"
run_kpx "${kpx[@]}" --quiet poll 01W0100 02W0010 --count 5 --interval 200

# ---- 7. Stop --------------------------------------------------------------------------------

heading "Stop the simulator"
show "kill -TERM $sim_pid"
kill -TERM "$sim_pid"
for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sim_pid" 2>/dev/null; then
  failed "plcsim did not stop within 5 s"
else
  wait "$sim_pid"
  sim_status=$?
  sim_pid=""
  tail -n 1 "$work/plcsim.err"
  [ $sim_status -eq 0 ] || failed "plcsim ended with status $sim_status"
fi

echo
if [ $failures -eq 0 ]; then
  printf '%sDemo done in %d s: every step succeeded.%s\n' "$green" "$((SECONDS - started))" "$off"
  exit 0
fi
printf '%sDemo done in %d s: %d step(s) failed.%s\n' "$red" "$((SECONDS - started))" "$failures" "$off"
exit 1
