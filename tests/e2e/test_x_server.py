"""The window tests' X server: it keeps its state, and takes new connections, across the moments when
its last client has left. A server that resets itself there closes the connections that arrive during
the reset, and a client started then fails with "cannot open the display".

Usage: test_x_server.py [unittest arguments]
"""

import ctypes
import ctypes.util
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Xvfb  # noqa: E402

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class XServerTest(unittest.TestCase):
    def setUp(self):
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)

    def connect(self):
        display = x11.XOpenDisplay(self.xvfb.display.encode())
        self.assertTrue(display, f"a connection to {self.xvfb.display} was refused")
        return display

    def test_the_server_outlives_its_last_client_unchanged(self):
        # Each round the only client makes an atom and leaves; the next one must connect and find it.
        # A resetting server forgets atoms on its reset, so the check fails on the first round whose
        # second connection comes after the server saw the first one close: nearly every round.
        for round_ in range(40):
            name = f"TOLVAREN_PROBE_{round_}".encode()
            first = self.connect()
            self.assertNotEqual(x11.XInternAtom(first, name, 0), 0)
            x11.XSync(first, 0)
            x11.XCloseDisplay(first)
            second = self.connect()
            try:
                self.assertNotEqual(x11.XInternAtom(second, name, 1), 0,
                                    f"round {round_}: the server reset itself when its last client left")
            finally:
                x11.XCloseDisplay(second)


if __name__ == "__main__":
    unittest.main()
