"""The check that scripts/run makes before it starts the client: whether the session bus offers a
Secret Service with an unlocked default collection, where the client keeps a remembered Key. Each
case gives the check a session of its own (a private bus, a real gnome-keyring in each of its
states, or a peer that never answers) and compares its verdict and its line.

Usage: test_secret_service_check.py [unittest arguments]
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import secret_service_check as check  # noqa: E402
from harness import PrivateBus, SecretService  # noqa: E402
from webdriver import stop_process  # noqa: E402

CHECK = os.path.abspath(check.__file__)
# Generous where an answer comes (a loaded machine); short where none ever does.
ANSWERING = 60
SILENT = 1

# Owns the Secret Service's name on the bus given and takes every call to it without ever replying.
SILENT_SERVICE = r"""
import sys
import dbus, dbus.bus, dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
bus.request_name("org.freedesktop.secrets")
bus.add_message_filter(lambda connection, message: dbus.lowlevel.HANDLER_RESULT_HANDLED)
print("ready", flush=True)
GLib.MainLoop().run()
"""


class SilentSocket:
    """A Unix socket that takes connections and never says a word: a bus that does not answer."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tolvaren-silent-")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(self.folder, "bus"))
        self.listener.listen()
        self.address = f"unix:path={os.path.join(self.folder, 'bus')}"
        self.taken = []
        self.thread = threading.Thread(target=self.take, daemon=True)
        self.thread.start()

    def take(self):
        try:
            while True:
                self.taken.append(self.listener.accept()[0])
        except OSError:
            pass

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=10)
        for connection in self.taken:
            connection.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def lock_default_collection(secrets):
    """Locks the keyring's default collection through the Secret Service, as a desktop's lock does,
    and gives its object path."""
    def call(method, *args):
        return subprocess.run(
            ["dbus-send", f"--bus={secrets.address}", "--print-reply", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets", f"org.freedesktop.Secret.Service.{method}", *args],
            capture_output=True, text=True, timeout=30, check=True).stdout

    path = call("ReadAlias", "string:default").split('object path "')[1].split('"')[0]
    call("Lock", f"array:objpath:{path}")
    return path


class SecretServiceCheckTest(unittest.TestCase):
    def session_env(self, address, **extra):
        """The environment of a session whose bus is `address` (None: no bus named at all)."""
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("DBUS_", "XDG_")) and key != "DISPLAY"}
        runtime = tempfile.mkdtemp(prefix="tolvaren-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        # An empty runtime folder: GLib finds no bus socket in it, so only the address counts.
        env["XDG_RUNTIME_DIR"] = runtime
        if address is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        env.update(extra)
        return env

    def run_check(self, env, timeout):
        done = subprocess.run(["/usr/bin/python3", CHECK, "--timeout", str(timeout)], env=env, capture_output=True,
                              text=True, timeout=timeout + 60)
        return done.returncode, done.stdout.strip(), done.stderr

    def started(self, part):
        self.addCleanup(part.stop)
        return part

    def test_each_session_gets_its_verdict(self):
        def no_bus():
            return self.session_env(None), ANSWERING

        def nobody_listening():
            folder = tempfile.mkdtemp(prefix="tolvaren-nobus-")
            self.addCleanup(shutil.rmtree, folder, True)
            return self.session_env(f"unix:path={folder}/bus"), ANSWERING

        def bus_without_service():
            return self.session_env(self.started(PrivateBus()).address), ANSWERING

        def unlocked_keyring():
            secrets = self.started(SecretService())
            return self.session_env(secrets.address), ANSWERING

        def keyring_without_login_collection():
            secrets = self.started(SecretService(unlock=False))
            return self.session_env(secrets.address), ANSWERING

        def locked_keyring():
            secrets = self.started(SecretService())
            self.locked_path = lock_default_collection(secrets)
            return self.session_env(secrets.address), ANSWERING

        def silent_bus():
            return self.session_env(self.started(SilentSocket()).address), SILENT

        def silent_service():
            bus = self.started(PrivateBus())
            owner = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_SERVICE, bus.address],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.addCleanup(lambda: (stop_process(owner), owner.stdout.close()))
            self.assertEqual(owner.stdout.readline().strip(), "ready")
            return self.session_env(bus.address), SILENT

        # (the session, the verdict, words of the line; None: no line at all)
        rows = [
            (no_bus, check.NO_BUS, "DBUS_SESSION_BUS_ADDRESS is not set"),
            (nobody_listening, check.NO_BUS, "no D-Bus session bus could be reached"),
            (bus_without_service, check.NO_SERVICE, "nothing owns org.freedesktop.secrets"),
            (unlocked_keyring, check.READY, None),
            (keyring_without_login_collection, check.NO_DEFAULT_COLLECTION, "has no default collection"),
            (locked_keyring, check.LOCKED, "is locked"),
            (silent_bus, check.NO_ANSWER, f"did not answer within {SILENT} s"),
            (silent_service, check.NO_ANSWER, f"did not answer within {SILENT} s"),
        ]
        for session, verdict, words in rows:
            with self.subTest(session=session.__name__):
                env, timeout = session()
                status, line, errors = self.run_check(env, timeout)
                self.assertEqual(status, verdict, f"it said {line!r} {errors!r}")
                if words is None:
                    self.assertEqual(line, "")
                else:
                    self.assertIn(words, line)
                    self.assertEqual(len(line.splitlines()), 1, line)
                if session is locked_keyring:
                    self.assertIn(self.locked_path, line)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
