#!/usr/bin/env python3
"""A Windows build end to end under wine: kpxhost.exe loads TAVRO.dll and
SYLVEX.dll from its own folder and talks, through the Win32 serial calls, to
the Linux PLC simulator on a pseudo-terminal that the wine prefix maps as
COM5 (and COM12, reached as \\\\.\\COM12). The 64-bit build runs under
wine64, the 32-bit one under 32-bit wine in a 32-bit prefix, as on a 32-bit
Windows.

    wine_test.py [--arch x86|x64] --build-dir build/windows-x64 --plcsim PATH [--linux-kpxhost PATH]

With --linux-kpxhost every step also runs against the Linux build on a fresh
simulator, and the two must agree on exit status, output and the driver's
messages.

Prints one line per check and ends with 'N passed, N failed'; exit status 1
when a check failed, 77 when the build's wine is missing.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile

from checks import Checks
import time

RUN_TIMEOUT = 60       # one kpxhost run; the slowest step takes about 2 s
WINEBOOT_TIMEOUT = 240  # first start of a prefix
SIM_START_TIMEOUT = 10

# --timeout 20: replies are awaited 200 ms, so a silent station costs 600 ms.
LINE = ["--timeout", "20"]



# Per build: the wine loader (an environment variable may name another), the
# prefix's architecture, the name the checks go by, and the size of the
# driver's channel block with the build's pointers.
ARCHES = {
    "x64": {"loader": ("WINE64", "wine64", "/usr/lib/wine/wine64"), "winearch": "win64",
            "label": "wine64", "state_size": 112},
    # /usr/bin/wine would pick the 32-bit loader too, but only when it is there.
    "x86": {"loader": ("WINE32", None, "/usr/lib/wine/wine"), "winearch": "win32",
            "label": "wine32", "state_size": 92},
}


def find_wine(arch):
    variable, name, path = ARCHES[arch]["loader"]
    for candidate in (os.environ.get(variable), name and shutil.which(name), path):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class Simulator:
    """plcsim on a new pseudo-terminal; the slave's path is `pty`."""

    def __init__(self, plcsim, args, link, trace):
        self.proc = subprocess.Popen([plcsim, "--pty", "--trace-file", trace] +
                                     (["--link", link] if link else []) + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.trace = trace
        ready, _, _ = select.select([self.proc.stdout], [], [], SIM_START_TIMEOUT)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("PTY "):
            self.stop()
            raise RuntimeError(f"plcsim did not start: {line!r} {self.proc.stderr.read()}")
        self.pty = line.split(None, 1)[1].strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def requests(self):
        """The requests the simulator received, as (station, kind) in order."""
        with open(self.trace) as f:
            return re.findall(r" RX st (\d+) (?:idx [0-9A-F]+ )?(\w+)", f.read())


class Result:
    def __init__(self, status, out, err):
        self.status = status
        # kpxhost.exe writes text-mode lines, CR LF as on any Windows console.
        self.out = out.replace("\r\n", "\n").splitlines()
        self.err = err.replace("\r\n", "\n").splitlines()


def run(command, env=None, cwd=None):
    try:
        r = subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                           env=env, cwd=cwd, stdin=subprocess.DEVNULL)
        return Result(r.returncode, r.stdout, r.stderr)
    except subprocess.TimeoutExpired as e:
        def text(b):
            return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
        return Result(-1, text(e.stdout), text(e.stderr) + f"\n(killed after {RUN_TIMEOUT} s)")


ESCAPE_RAISE = "[8] TAVRO> Send() EscapeCommFunction() failed"
ESCAPE_DROP = "[8] TAVRO> Send() EscapeCommFunction() failed (0)"


def split_rts_messages(err):
    """Wine cannot drive RTS on a pseudo-terminal (it has no modem lines), so
    under wine each Send reports the failed raise and the failed drop of RTS
    and goes on, as on a COM port without RTS. Returns the other messages and
    whether the RTS messages came as such pairs."""
    rest, rts = [], []
    for line in err:
        (rts if line in (ESCAPE_RAISE, ESCAPE_DROP) else rest).append(line)
    paired = len(rts) % 2 == 0 and all(
        rts[i] == ESCAPE_RAISE and rts[i + 1] == ESCAPE_DROP for i in range(0, len(rts), 2))
    return rest, paired, len(rts) // 2


