"""The tools a build holds, found by target: CMake writes BUILD/tools.txt, a line "target=path"
for each (tests/tools/CMakeLists.txt), wherever the build puts them."""

import os


def tool(build, target):
    """The path of TARGET built in BUILD, or None when the build does not list it or has not
    built it yet."""
    try:
        with open(os.path.join(build, "tools.txt"), encoding="utf-8") as listing:
            for line in listing:
                name, _, path = line.rstrip("\n").partition("=")
                if name == target:
                    return path if os.access(path, os.X_OK) else None
    except FileNotFoundError:
        pass
    return None
