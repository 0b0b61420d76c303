"""Fails, saying what to do, when the built-in service port of this build folder's client is taken:
the window tests that start the stand-in service there, or that need nothing to answer there, could
not pass. Run once before them.

Usage: check_service_port.py PORT
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import port_taken, port_taken_message  # noqa: E402

if __name__ == "__main__":
    port = int(sys.argv[1])
    if port_taken(port):
        print(port_taken_message(port), file=sys.stderr)
        sys.exit(1)
    print(f"port {port} is free for the stand-in service")
