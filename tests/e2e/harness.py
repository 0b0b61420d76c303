"""What every window test stands on: an X server of its own, a throw-away home folder, and for the
flows the stand-in service on the built-in port and a private Secret Service.

The built-in port is the build folder's own (chosen when it was configured): the tests get it from
TOLVAREN_TEST_SERVICE_PORT; a program run by hand (a benchmark) from the build folder that holds the
development CA it passes."""

import ctypes
import ctypes.util
import hashlib
import http.server
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from webdriver import stop_process, wait_for

SCREEN = (1920, 1080)
SERVICE_PYTHON = "/usr/bin/python3"
SERVICE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service")
sys.path.insert(0, SERVICE_DIR)
import dev_port  # noqa: E402
# The development build's built-in service origin is https://localhost:SERVICE_PORT.
SERVICE_PORT = int(os.environ.get("TOLVAREN_TEST_SERVICE_PORT") or 47443)
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
LOGIN_KEY_SCHEMA = "com.tolvaren.client.LoginKey"


# Calls the core through the page's IPC endpoint, exactly as the page client does.
IPC_CALL = """
const [command, body, done] = arguments;
fetch('ipc://localhost/' + encodeURIComponent(command), {
  method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body })
  .then((response) => response.text().then((text) => done({ status: response.status, body: text })))
  .catch((error) => done({ error: String(error) }));
"""


class Xvfb:
    """An X server on a display number it picks itself, so that suites can run side by side.

    It runs with -noreset. By default an X server resets itself whenever its last client leaves, and a
    connection that arrives during the reset is closed before its setup is answered: the client ends
    with "cannot open the display" (or xwininfo finds no window). Every client start after the last
    one ended, and every one-shot query between, meets that moment; under load the reset is slow and
    the connection is lost often enough to fail a run."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write_end],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Home:
    """A throw-away home folder with the XDG folders inside it. Its Downloads folder is named by
    user-dirs.dirs, as a desktop session names it, with a name that is not ASCII."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tolvaren-e2e-")
        self.data_home = os.path.join(self.path, "data")
        self.data_dir = os.path.join(self.data_home, "com.tolvaren.client")
        self.database = os.path.join(self.data_dir, "client.sqlite3")
        self.config_home = os.path.join(self.path, "config")
        self.downloads = os.path.join(self.path, "下载")
        os.makedirs(self.config_home)
        with open(os.path.join(self.config_home, "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/下载"\n')

    def env(self, display):
        env = {
            key: value
            for key, value in os.environ.items()
            if not key.startswith(("XDG_", "DBUS_", "WAYLAND_")) and key not in ("DISPLAY", "HOME", "SSL_CERT_FILE")
        }
        env.update(
            HOME=self.path,
            XDG_DATA_HOME=self.data_home,
            XDG_CONFIG_HOME=self.config_home,
            XDG_CACHE_HOME=os.path.join(self.path, "cache"),
            DISPLAY=display,
            GDK_BACKEND="x11",
            NO_AT_BRIDGE="1",
        )
        return env

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def service_port(cert_dir):
    """The built-in service port of the client built in the folder that holds `cert_dir`."""
    if os.environ.get("TOLVAREN_TEST_SERVICE_PORT"):
        return int(os.environ["TOLVAREN_TEST_SERVICE_PORT"])
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(cert_dir)), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("TOLVAREN_SERVICE_BASE_URL:"):
                    return int(line.rstrip("\n").rsplit(":", 1)[1].rstrip("/"))
    except (OSError, ValueError):
        pass
    return SERVICE_PORT


def port_taken(port):
    """Whether the stand-in could not listen on `port` now (the check that picked the port)."""
    return not dev_port.listenable(port)


def port_taken_message(port):
    return (
        f"port {port}, where this build folder's client looks for the stand-in service, is taken by another "
        f"program (`ss -ltnp 'sport = :{port}'` names it; scripts/run of this checkout uses the same port). "
        "Stop that program, or give the build folder another port: "
        "cmake -S . -B build -DTOLVAREN_DEV_SERVICE_PORT=<a free port>, then build again"
    )


class StandInService:
    """The stand-in service on the built-in port, with its control interface on a free one. With
    `demo` it serves the demo account's jobs, and every job a client submits, as scripts/run does."""

    def __init__(self, cert_dir, demo=False):
        port = service_port(cert_dir)
        with tempfile.TemporaryFile() as errors:
            self.process = subprocess.Popen(
                [SERVICE_PYTHON, "-m", "tolvaren_service", "--port", str(port), "--cert-dir", cert_dir]
                + (["--demo"] if demo else []),
                cwd=SERVICE_DIR,
                stdout=subprocess.PIPE,
                stderr=errors,
            )
            line = self.process.stdout.readline()
            if not line:
                self.process.wait(timeout=10)
                self.process.stdout.close()
                if port_taken(port):
                    raise RuntimeError(f"the stand-in service did not start: {port_taken_message(port)}")
                errors.seek(0)
                said = errors.read().decode(errors="replace").strip().splitlines()[-1:]
                raise RuntimeError(f"the stand-in service did not start: {' '.join(said)}")
        self.control_port = json.loads(line)["controlPort"]

    def control(self, path, body=None, method=None):
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.control_port}{path}", data=data, method=method or ("GET" if data is None else "POST")
        )
        request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=15) as response:
            return json.loads(response.read())

    def settings(self, **values):
        return self.control("/control/settings", values)

    def add_job(self, **spec):
        return self.control("/control/jobs", spec)

    def requests(self, path=None, method=None):
        return [
            r
            for r in self.control("/control/requests")
            if (path is None or r["path"] == path) and (method is None or r["method"] == method)
        ]

    def realtime_frames(self, type_):
        """The payloads of the realtime frames of `type_` that the client sent, oldest first."""
        frames = [json.loads(r["body"]) for r in self.requests("/ws/collection", "WS")]
        return [f["payload"] for f in frames if f.get("type") == type_]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def trust_bundle(folder, cert_dir):
    """The system roots plus the development CA, for the client's realtime channel."""
    path = os.path.join(folder, "roots.pem")
    with open(path, "wb") as out:
        for part in (SYSTEM_ROOTS, os.path.join(cert_dir, "ca.pem")):
            with open(part, "rb") as f:
                out.write(f.read().rstrip(b"\n") + b"\n")
    return path


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""


