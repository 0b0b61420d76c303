"""A stand-in desktop notification daemon on a private D-Bus session bus, for tests.

Starts its own dbus-daemon, owns org.freedesktop.Notifications on it and records every Notify call.
With a file path as its argument, it also appends each notification to that file as one JSON line.
Announces {"address": <bus address>, "port": <control port>} as one JSON line on stdout; GET /log on
the control port gives the recorded notifications as [{"summary": ..., "body": ...}, ...], GET /refused
how many Notify calls were refused.
Setting "fail" to true (POST /fail with body "true" or "false") makes Notify answer with an error.
"""

import http.server
import json
import os
import signal
import subprocess
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
OBJECT_PATH = "/org/freedesktop/Notifications"

LOG_PATH = sys.argv[1] if len(sys.argv) > 1 else ""  # each notification is appended here as a JSON line
recorded = []
failing = {"on": False, "refused": 0}
lock = threading.Lock()


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, OBJECT_PATH)
        self.next_id = 1

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if failing["on"]:
            with lock:
                failing["refused"] += 1
            raise dbus.exceptions.DBusException("refused for the test", name="org.freedesktop.DBus.Error.Failed")
        entry = {"appName": str(app_name), "summary": str(summary), "body": str(body)}
        with lock:
            recorded.append(entry)
            if LOG_PATH:
                with open(LOG_PATH, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["tolvaren-test-notifications", "tolvaren", "1.0", "1.2"]

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # the tests' plain HTTP client reads only HTTP/1.1 answers

    def log_message(self, *args):
        pass

    def answer(self, payload):
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            self.answer({"refused": failing["refused"]} if self.path == "/refused" else list(recorded))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8") or "null"
        if self.path == "/fail":
            failing["on"] = bool(json.loads(body))
        elif self.path == "/clear":
            with lock:
                recorded.clear()
        self.answer({"ok": True})


def main():
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                              text=True)
    address = daemon.stdout.readline().strip()
    try:
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        name = dbus.service.BusName(BUS_NAME, bus)
        service = Notifications(bus)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        sys.stdout.write(json.dumps({"address": address, "port": server.server_address[1]}) + "\n")
        sys.stdout.flush()
        loop = GLib.MainLoop()
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
        loop.run()
    finally:
        daemon.terminate()
        daemon.wait()
        sys.stdout.flush()
        os._exit(0)  # the bus is gone: skip the bindings' own clean-up, which would talk to it


if __name__ == "__main__":
    main()
