"""The real executable in a real window: starts it under an Xvfb of its own with a throw-away home
folder and drives the page through WebKitWebDriver.

Usage: test_window.py EXECUTABLE ARTIFACTS_DIR [unittest arguments]
"""

import ctypes
import ctypes.util
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    IPC_CALL, LOGIN_KEY_SCHEMA, SCREEN, WINDOW_TEST_RENDERING, CpuLoad, DragSource, HitRecorder, Home, SecretService,
    StandInService, Xvfb, session_processes, trust_bundle,
)
from webdriver import Driver, wait_for  # noqa: E402

EXECUTABLE = None
ARTIFACTS = None
TITLE = "Tolvaren Client"
PAGE_URL = "tolvaren://localhost/index.html"
# Set by the test registration when the build meets the stand-in service: its certificate folder.
CERT_DIR = os.environ.get("TOLVAREN_TEST_CERT_DIR") or None
ENTER = "\ue007"
INSTANCE_ID = re.compile(r"^tolv-client-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def x_window(display, name):
    """Geometry and properties of the top-level window called `name`, or None."""
    info = subprocess.run(["xwininfo", "-display", display, "-name", name], capture_output=True, text=True)
    if info.returncode != 0:
        return None
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", info.stdout, re.M))
    window_id = re.search(r"Window id: (0x[0-9a-f]+)", info.stdout).group(1)
    props = subprocess.run(
        ["xprop", "-display", display, "-id", window_id, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS"],
        capture_output=True,
        text=True,
    ).stdout
    return {
        "id": int(window_id, 16),
        "x": int(fields["Absolute upper-left X"]),
        "y": int(fields["Absolute upper-left Y"]),
        "width": int(fields["Width"]),
        "height": int(fields["Height"]),
        "props": props,
    }


def send_delete_window(display, window_id):
    """What a window manager sends when the user closes a window: WM_PROTOCOLS / WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open the test display")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window_id
    event.client.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(connection, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


# Tries what the content-security policy must refuse and reports what happened: a remote host, and
# the IPC and asset origins of another shell, which are not this one's and must not be reachable.
POLICY_PROBE = """
const done = arguments[0];
const violations = [];
document.addEventListener('securitypolicyviolation',
  (event) => violations.push(event.effectiveDirective + ' ' + event.blockedURI));
const inline = document.createElement('script');
inline.textContent = 'window.__inlineScriptRan = true';
document.head.appendChild(inline);
for (const source of ['http://127.0.0.1:9/remote.png', 'http://asset.localhost/x.png', 'asset://localhost/x.png']) {
  const image = new Image();
  image.src = source;
  document.body.appendChild(image);
}
const expected = 6;
const fetched = (url) => fetch(url, { method: 'POST', body: '{}' }).then(() => 'allowed', (error) => 'refused');
Promise.all([fetched('http://127.0.0.1:9/'), fetched('http://ipc.localhost/bootstrap')]).then((fetches) => {
  // Violation reports are queued as tasks: wait for all of them, or give up after a few seconds.
  const started = Date.now();
  const finish = () => {
    const seen = [...new Set(violations)].sort();
    if (seen.length < expected && Date.now() - started < 5000) return setTimeout(finish, 50);
    done({ fetches, inlineScriptRan: window.__inlineScriptRan === true, violations: seen });
  };
  finish();
});
"""

# One call of `command` whose body, a JSON object, is exactly `size` bytes long; made in the page so
# that megabytes need not cross the driver.
SIZED_CALL = """
const [command, size, done] = arguments;
const head = '{"pad":"';
const tail = '"}';
const body = head + 'x'.repeat(size - head.length - tail.length) + tail;
fetch('ipc://localhost/' + command, { method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body })
  .then((response) => response.text().then((text) => done({ status: response.status, body: text })))
  .catch((error) => done({ error: String(error) }));
"""

# Puts a frame of an opaque origin into the page (sandboxed, so not the page's origin although it is
# the page's child) and gives it back for the driver to switch into.
FOREIGN_FRAME = """
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
document.body.appendChild(frame);
return frame;
"""


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.xvfb = Xvfb()
        self.home = Home()
        self.env = self.home.env(self.xvfb.display)
        self.env.update(WINDOW_TEST_RENDERING)

    def tearDown(self):
        self.xvfb.stop()
        self.home.remove()

    def ipc(self, driver, command, body):
        return driver.execute_async(IPC_CALL, command, body)

    def start_and_read_page(self, driver):
        """Waits for the page's login view, then reads update_runtime and bootstrap through the bridge."""
        driver.wait_for(
            "the login view", lambda: "使用你的 Sarnoke Key" in driver.execute("return document.body.innerText")
        )
        runtime = self.ipc(driver, "update_runtime", "{}")
        snapshot = self.ipc(driver, "bootstrap", "{}")
        self.assertEqual((runtime["status"], snapshot["status"]), (200, 200))
        return json.loads(runtime["body"]), json.loads(snapshot["body"])

    def test_window_page_bridge_policy_and_kept_identity(self):
        with Driver(EXECUTABLE, self.env) as driver:
            # The window: title, size, centred on the screen, and its minimum size.
            window = wait_for("the window", lambda: x_window(self.xvfb.display, TITLE))
            self.assertIn(f'WM_NAME(UTF8_STRING) = "{TITLE}"', window["props"])
            self.assertIn("program specified minimum size: 940 by 680", window["props"])
            self.assertEqual((window["width"], window["height"]), (1280, 820))
            self.assertEqual((window["x"], window["y"]), ((SCREEN[0] - 1280) // 2, (SCREEN[1] - 820) // 2))
            rect = driver.command("GET", "/window/rect")
            self.assertEqual((rect["width"], rect["height"]), (1280, 820))
            self.assertEqual(driver.command("GET", "/title"), TITLE)
            self.assertEqual(driver.command("GET", "/url"), "tolvaren://localhost/index.html")

            # The page mounted and its calls went through the real bridge.
            runtime, snapshot = self.start_and_read_page(driver)
            self.assertEqual(runtime, {"currentVersion": "0.1.4", "configured": UPDATE_CONFIGURED})
            self.assertEqual(list(snapshot), ["authenticated", "connectionPhase", "service", "clientInstanceId"])
            self.assertEqual(snapshot["authenticated"], False)
            self.assertEqual(snapshot["connectionPhase"], "OFFLINE")
            self.assertEqual(snapshot["service"], {"available": False, "status": "UNKNOWN"})
            self.assertRegex(snapshot["clientInstanceId"], INSTANCE_ID)
            first_id = snapshot["clientInstanceId"]

            # Pasted text is normalised by the core behind the same bridge.
            text = "https://item.taobao.com/item.htm?id=123456789012\n123456789012\nnot an id"
            direct = self.ipc(driver, "normalize_input", json.dumps({"input": text}))
            self.assertEqual(direct["status"], 200)
            self.assertEqual(
                json.loads(direct["body"]), {"itemIds": ["123456789012"], "rejected": ["not an id"], "duplicateCount": 1}
            )

            # A picture of the window, once the page has been painted.
            driver.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()))")
            png = driver.screenshot(os.path.join(ARTIFACTS, "window.png"))
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")

            # Events reach the page's listeners as data: quotes, line and paragraph separators and
            # markup in a notice arrive unchanged, are shown as text and run nothing. A start-up
            # message (no remembered Key can be read without a secret service) is closed first.
            time.sleep(1.5)
            driver.execute("document.querySelector('.toast-close')?.click()")
            message = '"</script><script>window.__injected=1</script><b>bold</b>\u2028\u2029\\'
            payload = {"kind": "notice", "message": message}
            payload_json = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
            driver.execute("window.__TOLVAREN_IPC__.event('other-event', arguments[0])", "{}")
            driver.execute("window.__TOLVAREN_IPC__.event('client-event', arguments[0])", payload_json)
            shown = driver.wait_for(
                "the notice on the page",
                lambda: driver.execute("return document.querySelector('.toast span')?.textContent ?? ''"),
            )
            self.assertEqual(shown, message)
            self.assertIsNone(driver.execute("return document.querySelector('.toast b')"))
            self.assertIsNone(driver.execute("return window.__injected ?? null"))

            # Answers and the shell's own errors, as the page receives them.
            cases = [
                ("bootstrap", "{}", 200, json.dumps(snapshot, separators=(",", ":"))),
                ("Bootstrap", "{}", 400, '"Command Bootstrap not found"'),
                ("bootstrap ", "{}", 400, '"Command bootstrap  not found"'),
                (
                    "normalize_input",
                    "{}",
                    400,
                    '"invalid args `input` for command `normalize_input`: '
                    'command normalize_input missing required key input"',
                ),
                (
                    "normalize_input",
                    '{"input":5}',
                    400,
                    '"invalid args `input` for command `normalize_input`: invalid type: integer `5`, expected a string"',
                ),
                ("update_runtime", "", 200, json.dumps(runtime, separators=(",", ":"))),
            ]
            for command, body, status, answer in cases:
                with self.subTest(command=command, body=body):
                    got = self.ipc(driver, command, body)
                    self.assertEqual((got.get("status"), got.get("body")), (status, answer))

            # The policy: no network of its own, no inline script, no remote image, and nothing at the
            # IPC or asset origins of another shell.
            policy = driver.execute_async(POLICY_PROBE)
            self.assertEqual(policy["fetches"], ["refused", "refused"])
            self.assertFalse(policy["inlineScriptRan"])
            self.assertEqual(
                policy["violations"],
                [
                    "connect-src http://127.0.0.1:9/",
                    "connect-src http://ipc.localhost/bootstrap",
                    "img-src asset://localhost/x.png",
                    "img-src http://127.0.0.1:9/remote.png",
                    "img-src http://asset.localhost/x.png",
                    "script-src-elem inline",
                ],
            )


        # The data folder and the database, holding the id the page was given.
        self.assertTrue(os.path.isdir(self.home.data_dir))
        self.assertEqual(self.stored_instance_id(), first_id)

        # A second start keeps the client instance id.
        with Driver(EXECUTABLE, self.env) as driver:
            _, snapshot = self.start_and_read_page(driver)
            self.assertEqual(snapshot["clientInstanceId"], first_id)
        self.assertEqual(self.stored_instance_id(), first_id)

    def test_only_the_page_is_answered_and_the_view_never_leaves_it(self):
        # A remembered Key and a working keyring: a sign-out that ran would remove the Key.
        secrets = SecretService()
        self.addCleanup(secrets.stop)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = secrets.address
        key = "E2E-KEPT-KEY-0001"
        remember_key(secrets, key)
        elsewhere = HitRecorder()
        self.addCleanup(elsewhere.stop)

        with Driver(EXECUTABLE, self.env) as driver:
            window = wait_for("the window", lambda: x_window(self.xvfb.display, TITLE))
            _, snapshot = self.start_and_read_page(driver)
            self.assertEqual(snapshot["connectionPhase"], "OFFLINE")

            # A document of another origin in the view: its calls get no answer and change nothing.
            frame = driver.execute(FOREIGN_FRAME)
            driver.command("POST", "/frame", {"id": frame})
            self.assertEqual(driver.execute("return self.origin"), "null")
            for command, body in [("logout", "{}"), ("bootstrap", "{}"), ("normalize_input", '{"input":"123456"}')]:
                with self.subTest(foreign=command):
                    got = self.ipc(driver, command, body)
                    self.assertNotIn("status", got)
                    self.assertIn("error", got)
            driver.command("POST", "/frame/parent", {})
            # A sign-out is a task: had it run, it would have ended well within this.
            time.sleep(2)
            after = json.loads(self.ipc(driver, "bootstrap", "{}")["body"])
            self.assertEqual(after["connectionPhase"], "OFFLINE")
            self.assertEqual(secrets.remembered_key(), key)
            self.assertNotIn("未登录", driver.text_of(".sidebar-foot"))

            # The page's own calls still work, up to the bound on a request body.
            for size, status in [(16 * 1024 * 1024, 200), (16 * 1024 * 1024 + 1, 413)]:
                with self.subTest(body_bytes=size):
                    got = driver.execute_async(SIZED_CALL, "bootstrap", size, timeout=60)
                    self.assertEqual(got.get("status"), status)
                    if status == 413:
                        self.assertEqual(got["body"], '"request body larger than 16777216 bytes"')

            # Whatever tries to take the view elsewhere, it stays on the page and nothing is fetched.
            dropped_file = os.path.join(self.home.path, "dropped.html")
            with open(dropped_file, "w") as f:
                f.write("<!doctype html><title>dropped</title><p>dropped</p>")
            # Drops reach the view: one onto the Key field is typed in there as text.
            field = driver.find("#api-key")
            rect = driver.command("GET", f"/element/{field}/rect")
            on_field = (window["x"] + rect["x"] + 30, window["y"] + rect["y"] + rect["height"] // 2)
            self.drop(driver, elsewhere.origin + "/typed", on_field)
            driver.wait_for("the dropped link in the Key field",
                            lambda: driver.execute("return document.querySelector('#api-key').value") != "", 10)
            self.assertEqual(driver.execute("return document.querySelector('#api-key').value"),
                             elsewhere.origin + "/typed")
            # The others go to the sidebar, where nothing takes them as text.
            drop_at = (window["x"] + 60, window["y"] + 300)
            attempts = [
                ("script", lambda: driver.execute("location.href = arguments[0]", elsewhere.origin + "/script")),
                ("link", lambda: driver.execute(
                    "const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a);"
                    "a.click()", elsewhere.origin + "/link")),
                ("form", lambda: driver.execute(
                    "const f = document.createElement('form'); f.action = arguments[0]; document.body.appendChild(f);"
                    "f.submit()", elsewhere.origin + "/form")),
                ("new window", lambda: driver.execute("window.open(arguments[0])", elsewhere.origin + "/window")),
                ("file", lambda: driver.execute("location.href = arguments[0]", "file://" + dropped_file)),
                ("dropped link", lambda: self.drop(driver, elsewhere.origin + "/dropped", drop_at)),
                ("dropped file", lambda: self.drop(driver, "file://" + dropped_file, drop_at)),
            ]
            for name, attempt in attempts:
                with self.subTest(navigation=name):
                    try:
                        attempt()
                        time.sleep(1)
                        self.assertEqual(driver.command("GET", "/url"), PAGE_URL)
                        self.assertIn("使用你的 Sarnoke Key", driver.execute("return document.body.innerText"))
                        self.assertEqual(len(driver.command("GET", "/window/handles")), 1)
                        self.assertEqual(elsewhere.hits, [])
                    finally:
                        # Each attempt starts from the page, also after one that got away.
                        elsewhere.hits.clear()
                        if driver.command("GET", "/url") != PAGE_URL:
                            driver.command("POST", "/url", {"url": PAGE_URL})

    def drop(self, driver, uri, at):
        """Drags `uri` out of another program's window and drops it on the client's window at `at`,
        checking that the drag passed over the page."""
        driver.execute("window.__dragOver = false;"
                       "document.addEventListener('dragover', () => { window.__dragOver = true }, true)")
        source = DragSource(self.env, uri, SCREEN[0] - 200, 20)
        try:
            source.drag_to(self.xvfb.display, *at)
        finally:
            source.stop()
        # (When the drop took the view elsewhere, the flag went with the page; the caller sees where it is.)
        if driver.command("GET", "/url") == PAGE_URL:
            self.assertTrue(driver.execute("return window.__dragOver === true"), "the drag never reached the page")

    def stored_instance_id(self):
        connection = sqlite3.connect(f"file:{self.home.database}?mode=ro", uri=True)
        try:
            rows = connection.execute("SELECT value FROM client_meta WHERE key='client_instance_id'").fetchall()
        finally:
            connection.close()
        self.assertEqual(len(rows), 1)
        return rows[0][0]

    def test_closing_the_window_ends_the_process_with_exit_code_zero(self):
        process = subprocess.Popen([EXECUTABLE], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            window = self.wait_for_window(process, process.stderr.read)
            wait_for("the database", lambda: os.path.exists(self.home.database))
            send_delete_window(self.xvfb.display, window["id"])
            out, err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0)
        self.assertEqual((out, err), (b"", b""))

    @unittest.skipUnless(CERT_DIR, "needs the stand-in service")
    def test_closing_by_the_window_manager_while_events_and_replies_are_in_flight(self):
        # Signed in by the remembered Key at every start, so no driver is needed: the window is closed
        # only as a desktop closes it.
        secrets = SecretService()
        self.addCleanup(secrets.stop)
        service = StandInService(CERT_DIR)
        self.addCleanup(service.stop)
        self.env.update(DBUS_SESSION_BUS_ADDRESS=secrets.address, SSL_CERT_FILE=trust_bundle(self.home.path, CERT_DIR))
        remember_key(secrets, "E2E-CLOSING-KEY-01")

        def frames(type_):
            return len(service.realtime_frames(type_))

        refused = {"status": 401, "code": "AUTH_INVALID_KEY", "message": "Key 无效"}
        moments = [
            # The channel has just come online: snapshots, the active-job refresh and the list follow.
            ("at HELLO", {}, lambda: frames("HELLO") > 0),
            # Job events stream in (each one a page event), with slow job refreshes waiting for answers.
            ("during a stream of job events",
             {"realtimeActions": [{"do": "job", "items": 400}], "realtimeEventDelayMs": 2, "detailDelayMs": 400},
             lambda: frames("JOB_EVENT_ACK") >= 20),
            # The service has refused the remembered Key: the refusal is on its way to the page.
            ("right after a refused sign-in", {"loginError": refused},
             lambda: len(service.requests("/api/auth/login")) > 0),
        ]
        load = CpuLoad()
        self.addCleanup(load.stop)
        for round_ in range(4):
            for name, settings, reached in moments:
                with self.subTest(moment=name, round=round_):
                    service.control("/control/reset", {})
                    if settings:
                        service.settings(**settings)
                    self.close_when(reached)

    def wait_for_window(self, process, read_stderr):
        """The client's window, waited for while the client runs (generously: under load it can take
        long to appear). A client that ends first has no window to wait for: the test fails at once
        with what it wrote."""
        def found():
            if process.poll() is not None:
                return True
            window = x_window(self.xvfb.display, TITLE)
            if not window:
                time.sleep(0.2)
            return window

        window = wait_for("the window", found, timeout=90)
        if process.poll() is not None:
            self.fail(f"the client ended with code {process.returncode} before its window appeared: "
                      f"{read_stderr().decode(errors='replace')!r}")
        return window

    def close_when(self, reached):
        """Starts the client, sends it the window manager's close request as soon as `reached()`, and
        checks how it ends: code 0, nothing on its output, every process of it gone within 3 s."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([EXECUTABLE], env=self.env, stdout=out, stderr=err, start_new_session=True)
            try:
                window = self.wait_for_window(process, lambda: (err.seek(0), err.read())[1])
                wait_for("the moment to close", reached, timeout=90)
                helpers = set(session_processes(process.pid)) - {process.pid}
                send_delete_window(self.xvfb.display, window["id"])
                closed = time.monotonic()
                try:
                    code = process.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    code = None
                left = wait_for_none(lambda: session_processes(process.pid), deadline=closed + 3)
                self.assertEqual(code, 0, "the client did not end with code 0 within 3 s of the close request")
                self.assertEqual(left, [], "processes of the client outlived its window by 3 s")
                self.assertTrue(helpers, "the web view's own processes were not seen")
            finally:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
            out.seek(0)
            err.seek(0)
            self.assertEqual((out.read().decode(errors="replace"), err.read().decode(errors="replace")), ("", ""))

    def test_start_up_failures_end_the_process_with_their_text(self):
        # A data folder that cannot be made: its place is taken by a file, which is left as it was.
        blocker = self.home.data_home
        with open(blocker, "wb") as f:
            f.write(b"keep me")
        setup = subprocess.run([EXECUTABLE], env=self.env, capture_output=True, timeout=30)
        with open(blocker, "rb") as f:
            self.assertEqual(f.read(), b"keep me")

        no_display = dict(self.env)
        del no_display["DISPLAY"]
        shell = subprocess.run([EXECUTABLE], env=no_display, capture_output=True, timeout=30)

        cases = [
            (setup, "Failed to setup app: error encountered during setup hook: 无法创建客户端数据目录\n"),
            (shell, "Tolvaren client runtime failed: cannot open the display\n"),
        ]
        for result, text in cases:
            with self.subTest(text=text):
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr.decode(), text)
                self.assertEqual(result.stdout, b"")


def remember_key(secrets, key):
    """Puts `key` into the keyring as the client's remembered Key."""
    subprocess.run(
        ["secret-tool", "store", "--label=Tolvaren Client", "xdg:schema", LOGIN_KEY_SCHEMA,
         "target", "Tolvaren Client/login-key", "user", "Tolvaren"],
        input=key.encode(), env=secrets.env, check=True,
    )
    assert secrets.remembered_key() == key


def wait_for_none(probe, deadline):
    """Polls `probe` until it gives an empty value or `deadline` (monotonic) passes; its last value."""
    while True:
        value = probe()
        if not value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


# Set by the test registration from the build's update-signing key.
UPDATE_CONFIGURED = os.environ.get("TOLVAREN_TEST_UPDATE_CONFIGURED") == "1"

if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
