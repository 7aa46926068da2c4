#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own, a kit
header other than its public face, or when the logic above the platform seam
includes an OS, Qt or ODBC header.

Usage: tools/check_layers.py [ROOT]   (exit 0: clean; 1: each violation printed)
"""
import pathlib
import re
import sys

# Each folder and the folders it may include (itself always). Lower layers first.
BASE = ["platform", "res"]
LAYERS = {
    "platform": BASE,
    "res": BASE,
    "kits/common": BASE,
    "kits/da": BASE + ["kits/common"],
    "kits/hda": BASE + ["kits/common"],
    "opcua/encoding": BASE,
    "opcua/security": BASE + ["opcua/encoding"],
    "opcua/transport": BASE + ["opcua/encoding", "opcua/security"],
    "opcua/address_space": BASE + ["kits", "opcua/encoding"],
    # The history service is a set of the server's services: the two may use each other.
    "opcua/server": BASE + ["kits", "opcua/encoding", "opcua/security", "opcua/transport",
                            "opcua/address_space", "opcua/history"],
    "opcua/history": BASE + ["kits", "opcua/encoding", "opcua/address_space", "opcua/server"],
    "opcua": BASE + ["kits", "opcua/"],
    "crash": BASE,
    "model": BASE + ["kits"],
    "db": BASE + ["kits", "model"],
    "da": BASE + ["kits", "model", "db"],
    "hda": BASE + ["kits", "model", "db", "da"],
    "config": BASE + ["kits", "model", "db", "da", "hda"],
    "app": BASE + ["kits", "model", "db", "da", "hda", "config", "opcua", "crash"],
    "ui": BASE + ["kits", "model", "db", "da", "hda", "config", "app"],
    "app/main": BASE + ["kits", "model", "db", "da", "hda", "config", "app", "opcua", "crash", "ui"],
    # orvet-config: the application's frame and save without the window.
    "app/config_tool": BASE + ["kits", "model", "db", "da", "hda", "config", "app"],
}
# Above the seam: no POSIX, Qt or unixODBC header.
SEAM_FOLDERS = ["model", "config", "db", "da", "hda", "kits", "opcua/encoding", "opcua/security",
                "opcua/address_space", "opcua/server", "opcua/history"]
OS_HEADER = re.compile(r"^(sys/|netinet/|arpa/|unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|signal\.h|"
                       r"poll\.h|netdb\.h|iconv\.h|langinfo\.h|sql\.h|sqlext\.h|sqltypes\.h|"
                       r"sqlucode\.h|Q[A-Za-z]+)")
# Outside kits/, a kit is reached through its public face only.
KIT_FACES = {"kits/da/da.h", "kits/hda/hda.h", "kits/common/opc_codes.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def folder_of(path: pathlib.Path, root: pathlib.Path) -> str:
    """The most specific layer folder that holds the file."""
    parts = path.relative_to(root).parts[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in LAYERS:
            return candidate
    return ""


def allowed(own: str, target: str) -> bool:
    if target == own:
        return True
    for ok in LAYERS[own]:
        if ok.endswith("/") and target.startswith(ok):
            return True
        if target == ok or target.startswith(ok + "/"):
            return True
    return False


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        own = folder_of(path, root)
        if not own:
            continue  # tests, benches, tools and drivers stand outside the layers
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            where = f"{path.relative_to(root)}:{number}"
            if kind == '"':
                target = str(pathlib.PurePosixPath(name).parent)
                if target != "." and not allowed(own, target):
                    problems.append(f"{where}: {own}/ includes {name}, a layer above it")
                elif name.startswith("kits/") and not own.startswith("kits") and name not in KIT_FACES:
                    problems.append(f"{where}: {own}/ includes {name}, not a kit's public face")
            elif any(own == f or own.startswith(f + "/") for f in SEAM_FOLDERS) and OS_HEADER.match(name):
                problems.append(f"{where}: {own}/ is above the platform seam but includes <{name}>")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
