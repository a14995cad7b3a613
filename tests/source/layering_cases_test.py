#!/usr/bin/env python3
"""The layering check itself, on small trees made here: each case is a tree
(path: the files it includes) and the offences the check must report."""
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from layering_test import offences_in  # noqa: E402

CASES = [
    ("an include from src's top",
     {"api/context.hpp": [], "common/errors.cpp": ["common/errors.hpp"], "common/errors.hpp": [],
      "api/a.cpp": ["common/errors.hpp", "api/context.hpp"]}, []),
    ("an include beside the file",
     {"common/errors.cpp": ["errors.hpp"], "common/errors.hpp": []}, []),
    ("a layer above, from src's top",
     {"api/context.hpp": [], "common/errors.cpp": ["api/context.hpp"]},
     ["common/errors.cpp includes api/context.hpp: common may not include api"]),
    ("a layer above, relative to the file",
     {"api/context.hpp": [], "common/errors.cpp": ["../api/context.hpp"]},
     ["common/errors.cpp includes api/context.hpp: common may not include api"]),
    ("a file outside the source tree",
     {"common/errors.cpp": ["../../outside.hpp"]},
     ["common/errors.cpp includes ../../outside.hpp: a file outside the source tree"]),
    ("a cycle through a relative include",
     {"common/a.hpp": ["b.hpp"], "common/b.hpp": ["common/a.hpp"]},
     ["include cycle: common/a -> common/b -> common/a"]),
]


def make(root, files):
    src = os.path.join(root, "src")
    os.makedirs(src)
    with open(os.path.join(root, "outside.hpp"), "w"):
        pass
    for path, includes in files.items():
        os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(src, path), "w") as f:
            f.writelines(f'#include "{target}"\n' for target in includes)
    return src


def main():
    failed = 0
    for name, files, wanted in CASES:
        with tempfile.TemporaryDirectory() as root:
            found, _ = offences_in(make(root, files))
        if found != wanted:
            failed += 1
            print(f"FAILED: {name}: expected {wanted}, got {found}")
        else:
            print(f"ok: {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