def comparable(lines, state_size=True):
    """Messages and output without what differs between two runs of the
    same program: the build time, the handle's number, the driver's path,
    and (state_size False: a build with other pointers) the channel block's
    size, which info_checks verifies on its own."""
    out = []
    for line in lines:
        line = re.sub(r"version compiled on .*", "version compiled on ...", line)
        line = re.sub(r"OpenCom\(\) File handle \d+", "OpenCom() File handle N", line)
        if line.startswith("driver: ") or (not state_size and line.startswith("state size: ")):
            continue
        out.append(line)
    return out


def step(name, args, port, status, out, messages=(), requests=None, absent=()):
    """One kpxhost run: its arguments (port "COM5", "COM12", another name or
    None for no --port), the exit status, the standard output lines (None:
    not compared), messages that must be among the driver's and kpxhost's,
    the beginnings of messages that must not, and the requests that must reach the simulator
    during the run, as (station, kind), or None: not compared."""
    return {"name": name, "args": args, "port": port, "status": status, "out": out,
            "messages": list(messages), "absent": list(absent), "requests": requests}


# Each scenario starts one simulator and runs its steps against it in order.
# Its files are put in the host's folder (the current directory of
# kpxhost.exe) with Windows line ends.
SCENARIOS = [
    {
        "name": "reads and writes",
        "sim": ["--set", "01B0000=1,2,3,4", "--set", "01B0010=0xA5", "--set", "01W0100=0x1234",
                "--set", "01B0200=2,2,0,0x7F"],
        "steps": [
            step("info", ["info"], None, 0, None, ["[8] TAVRO> GetKpxInfo() exited"], []),
            step("single reads of bytes, words and bits",
                 ["read", "01B0010", "01W0100", "01W0100C", "01W0100F", "01B00107", "01B00106"],
                 "COM5", 0,
                 ["01B0010 165", "01W0100 4660", "01W0100C 1", "01W0100F 0", "01B00107 1",
                  "01B00106 0"],
                 ["[8] TAVRO> ColdStart() port opened", "[8] TAVRO> ColdStart() installation OK!",
                  "[8] TAVRO> EndKpx() exited, 0"],
                 [("1", "reset")] + [("1", "read")] * 6),
            step("block of bytes", ["read-block", "01B0000", "4"], "COM5", 0, ["01B0000 1 2 3 4"],
                 requests=[("1", "reset"), ("1", "read")]),
            # 02 02 00 7F: every 0x02 of the reply travels stuffed as 02 00.
            step("block of words with stuffed bytes", ["--hex", "read-block", "01W0200", "2"],
                 "COM5", 0, ["01W0200 0x0202 0x007F"], requests=[("1", "reset"), ("1", "read")]),
            step("read as JSON", ["--json", "read", "01W0100"], "COM5", 0,
                 ['{"tag":"01W0100","value":4660,"code":0}']),
            step("writes of a word, a byte and single bits",
                 ["write", "01W0300=0x1234", "01B0400=7", "01B00103=1", "01W0100F=1"], "COM5", 0,
                 ["01W0300=0x1234 ok", "01B0400=7 ok", "01B00103=1 ok", "01W0100F=1 ok"],
                 # A bit is written by reading its byte or word and writing it back.
                 requests=[("1", "reset"), ("1", "write"), ("1", "write"), ("1", "read"),
                           ("1", "write"), ("1", "read"), ("1", "write")]),
            step("clearing a bit", ["write", "01B00107=0"], "COM5", 0, ["01B00107=0 ok"]),
            # COM12 is mapped to the same line; kpxhost hands it to the
            # driver as \\.\COM12, the only form in which Windows opens it.
            step("the written values read back on COM12",
                 ["read", "01W0300", "01B0400", "01B0010", "01W0100"], "COM12", 0,
                 ["01W0300 4660", "01B0400 7", "01B0010 45", "01W0100 37428"],
                 ["[8] TAVRO> ColdStart() port opened"]),
            step("warm start", ["warmstart", "1"], "COM5", 0, ["warmstart 1 ok"],
                 ["[8] TAVRO> WarmStart()"], [("1", "reset")]),
        ],
    },
    {
        "name": "a silent station",
        "sim": ["--stations", "1,3", "--set", "01B0000=9"],
        "steps": [
            step("a read of the silent station fails, the others go on",
                 ["read", "02B0000", "01B0000"], "COM5", 2,
                 ["02B0000 error 2 (failed)", "01B0000 9"],
                 ["[8] TAVRO> Receive() Nothing replied", "[8] TAVRO> DoRead() Initialisation failed",
                  "[8] TAVRO> SingleRead(), ret val is 2 for gate '02B0000'"],
                 [("2", "reset")] * 3 + [("1", "reset"), ("1", "read")]),
            step("a write to the silent station fails", ["write", "02W0000=1"], "COM5", 2,
                 ["02W0000=1 error 2 (failed)"],
                 ["[8] TAVRO> DoWrite() Initialisation failed",
                  "[8] TAVRO> SingleWrite() , ret val is 2 for gate '02W0000'"],
                 [("2", "reset")] * 3),
            step("a warm start of the silent station fails", ["--json", "warmstart", "2"], "COM5",
                 2, ['{"warmstart":2,"code":2,"reason":"TAVRO> Receive() Nothing replied","hint":"no answer within the reply timeout: check the wiring, the station number, the line settings and the station\'s power"}'], ["[8] TAVRO> WarmStart() Initialisation failed"]),
        ],
    },
    {
        "name": "PLC error 0xC1 and recovery",
        "sim": ["--set", "01W0100=0x1234", "--force", "plc-error:1", "--plc-error-code", "0xC1"],
        "steps": [
            # The error reply refuses the read at once and marks the station
            # for a new reset, which the next read performs before it asks.
            step("a PLC error is refused and the station is reset again",
                 ["read", "01W0100", "01W0100"], "COM5", 1,
                 ["01W0100 error 1 (refused)", "01W0100 4660"],
                 ["[8] TAVRO> CheckReply() PLC send error 193",
                  "[8] TAVRO> SingleRead(), ret val is 1 for gate '01W0100'"],
                 [("1", "reset"), ("1", "read"), ("1", "reset"), ("1", "read")]),
        ],
    },
    {
        "name": "the initialisation file",
        "sim": ["--set", "01B0000=9"],
        # Read in text mode: the CR LF line ends of a Windows file, the empty
        # line among them, are plain line ends to the reader.
        "files": {"TAVRO07.INT": "; station link on COM5\n\nDEBUG = ON\nRS485\nIFG = 20\n"},
        "steps": [
            step("DEBUG, RS485 and IFG from TAVRO07.INT", ["--device", "7", "read", "01B0000"],
                 "COM5", 0, ["01B0000 9"],
                 ["[32] TAVRO> ReadInitFile() DebugFlag = 1", "[32] TAVRO> ReadInitFile() RS485 enabled",
                  "[8] TAVRO> ReadInitFile() IFG = 20"], [("1", "reset"), ("1", "read")],
                 # A 20 ms sleep measures as 20 ms: the gap is not slept twice.
                 absent=["[8] TAVRO> ColdStart() RTS switching not enabled",
                         "[8] TAVRO> ColdStart() Warning, no initfile found",
                         "[8] TAVRO> IFG failed", "[32] TAVRO> ReadIntFile() illegal line"]),
        ],
    },
    {
        "name": "a COM port that is not there",
        "sim": [],
        "linux": False,
        "steps": [
            step("COM13 is not mapped: a failure, with the name the driver was given",
                 ["read", "01B0000"], "COM13", 2, None,
                 ["[32] TAVRO> OpenCom() failed",
                  "kpxhost: cannot open the port '\\\\.\\COM13' (missing, busy, not permitted or "
                  "not a serial line)"], []),
            step("a COM number too long for the driver is a usage error",
                 ["read", "01B0000"], "COM1234567", 64, [],
                 ["kpxhost: --port \\\\.\\COM1234567: the driver takes port names of at most 11 "
                  "characters; use a short name or a symlink with one"], []),
        ],
    },
]


