#!/usr/bin/env python3
"""Static checks of a Windows build: what a host's loader sees in TAVRO.dll,
SYLVEX.dll and kpxhost.exe, read with mingw-w64's objdump, and (for the
32-bit build) that the compile-time layout checks of the host records and of
the channel block are really compiled.

    check_pe.py --arch x86|x64 BUILD_DIR

Prints one line per check and ends with 'N passed, N failed'; the exit
status is 1 when a check failed.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

from checks import Checks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ARCHES = {
    "x86": {"triplet": "i686-w64-mingw32", "format": "pei-i386", "magic": "010b", "pe": "PE32"},
    "x64": {"triplet": "x86_64-w64-mingw32", "format": "pei-x86-64", "magic": "020b", "pe": "PE32+"},
}

# DLLs that every Windows has. Anything else beside TAVRO.dll would have to be
# shipped with it; the compiler's runtime DLLs in particular must not be
# needed (libgcc_s_*, libstdc++-6, libwinpthread-1).
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll", "advapi32.dll", "user32.dll"}
SYSTEM_PREFIXES = ("api-ms-win-",)

# The Win32 serial calls of the driver's platform layer.
SERIAL_CALLS = {
    "CreateFileA", "GetCommState", "SetCommState", "GetCommTimeouts", "SetCommTimeouts",
    "SetupComm", "ClearCommError", "ReadFile", "WriteFile", "CloseHandle",
    "EscapeCommFunction", "Sleep",
}



class PeFile:
    """The parts of `objdump -f -p` that the checks use."""

    def __init__(self, objdump, path):
        text = subprocess.run([objdump, "-f", "-p", path], check=True, capture_output=True,
                              text=True, timeout=60).stdout
        m = re.search(r"file format (\S+)", text)
        self.format = m.group(1) if m else ""
        m = re.search(r"^Magic\s+([0-9a-f]+)\s+\((PE32\+?)\)", text, re.M)
        self.magic, self.pe = (m.group(1), m.group(2)) if m else ("", "")
        m = re.search(r"^Characteristics 0x([0-9a-f]+)", text, re.M)
        self.is_dll = bool(m) and (int(m.group(1), 16) & 0x2000) != 0
        m = re.search(r"^Name\s+[0-9a-f]+ (\S+)", text, re.M)
        self.export_dll_name = m.group(1) if m else ""

        # Exports: the name pointer table, one "[   0] Name" line each.
        self.exports = []
        m = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] \S+\n)*)", text)
        if m:
            self.exports = re.findall(r"\[\s*\d+\] (\S+)", m.group(1))

        # Imports: "DLL Name: X" followed by "vma  hint  name" lines.
        self.imports = {}
        current = None
        for line in text.splitlines():
            d = re.match(r"\s+DLL Name: (\S+)", line)
            if d:
                current = d.group(1)
                self.imports[current] = set()
                continue
            if current is None:
                continue
            f = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
            if f:
                self.imports[current].add(f.group(1))
            elif line.strip() == "" or line.lstrip().startswith("vma:"):
                continue
            else:
                current = None

    def imported_from(self, dll):
        for name, functions in self.imports.items():
            if name.lower() == dll.lower():
                return functions
        return None

    def foreign_dlls(self, allowed=()):
        allowed = {a.lower() for a in allowed}
        return sorted(d for d in self.imports
                      if d.lower() not in SYSTEM_DLLS | allowed
                      and not d.lower().startswith(SYSTEM_PREFIXES))


def check_binaries(c, arch, build_dir):
    a = ARCHES[arch]
    objdump = a["triplet"] + "-objdump"
    files = {
        "TAVRO.dll": os.path.join(build_dir, "TAVRO.dll"),
        "SYLVEX.dll": os.path.join(build_dir, "SYLVEX.dll"),
        "kpxhost.exe": os.path.join(build_dir, "tools", "kpxhost", "kpxhost.exe"),
    }
    pe = {}
    for name, path in files.items():
        if c.check(f"{arch} {name} was built", os.path.isfile(path), path):
            pe[name] = PeFile(objdump, path)
    for name, f in pe.items():
        c.check(f"{arch} {name} is {a['pe']} ({a['format']})",
                f.format == a["format"] and f.magic == a["magic"] and f.pe == a["pe"],
                f"format {f.format}, magic {f.magic} ({f.pe})")
        c.check(f"{arch} {name} needs only system DLLs", not f.foreign_dlls(["SYLVEX.dll"]
                if name == "TAVRO.dll" else []), f"also imports {f.foreign_dlls()}")
        c.check(f"{arch} {name} is {'a DLL' if name.endswith('.dll') else 'a program'}",
                f.is_dll == name.endswith(".dll"))

    if "TAVRO.dll" in pe:
        t = pe["TAVRO.dll"]
        c.check(f"{arch} TAVRO.dll exports KpxMain alone, undecorated", t.exports == ["KpxMain"],
                f"exports {t.exports}")
        c.check(f"{arch} TAVRO.dll names itself TAVRO.dll", t.export_dll_name == "TAVRO.dll",
                t.export_dll_name)
        c.check(f"{arch} TAVRO.dll imports err alone from SYLVEX.dll",
                t.imported_from("SYLVEX.dll") == {"err"},
                f"imports {t.imported_from('SYLVEX.dll')}")
        missing = SERIAL_CALLS - (t.imported_from("KERNEL32.dll") or set())
        c.check(f"{arch} TAVRO.dll drives the port through the Win32 serial calls", not missing,
                f"does not import {sorted(missing)}")
    if "SYLVEX.dll" in pe:
        s = pe["SYLVEX.dll"]
        c.check(f"{arch} SYLVEX.dll exports err and sylvexSetLogSink",
                s.exports == ["err", "sylvexSetLogSink"], f"exports {s.exports}")
        c.check(f"{arch} SYLVEX.dll names itself SYLVEX.dll", s.export_dll_name == "SYLVEX.dll",
                s.export_dll_name)
    if "kpxhost.exe" in pe:
        k = pe["kpxhost.exe"]
        c.check(f"{arch} kpxhost.exe loads the driver at run time instead of linking it",
                k.imported_from("TAVRO.dll") is None and k.imported_from("SYLVEX.dll") is None
                and {"LoadLibraryExA", "GetProcAddress"} <= (k.imported_from("KERNEL32.dll") or set()),
                f"imports {sorted(k.imports)}")


def guarded_assert_lines(header):
    """Lines of the static_asserts on offsets inside the header's
    `#if ... UINTPTR_MAX == 0xFFFFFFFF` block (the 32-bit layout)."""
    lines = []
    depth = 0
    inside = False
    with open(os.path.join(ROOT, header)) as f:
        for number, line in enumerate(f, 1):
            s = line.strip()
            if s.startswith("#if"):
                depth += 1
                if re.search(r"UINTPTR_MAX\s*==\s*0xFFFFFFFF", s, re.I) and not inside:
                    inside, block_depth = True, depth
            elif s.startswith("#endif"):
                if inside and depth == block_depth:
                    inside = False
                depth -= 1
            elif inside and s.startswith("static_assert") and "offsetof" in s:
                lines.append(number)
    return lines


def compile_command(build_dir):
    """The build's own compiler and flags for a driver source, without the
    source and the output."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    for e in entries:
        if e["file"].endswith("driver/kpxmain.cpp"):
            args = e.get("arguments") or shlex.split(e["command"])
            out = []
            skip = False
            for arg in args:
                if skip:
                    skip = False
                elif arg in ("-o", "-c"):
                    skip = True
                elif arg != e["file"]:
                    out.append(arg)
            return out
    return None


