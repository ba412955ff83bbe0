#!/usr/bin/env python3
"""Fails when a file of ours is compiled without the flags every file gets.

    tools/check-build-flags.py COMPILE_COMMANDS SOURCE_DIR FLAG...

Reads a build's compile_commands.json and checks that every translation
unit under SOURCE_DIR (third-party sources, such as a GoogleTest built from
its source tree, lie outside it) is compiled with each FLAG: the project's
warnings, the C++20 flag and, where the build makes warnings errors, the
compiler's flag for that. A target that forgets livefir_warnings or its
compile features would otherwise build with the compiler's default
standard, or let warnings through, without anyone noticing.
"""

import json
import os
import shlex
import sys


def arguments(entry):
    if "arguments" in entry:
        return entry["arguments"]
    return shlex.split(entry["command"])


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    commands_path, source_dir, required = sys.argv[1], sys.argv[2], sys.argv[3:]
    source_dir = os.path.realpath(source_dir)
    with open(commands_path, encoding="utf-8") as commands:
        entries = json.load(commands)

    checked = 0
    faults = []
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if os.path.commonpath([path, source_dir]) != source_dir:
            continue
        checked += 1
        flags = set(arguments(entry))
        missing = [flag for flag in required if flag not in flags]
        if missing:
            faults.append(f"{os.path.relpath(path, source_dir)}: built without {' '.join(missing)}")

    if checked == 0:
        sys.exit(f"check-build-flags: no file of {source_dir} in {commands_path}")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(f"check-build-flags: {len(faults)} of {checked} files lack required flags")
    print(f"check-build-flags: {checked} files, each with {' '.join(required)}")


if __name__ == "__main__":
    main()