class Wine:
    def __init__(self, loader, arch, prefix, host_dir):
        self.loader = loader
        self.label = ARCHES[arch]["label"]
        self.host_dir = host_dir
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=ARCHES[arch]["winearch"],
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.prefix = prefix

    def boot(self):
        try:
            r = subprocess.run([self.loader, "wineboot", "--init"], capture_output=True, text=True,
                               timeout=WINEBOOT_TIMEOUT, env=self.env, stdin=subprocess.DEVNULL)
            return r.returncode == 0 and os.path.isdir(os.path.join(self.prefix, "dosdevices")), \
                r.stderr[-2000:]
        except subprocess.TimeoutExpired:
            return False, f"wineboot took more than {WINEBOOT_TIMEOUT} s"

    def com(self, name):
        return os.path.join(self.prefix, "dosdevices", name.lower())

    def kpxhost(self, args):
        return run([self.loader, "kpxhost.exe"] + args, env=self.env, cwd=self.host_dir)

    def shutdown(self):
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        try:
            subprocess.run([server, "-k"], env=self.env, timeout=30, capture_output=True)
        except (OSError, subprocess.TimeoutExpired):
            pass


def trace_name(scenario, side):
    return "trace-%s-%s.txt" % (re.sub(r"\W+", "-", scenario["name"]), side)


