"""Checks that the shared library exports exactly the functions that the
public header declares.

Usage: check_exports.py <lumora_index.h> <liblumora_index.so>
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
