"""A small W3C WebDriver client for WebKitWebDriver, over urllib on loopback."""

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

WEBKIT_WEBDRIVER = "/usr/bin/WebKitWebDriver"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def wait_for(description, probe, timeout=30.0, error=AssertionError):
    """Polls `probe` every 0.1 s until it gives a true value, which is returned; `error` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise error(f"timed out waiting for {description}")
        time.sleep(0.1)



def stop_process(process, grace=10):
    """Asks a process to end, and kills it when it has not ended within `grace` seconds."""
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()

class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Runs WebKitWebDriver and one session whose browser is `binary`, started with no arguments."""

    def __init__(self, binary, env, timeout=60.0):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [WEBKIT_WEBDRIVER, f"--port={self.port}", "--host=127.0.0.1"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.session = None
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        capabilities = {
            "capabilities": {
                "alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}
            }
        }
        try:
            answer = self._request("POST", "/session", capabilities, timeout=timeout)
        except Exception:
            self.close()
            raise
        self.session = answer["sessionId"]

    def _request(self, method, path, body=None, timeout=30.0):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            text = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {text}") from None
        return payload.get("value") if isinstance(payload, dict) else payload

    def command(self, method, path, body=None, timeout=30.0):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=20.0):
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout + 10)

    def find(self, css):
        element = self.command("POST", "/element", {"using": "css selector", "value": css})
        return element[ELEMENT_KEY]

    def click(self, element):
        """A click as the user makes it: WebKit's automation moves the pointer and presses it."""
        self.command("POST", f"/element/{element}/click", {})

    def send_keys(self, element, text):
        self.command("POST", f"/element/{element}/value", {"text": text})

    def text_of(self, css):
        return self.command("GET", f"/element/{self.find(css)}/text")

    def wait_for(self, description, probe, timeout=30.0):
        """Polls `probe` until it gives a true value, which is returned."""
        return wait_for(description, probe, timeout, WebDriverError)

    def screenshot(self, path):
        png = base64.b64decode(self.command("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def close(self):
        try:
            if self.session:
                self._request("DELETE", f"/session/{self.session}", timeout=15)
        except Exception:
            pass
        finally:
            self.session = None
            stop_process(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