def put_files(folder, files, line_end):
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write(text.replace("\n", line_end))


def remove_files(folder, files):
    for name in files:
        os.remove(os.path.join(folder, name))


def run_scenario_on_wine(c, wine, plcsim, scenario, tmp):
    results = []
    files = scenario.get("files", {})
    put_files(wine.host_dir, files, "\r\n")
    sim = Simulator(plcsim, scenario["sim"], wine.com("COM5"), os.path.join(tmp, trace_name(scenario, "wine")))
    com12 = wine.com("COM12")
    try:
        if os.path.lexists(com12):
            os.remove(com12)
        os.symlink(sim.pty, com12)
        seen = 0
        for s in scenario["steps"]:
            r = wine.kpxhost((["--port", s["port"]] + LINE if s["port"] else []) + s["args"])
            err, paired, sends = split_rts_messages(r.err)
            detail = "status %d\nstdout:\n%s\nstderr:\n%s" % (r.status, "\n".join(r.out),
                                                               "\n".join(r.err))
            ok = r.status == s["status"] and (s["out"] is None or r.out == s["out"]) and paired
            missing = [m for m in s["messages"] if m not in err]
            unwanted = [m for m in s["absent"] if any(line.startswith(m) for line in err)]
            ok = ok and not missing and not unwanted
            now = sim.requests()
            got, seen = now[seen:], len(now)
            if s["requests"] is not None:
                # Every request went out through one Send, and under wine
                # every Send reported its pair of RTS failures.
                ok = ok and got == s["requests"] and sends == len(s["requests"])
                detail += f"\nrequests {got}, expected {s['requests']}; {sends} sends"
            if missing:
                detail += f"\nmissing messages {missing}"
            if unwanted:
                detail += f"\nunexpected messages {unwanted}"
            c.check(f"{wine.label} {scenario['name']}: {s['name']}", ok, detail)
            results.append((r, err))
    finally:
        sim.stop()
        if os.path.lexists(com12):
            os.remove(com12)
        remove_files(wine.host_dir, files)
    return results


def run_scenario_on_linux(linux_kpxhost, plcsim, scenario, tmp):
    results = []
    folder = os.path.join(tmp, "linux")
    os.makedirs(folder, exist_ok=True)
    files = scenario.get("files", {})
    put_files(folder, files, "\n")
    sim = Simulator(plcsim, scenario["sim"], None, os.path.join(tmp, trace_name(scenario, "linux")))
    try:
        for s in scenario["steps"]:
            port = ["--port", sim.pty] + LINE if s["port"] else []
            results.append(run([linux_kpxhost] + port + s["args"], cwd=folder))
    finally:
        sim.stop()
        remove_files(folder, files)
    return results


