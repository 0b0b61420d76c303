#!/usr/bin/env python3
"""Prints the port of the stand-in service for one build folder: the development settings of that
folder point the client at https://localhost:PORT, so two build folders (two checkouts, or a test
build beside another) run their window tests side by side without meeting on one port.

The port follows from the folder's path, so that configuring the same folder again finds the same
one; it lies below the system's range of ephemeral ports, which outgoing connections take at random,
and is skipped when something listens on it now.

Usage: dev_port.py BUILD_DIR
"""

import hashlib
import os
import socket
import sys

LOW, HIGH = 20000, 32767


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def listenable(port):
    """Whether the stand-in could listen on `port` of the loopback addresses it serves."""
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            probe = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 here: nothing can take the port there either
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((host, port))
            probe.listen()
        except OSError as error:
            if family == socket.AF_INET6 and error.errno == 99:  # EADDRNOTAVAIL: no ::1
                continue
            return False
        finally:
            probe.close()
    return True


def main():
    folder = os.path.realpath(sys.argv[1])
    low_eph, high_eph = ephemeral_range()
    candidates = [p for p in range(LOW, HIGH + 1) if not low_eph <= p <= high_eph]
    start = int.from_bytes(hashlib.sha256(folder.encode()).digest()[:8], "big") % len(candidates)
    for i in range(len(candidates)):
        port = candidates[(start + i) % len(candidates)]
        if listenable(port):
            print(port)
            return 0
    print("no free port for the stand-in service", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
