#!/usr/bin/python3
"""The stand-in installer of the update tests: a release's installer reduced to noting that it ran.

Run, it writes one JSON object to stand-in-installer.json in $HOME: its version and path, its process,
process group and session ids, its arguments, whether its standard streams were the null device, its
parent process when it began, and its parent once that one has ended (it waits at most 30 s).

Imported, `write_installer(path, version)` makes the installer of one release: this script with its
version filled in, followed by comment lines that releases of different versions share, and some that
only this version has, so that a patch between two of them is much smaller than either (as between
real installers).
"""

import hashlib
import json
import os
import sys
import time

VERSION = "0.0.0"


def write_installer(path, version, shared_lines=3000, own_lines=2000):
    with open(os.path.abspath(__file__), encoding="utf-8") as f:
        script = f.read().split("\n# ---- end of script\n")[0] + "\n# ---- end of script\n"
    marker = 'VERSION = "0.0.0"'
    parts = [script.replace(marker, f'VERSION = "{version}"', 1)]
    parts += [f"# shared {i:05d} {hashlib.sha256(str(i).encode()).hexdigest()}\n" for i in range(shared_lines)]
    # Digests, so that what only this version has does not compress away.
    parts += [f"# {version} {i:05d} {hashlib.sha256(f'{version}/{i}'.encode()).hexdigest()}\n" for i in range(own_lines)]
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    os.chmod(path, 0o755)
    return path


def is_null_device(fd):
    try:
        return os.path.samestat(os.fstat(fd), os.stat(os.devnull))
    except OSError:
        return False


def main():
    parent = os.getppid()
    record = {
        "version": VERSION,
        "path": os.path.realpath(__file__),
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "sid": os.getsid(0),
        "argv": sys.argv[1:],
        "streamsNull": [is_null_device(fd) for fd in (0, 1, 2)],
        "parent": parent,
    }
    # A starter that ends hands its children on to another parent; wait (at most 30 s) for that.
    deadline = time.monotonic() + 30
    while parent != 1 and os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.02)
    record["parentAtEnd"] = os.getppid()
    home = os.environ["HOME"]
    partial = os.path.join(home, "stand-in-installer.json.part")
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.rename(partial, os.path.join(home, "stand-in-installer.json"))


if __name__ == "__main__":
    main()
# ---- end of script