def info_checks(c, wine, state_size):
    r = wine.kpxhost(["info"])
    out = r.out
    c.check(f"{wine.label} info: the driver's name, banner, state size and constants",
            r.status == 0 and "name: Station Link" in out
            and "║  TAVRO :  STATION LINK MASTER, PLC STATIONS 01 TO 15 (32 bit) ║" in out
            # 92 bytes with 4-byte pointers; the 64-bit block is wider.
            and f"state size: {state_size} bytes" in out and "constants: 70 4 1" in out
            and any(line.startswith("driver: ") and line.endswith("\\TAVRO.dll") for line in out),
            "\n".join(out + r.err))


def elf_pointer_bytes(path):
    """4 or 8: the pointer size of a Linux program, from its ELF class."""
    with open(path, "rb") as f:
        header = f.read(5)
    return {1: 4, 2: 8}.get(header[4]) if header[:4] == b"\x7fELF" else None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arch", choices=sorted(ARCHES), default="x64")
    p.add_argument("--build-dir", required=True)
    p.add_argument("--plcsim", required=True)
    p.add_argument("--linux-kpxhost")
    args = p.parse_args()
    for name in ("build_dir", "plcsim", "linux_kpxhost"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    arch = ARCHES[args.arch]
    loader = find_wine(args.arch)
    if loader is None:
        print(f"{arch['label']} not found: skipped")
        print("0 passed, 0 failed, 1 skipped")
        return 77
    # The Linux host's channel block has its own size when its pointers are
    # not the build's: info_checks verifies the build's alone then.
    same_width = bool(args.linux_kpxhost) and \
        elf_pointer_bytes(args.linux_kpxhost) == (4 if args.arch == "x86" else 8)

    c = Checks()
    with tempfile.TemporaryDirectory(prefix="tavro-wine-") as tmp:
        # The host's folder: kpxhost.exe with the two DLLs beside it, nothing else.
        host_dir = os.path.join(tmp, "host")
        os.mkdir(host_dir)
        for f in ("TAVRO.dll", "SYLVEX.dll", os.path.join("tools", "kpxhost", "kpxhost.exe")):
            shutil.copy(os.path.join(args.build_dir, f), host_dir)
        wine = Wine(loader, args.arch, os.path.join(tmp, "prefix"), host_dir)
        try:
            started = time.monotonic()
            ok, detail = wine.boot()
            if not c.check(f"{wine.label}: wineboot made the prefix ({time.monotonic() - started:.0f} s)", ok,
                           detail):
                print(f"{c.passed} passed, {c.failed} failed")
                return 1
            info_checks(c, wine, arch["state_size"])
            for scenario in SCENARIOS:
                try:
                    on_wine = run_scenario_on_wine(c, wine, args.plcsim, scenario, tmp)
                    if not args.linux_kpxhost or not scenario.get("linux", True):
                        continue
                    on_linux = run_scenario_on_linux(args.linux_kpxhost, args.plcsim, scenario, tmp)
                except (OSError, RuntimeError) as e:
                    c.check(f"scenario {scenario['name']} ran", False, str(e))
                    continue
                for s, (r, err), l in zip(scenario["steps"], on_wine, on_linux):
                    same = (r.status == l.status
                            and comparable(r.out, same_width) == comparable(l.out, same_width)
                            and comparable(err) == comparable(l.err))
                    c.check(f"{wine.label} same as on Linux: {scenario['name']}: {s['name']}", same,
                            "%s: status %d\n%s\n%s\nLinux: status %d\n%s\n%s" % (
                                wine.label, r.status, "\n".join(r.out), "\n".join(err),
                                l.status, "\n".join(l.out), "\n".join(l.err)))
        finally:
            wine.shutdown()

    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
