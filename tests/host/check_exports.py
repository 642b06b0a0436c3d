"""Checks that the shared library exports exactly the functions that the
public header declares; for the Windows DLL also that it imports from
Windows' own DLLs only.

Usage: check_exports.py <lumora_index.h> <liblumora_index.so>
       check_exports.py <lumora_index.h> <lumora_index.dll> <objdump>
"""
import re
import subprocess
import sys



def header_functions(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    body = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    names = re.findall(r"\bLUMORA_API\b[^;(]*?\b([A-Za-z_]\w*)\s*\(", body)
    return names


# What a Windows host has without installing anything: the DLL must not
# need the MinGW runtimes (libstdc++, libgcc, winpthread) beside it.
WINDOWS_SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "bcrypt.dll", "ntdll.dll"}


def pe_tables(objdump, path):
    """Exported names and imported DLL names of a PE image."""
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                         text=True).stdout
    exports, imports = set(), []
    in_names = False
    for line in out.splitlines():
        if line.strip() == "[Ordinal/Name Pointer] Table":
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if m:
                exports.add(m.group(1))
                continue
            in_names = False
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            imports.append(m.group(1))
    return exports, imports


def library_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def main():
    header, lib = sys.argv[1], sys.argv[2]
    declared = header_functions(header)
    ok = True
    if len(declared) != len(set(declared)):
        print("header declares a function twice:", sorted(declared))
        ok = False
    if len(set(declared)) != 20:
        print("header declares %d functions, not twenty: %s" % (len(set(declared)),
                                                                sorted(declared)))
        ok = False
    declared = set(declared)
    if lib.lower().endswith(".dll"):
        exported, imports = pe_tables(sys.argv[3], lib)
        foreign = [d for d in imports if d.lower() not in WINDOWS_SYSTEM_DLLS
                   and not d.lower().startswith("api-ms-win-")]
        if foreign:
            print("imports from DLLs that are not part of Windows:", foreign)
            ok = False
        print("imports from:", ", ".join(imports))
    else:
        exported = library_exports(lib)
    extra = exported - declared
    missing = declared - exported
    if extra:
        print("exported but not declared:", sorted(extra))
        ok = False
    if missing:
        print("declared but not exported:", sorted(missing))
        ok = False
    print("declared %d, exported %d" % (len(declared), len(exported & declared)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
