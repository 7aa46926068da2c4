#!/usr/bin/env python3
"""The layer check passes a copy of the tree's sources, and fails that copy
once one bad include is planted in it, naming the file, line and header.

Usage: tests/check_layers_test.py SOURCE_ROOT
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

# Folder of the planted file, the include planted, what the report must say.
PLANTS = [
    ("db", '#include "app/main_frame.h"', "db/ includes app/main_frame.h, a layer above it"),
    ("model", "#include <sys/socket.h>", "model/ is above the platform seam but includes <sys/socket.h>"),
    ("db", '#include "kits/da/da_connection.h"', "db/ includes kits/da/da_connection.h, not a kit's public face"),
]


def copy_sources(source: pathlib.Path, target: pathlib.Path) -> None:
    for path in source.rglob("*"):
        relative = path.relative_to(source)
        if relative.parts[0].startswith(("build", ".")) or path.suffix not in (".h", ".cpp"):
            continue
        (target / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, target / relative)


def check(script: pathlib.Path, root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)


def main() -> int:
    source = pathlib.Path(sys.argv[1]).resolve()
    script = source / "tools" / "check_layers.py"
    failures = []
    with tempfile.TemporaryDirectory() as temporary:
        root = pathlib.Path(temporary)
        copy_sources(source, root)
        clean = check(script, root)
        if clean.returncode != 0:
            failures.append(f"the unmodified copy fails:\n{clean.stdout}{clean.stderr}")
        for folder, include, expected in PLANTS:
            planted = root / folder / "planted.cpp"
            planted.write_text(f"// planted\n{include}\n")
            result = check(script, root)
            planted.unlink()
            where = f"{folder}/planted.cpp:2: {expected}"
            if result.returncode == 0 or where not in result.stdout.splitlines():
                failures.append(f"{include} in {folder}/: exit {result.returncode}, expected "
                                f"'{where}' in:\n{result.stdout}{result.stderr}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
