#!/usr/bin/env python3
"""The source tree's layering: which folder may include which, no include
cycles between units (a header and its source are one unit), and no folder
holding more than a dozen sources directly. Fails naming each offence."""
import os
import re
import sys

# Each folder of src/ and what it may include besides itself, lowest first.
# A folder absent here fails the test, so a new one gets its place on purpose.
ALLOWED = {
    "common": [],
    "json": ["common"],
    "prom": ["common"],
    "sysreadings/text": ["common"],
    "sysreadings/system": ["common", "sysreadings/text"],
    "sysreadings/statfs": ["common", "sysreadings/text", "sysreadings/system"],
    "sysreadings/proc": ["common", "sysreadings/text", "sysreadings/system"],
    "sysreadings/host": ["common", "sysreadings/text", "sysreadings/system"],
    "sysreadings/disks": ["common", "sysreadings/text", "sysreadings/system", "sysreadings/statfs"],
    "stat": ["common", "json", "sysreadings/*"],
    "metrics": ["common", "prom", "stat", "sysreadings/*"],
    "tls": ["common"],
    "tls/openssl": ["common", "tls"],
    "nettest": ["common", "json"],
    "nettest/route": ["common", "json", "nettest"],
    "nettest/iperf3": ["common", "json"],
    "api": ["common", "json", "prom", "stat", "metrics", "tls", "nettest", "nettest/*",
            "sysreadings/*"],
    "startup": ["common", "json", "prom", "stat", "metrics", "api", "tls", "nettest",
                "nettest/*", "sysreadings/*"],
    ".": ["*"],
}
MAX_SOURCES = 12
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def allowed(folder, target_folder):
    if folder == target_folder:
        return True
    for pattern in ALLOWED[folder]:
        if pattern == "*" or pattern == target_folder:
            return True
        if pattern.endswith("/*") and target_folder.startswith(pattern[:-1]):
            return True
    return False


def offences_in(src):
    """Every offence of the tree below src, and how many units it has."""
    offences = []
    edges = {}
    for dirpath, _, files in os.walk(src):
        folder = os.path.relpath(dirpath, src)
        sources = [f for f in files if f.endswith(".cpp")]
        if len(sources) > MAX_SOURCES:
            offences.append(f"{folder}: {len(sources)} sources, more than {MAX_SOURCES}")
        for name in files:
            if not name.endswith((".cpp", ".hpp")):
                continue
            if folder not in ALLOWED:
                offences.append(f"{folder}/{name}: folder has no place in the layering")
                continue
            rel = os.path.normpath(os.path.join(folder, name))
            unit = os.path.splitext(rel)[0]
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                text = f.read()
            for written in INCLUDE.findall(text):
                target = resolve(src, folder, written)
                if target is None:
                    continue  # a test's or a library's header
                if target.startswith(".."):
                    offences.append(f"{rel} includes {written}: a file outside the source tree")
                    continue
                target_unit = os.path.splitext(target)[0]
                target_folder = os.path.dirname(target) or "."
                if not allowed(folder, target_folder):
                    offences.append(f"{rel} includes {target}: {folder} may not include {target_folder}")
                if target_unit != unit:
                    edges.setdefault(unit, set()).add(target_unit)
    offences += cycles(edges)
    return offences, len(edges)


def main(src):
    offences, units = offences_in(src)
    for offence in offences:
        print(offence)
    print(f"{units} units checked, {len(offences)} offences")
    return 1 if offences else 0


def resolve(src, folder, written):
    """The included file relative to src, as the compiler finds a quoted
    include: beside the including file first, then from src. None when it
    is neither (a test's or a library's header)."""
    for base in (folder, "."):
        target = os.path.normpath(os.path.join(base, written))
        if os.path.isfile(os.path.join(src, target)):
            return target
    return None


def cycles(edges):
    found, state = [], {}

    def visit(unit, path):
        state[unit] = "open"
        for target in sorted(edges.get(unit, ())):
            if state.get(target) == "open":
                found.append("include cycle: " + " -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target, path + [target])
        state[unit] = "done"

    for unit in sorted(edges):
        if unit not in state:
            visit(unit, [unit])
    return found


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