def check_layout_guards(c, arch, build_dir):
    """In the 32-bit build the offsets of the host records and of the channel
    block are checked at compile time. A source that replaces offsetof by a
    wrong value before including the headers must fail at every one of those
    checks with the build's own compiler and flags; in the 64-bit build none of
    them may be compiled (the wider layout is not the host's)."""
    command = compile_command(build_dir)
    if not c.check(f"{arch} compile command of the driver found", command is not None,
                   os.path.join(build_dir, "compile_commands.json")):
        return
    headers = ["host/records.h", "core/channel.h"]
    expected = {h: guarded_assert_lines(h) for h in headers}
    for h in headers:
        c.check(f"{h} has 32-bit offset checks", len(expected[h]) > 0)

    with tempfile.TemporaryDirectory() as tmp:
        good = os.path.join(tmp, "layout_ok.cpp")
        with open(good, "w") as f:
            f.write('#include "host/records.h"\n#include "core/channel.h"\n#include "driver/kpx.h"\n'
                    f"static_assert(sizeof(void*) == {4 if arch == 'x86' else 8});\n"
                    + ("static_assert(sizeof(tavro::ChannelState) == 92);\n" if arch == "x86" else ""))
        r = subprocess.run(command + ["-fsyntax-only", good], capture_output=True, text=True,
                           timeout=120, cwd=build_dir)
        c.check(f"{arch} the headers compile with {4 if arch == 'x86' else 8}-byte pointers"
                + (" and a 92-byte channel block" if arch == "x86" else ""),
                r.returncode == 0, r.stderr[-2000:])

        bad = os.path.join(tmp, "layout_sabotaged.cpp")
        with open(bad, "w") as f:
            f.write("#include <cstddef>\n#include <cstdint>\n#undef offsetof\n"
                    "#define offsetof(type, member) (std::size_t{1} << 20)\n"
                    '#include "host/records.h"\n#include "core/channel.h"\n')
        r = subprocess.run(command + ["-fsyntax-only", "-fmax-errors=0", bad],
                           capture_output=True, text=True, timeout=120, cwd=build_dir)
        for h in headers:
            fired = {int(n) for n in re.findall(
                re.escape(h) + r":(\d+):\d+: error: static assertion failed", r.stderr)}
            want = set(expected[h])
            if arch == "x86":
                c.check(f"x86 every 32-bit offset check of {h} is compiled", want <= fired,
                        f"not compiled at lines {sorted(want - fired)}")
            else:
                c.check(f"x64 the 32-bit offset checks of {h} are left out", not (want & fired),
                        f"compiled at lines {sorted(want & fired)}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arch", choices=sorted(ARCHES), required=True)
    p.add_argument("build_dir")
    args = p.parse_args()
    c = Checks()
    check_binaries(c, args.arch, os.path.abspath(args.build_dir))
    check_layout_guards(c, args.arch, os.path.abspath(args.build_dir))
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