class PrivateBus:
    """A session bus of its own in a temporary folder, with nothing on it and no service activation."""

    def __init__(self, prefix="tolvaren-bus-"):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        socket = os.path.join(self.folder, "bus")
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket))
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            wait_for("the private session bus", lambda: os.path.exists(socket), timeout=10)
        except Exception:
            self.stop()
            raise
        self.address = f"unix:path={socket}"

    def stop(self):
        if self.process.poll() is None:
            stop_process(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


class SecretService:
    """A private session bus with gnome-keyring's Secret Service on it, its login keyring unlocked
    with the password of one line feed. With `unlock` false the daemon is given no password: it has
    no login keyring, and no default collection, until one is made. Nothing of the desktop's own
    keyring is touched."""

    def __init__(self, unlock=True):
        self.bus = PrivateBus(prefix="tolvaren-secrets-")
        self.folder = self.bus.folder
        self.address = self.bus.address
        self.keyring_process = None
        try:
            run_dir = os.path.join(self.folder, "run")
            os.makedirs(run_dir, mode=0o700)
            self.env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "DBUS_SESSION_BUS_ADDRESS": self.address,
                "HOME": os.path.join(self.folder, "home"),
                "XDG_DATA_HOME": os.path.join(self.folder, "home", "data"),
                "XDG_RUNTIME_DIR": run_dir,
            }
            self.keyring_process = subprocess.Popen(
                ["gnome-keyring-daemon", "--foreground", "--components=secrets"] + (["--unlock"] if unlock else []),
                env=self.env,
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            if unlock:
                self.keyring_process.stdin.write(b"\n")
            self.keyring_process.stdin.close()
            keyring = os.path.join(self.env["XDG_DATA_HOME"], "keyrings", "login.keyring")
            wait_for("the Secret Service", lambda: (os.path.exists(keyring) or not unlock) and self.owned(), timeout=15)
        except Exception:
            self.stop()
            raise

    def owned(self):
        reply = subprocess.run(
            ["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
            capture_output=True, text=True,
        )
        return "boolean true" in reply.stdout

    def remembered_key(self):
        """The Key the client keeps in the keyring, or None."""
        found = subprocess.run(
            ["secret-tool", "lookup", "xdg:schema", LOGIN_KEY_SCHEMA], env=self.env, capture_output=True
        )
        return found.stdout.decode() if found.returncode == 0 and found.stdout else None

    def stop(self):
        if self.keyring_process is not None and self.keyring_process.poll() is None:
            stop_process(self.keyring_process)
        self.bus.stop()



# How WebKit paints in the window tests. Under Xvfb there is no GPU: Skia's GPU painting threads
# draw through Mesa's software GL, whose rasterizer once crashed one of them (SkiaGPUWorker, a
# segfault in swrast_dri.so) in the middle of a window test, and the web process and the WebDriver
# session went with it. Skia's CPU renderer paints the same page without Mesa.
WINDOW_TEST_RENDERING = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}


class Desktop:
    """What a client's window stands on: an X server, a home folder and a Secret Service, and with
    `cert_dir` the stand-in service too; `env` is the client's environment among them. Each part is
    handed to `add_cleanup` as soon as it runs, to be ended last first."""

    def __init__(self, add_cleanup, cert_dir=None, **service_options):
        self.xvfb = Xvfb()
        add_cleanup(self.xvfb.stop)
        self.home = Home()
        add_cleanup(self.home.remove)
        self.secrets = SecretService()
        add_cleanup(self.secrets.stop)
        self.service = None
        self.env = self.home.env(self.xvfb.display)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.secrets.address
        if cert_dir:
            self.service = StandInService(cert_dir, **service_options)
            add_cleanup(self.service.stop)
            self.env["SSL_CERT_FILE"] = trust_bundle(self.home.path, cert_dir)


def set_up_window_and_service(test, cert_dir, **service_options):
    """Gives a window test its Desktop with the stand-in service, each part ended by the test's
    clean-up: `test.xvfb`, `test.home`, `test.secrets`, `test.service` and `test.env`."""
    desktop = Desktop(test.addCleanup, cert_dir, **service_options)
    desktop.env.update(WINDOW_TEST_RENDERING)
    test.xvfb, test.home, test.secrets = desktop.xvfb, desktop.home, desktop.secrets
    test.service, test.env = desktop.service, desktop.env


class HitRecorder:
    """A plain HTTP server on a free loopback port that answers every GET with a small page and
    records the paths asked for: a document of another origin, for the view to be kept away from."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"<!doctype html><title>elsewhere</title><p>elsewhere</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# A window of another program that offers `uri` for dragging, as a file manager or a browser does.
DRAG_SOURCE = r"""
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
uri, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = Gtk.Window(title="tolvaren-test-drag-source")
window.set_decorated(False)
window.set_default_size(160, 80)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda widget, context, data, info, time: data.set_uris([uri]))
box.connect("drag-end", lambda *args: print("drag-end", flush=True))
window.connect("map-event", lambda *args: print("ready", flush=True))
window.show_all()
Gtk.main()
"""


class DragSource:
    """Another program's window at (x, y), 160 x 80, whose contents can be dragged as a link to `uri`."""

    def __init__(self, env, uri, x, y):
        self.x, self.y = x, y
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-c", DRAG_SOURCE, uri, str(x), str(y)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        if not self.said("ready", 30):
            self.stop()
            raise RuntimeError("the drag source did not start")

    def said(self, wanted, timeout):
        """Whether the source printed the line `wanted` within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.process.stdout], [], [], left)[0]:
                return False
            line = self.process.stdout.readline()
            if not line:
                return False
            if line.strip() == wanted:
                return True
        return False

    def drag_to(self, display, x, y):
        """Drags the link from the middle of this window to (x, y) with the pointer, as a user does,
        and waits until the source has seen the drag end."""
        pointer_drag(display, (self.x + 80, self.y + 40), (x, y))
        if not self.said("drag-end", 15):
            raise AssertionError("the drag did not end")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def pointer_drag(display, start, end, steps=30):
    """Presses the first button at `start`, moves the pointer to `end` in small steps and releases it
    there, through the XTEST extension: the events reach programs as from a real pointer."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open the test display")
    try:
        def move(x, y):
            xtst.XTestFakeMotionEvent(connection, 0, int(x), int(y), 0)
            x11.XFlush(connection)
            time.sleep(0.03)

        move(*start)
        time.sleep(0.2)
        xtst.XTestFakeButtonEvent(connection, 1, 1, 0)
        x11.XFlush(connection)
        time.sleep(0.1)
        for step in range(1, steps + 1):
            move(start[0] + (end[0] - start[0]) * step / steps, start[1] + (end[1] - start[1]) * step / steps)
        # The target answers each position message of the drag only after asking its page: rest a
        # moment over it, or the button comes up before the target has said it takes the drop.
        for _ in range(30):
            move(*end)
        xtst.XTestFakeButtonEvent(connection, 1, 0, 0)
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class Pointer:
    """The X server's pointer, moved and pressed through the XTEST extension: programs get the events
    as from a real mouse, at the screen position given."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [
            ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong
        ]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.connection = self.x11.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError("cannot open the test display")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.connection, 0, int(round(x)), int(round(y)), 0)
        self.x11.XFlush(self.connection)

    def button(self, pressed):
        self.xtst.XTestFakeButtonEvent(self.connection, 1, 1 if pressed else 0, 0)
        self.x11.XFlush(self.connection)

    def click(self, hold):
        """Presses the first button where the pointer is and releases it `hold` seconds later."""
        self.button(True)
        time.sleep(hold)
        self.button(False)

    def close(self):
        if self.connection:
            self.x11.XCloseDisplay(self.connection)
            self.connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class CpuLoad:
    """Keeps every processor busy with spinning processes until stopped."""

    def __init__(self, count=None):
        self.processes = [
            subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(count or os.cpu_count() or 1)
        ]

    def stop(self):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()


def live_processes():
    """(pid, parent pid, session id) of every process that is not a zombie."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold spaces and parentheses: the fields start after its last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            yield int(entry), int(fields[1]), int(fields[3])


def session_processes(session):
    """The live processes of the session that `session` leads, itself included."""
    return [pid for pid, _, sid in live_processes() if sid == session]


def descendants(pid):
    """The live processes started by `pid`, by those, and so on."""
    children = {}
    for child, parent, _ in live_processes():
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found
