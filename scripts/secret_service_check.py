#!/usr/bin/python3
"""Whether this session offers what the client keeps a remembered Key in: a Secret Service on the
D-Bus session bus whose default collection is unlocked. The client stores the Key into the
collection that the service's alias "default" names, and refuses the sign-in ("无法将 Key 安全保存到
Windows 凭据管理器") when it cannot.

Silent, with exit status 0, when the default collection is there and unlocked; otherwise one line
on stdout that says what is missing, and the status of that verdict (below). It asks as the client
does, through GLib's D-Bus (the same bus address rules, autolaunch included), so asking may start a
keyring daemon by D-Bus activation, as the client's own first question would.

Every answer may never come (a bus that accepts and then says nothing, a service that owns the name
and never replies): the whole check ends at one deadline, and then says so.

Usage: secret_service_check.py [--timeout SECONDS]
"""

import argparse
import os

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

READY = 0
NO_BUS = 2
NO_SERVICE = 3
NO_DEFAULT_COLLECTION = 4
LOCKED = 5
NO_ANSWER = 6

SECRETS = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SERVICE_INTERFACE = "org.freedesktop.Secret.Service"
COLLECTION_INTERFACE = "org.freedesktop.Secret.Collection"
# What the bus answers when nobody owns the name and nothing can be started for it.
UNKNOWN_SERVICE_ERRORS = (
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
)


def bus_address_text():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    return f"DBUS_SESSION_BUS_ADDRESS is {address}" if address else "DBUS_SESSION_BUS_ADDRESS is not set"


def check(seconds):
    """(verdict, sentence) within `seconds`; the sentence is empty when the verdict is READY."""
    loop = GLib.MainLoop()
    cancellable = Gio.Cancellable()
    outcome = []

    def finish(verdict, sentence=""):
        if not outcome:
            outcome.append((verdict, sentence))
            cancellable.cancel()
        loop.quit()

    def on_deadline():
        finish(NO_ANSWER, f"the session bus or its Secret Service did not answer within {seconds:g} s "
                          f"({bus_address_text()})")
        return GLib.SOURCE_REMOVE

    def failed_call(error, what):
        if outcome:
            return
        remote = Gio.dbus_error_get_remote_error(error)
        if remote in UNKNOWN_SERVICE_ERRORS:
            finish(NO_SERVICE, f"the session bus has no Secret Service: nothing owns {SECRETS} or can be "
                               f"started for it ({bus_address_text()})")
        else:
            finish(NO_ANSWER, f"the Secret Service failed {what}: {error.message}")

    def answer(bus, result, what):
        """The one value of a call's reply, or None once its failure has given the verdict."""
        try:
            (value,) = bus.call_finish(result).unpack()
        except GLib.Error as error:
            failed_call(error, what)
            return None
        return value

    def on_locked(bus, result, path):
        locked = answer(bus, result, f"to tell whether its default collection {path} is locked")
        if locked is False:
            finish(READY)
        elif locked is not None:
            finish(LOCKED, f"the Secret Service's default collection ({path}) is locked")

    def on_alias(bus, result, _):
        path = answer(bus, result, "to name its default collection")
        if path is None:
            return
        if path == "/":
            return finish(NO_DEFAULT_COLLECTION, "the Secret Service has no default collection")
        bus.call(SECRETS, path, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (COLLECTION_INTERFACE, "Locked")), GLib.VariantType("(v)"),
                 Gio.DBusCallFlags.NONE, -1, cancellable, on_locked, path)

    def on_bus(_, result, __):
        try:
            bus = Gio.bus_get_finish(result)
        except GLib.Error as error:
            if not outcome:
                finish(NO_BUS, f"no D-Bus session bus could be reached ({bus_address_text()}: {error.message})")
            return
        # A bus that goes away answers the calls in flight with an error; it must not end this process.
        bus.set_exit_on_close(False)
        # Allowed to start the service by activation, as the client's first call does.
        bus.call(SECRETS, SERVICE_PATH, SERVICE_INTERFACE, "ReadAlias", GLib.Variant("(s)", ("default",)),
                 GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, -1, cancellable, on_alias, None)

    GLib.timeout_add(int(seconds * 1000), on_deadline)
    Gio.bus_get(Gio.BusType.SESSION, cancellable, on_bus, None)
    loop.run()
    return outcome[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds the whole check may take")
    args = parser.parse_args()
    verdict, sentence = check(args.timeout)
    if sentence:
        print(sentence, flush=True)
    # A connection whose set-up never ended still holds a worker thread: leave without waiting for it.
    os._exit(verdict)


if __name__ == "__main__":
    main()
