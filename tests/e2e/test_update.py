"""Updating through the real window against the stand-in service's signed releases: the silent check
after start-up offers a newer release, "稍后更新" keeps the offer, the dialog's installation moves its
bar through the phase texts, takes the delta path against the installer of the installed version,
starts the verified installer detached and ends the client with exit code 0; a tampered release is
refused with its text and nothing is started.

The updater keeps its verified installers, the base of the next delta, in
$XDG_CACHE_HOME/com.tolvaren.client/delta-updates/installer (the throw-away home's cache here); its
other base is delta-seed/installer.exe beside the executable, which these tests leave alone.

Usage: test_update.py EXECUTABLE ARTIFACTS_DIR CERT_DIR UPDATER_KEY_DIR [unittest arguments]
"""

import base64
import filecmp
import json
import os
import re
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service"))
import test_flows  # noqa: E402
from harness import IPC_CALL  # noqa: E402
from test_flows import Page  # noqa: E402
from stand_in_installer import write_installer  # noqa: E402
from webdriver import Driver, wait_for  # noqa: E402

EXECUTABLE = None
KEY_DIR = None
INSTALLED = "0.1.4"
OFFERED = "0.2.0"
NOTES = "新增：增量更新演示\n修复：若干问题"
FILES = "/downloads/tolvaren-client/files/"
GATE_BYTES = 70_000
INSTALL_FAILED = "增量更新和完整包回退均未完成，请稍后重试"

# The phase texts of the update dialog, in the order an installation moves through them.
PHASES = [
    ("checking", re.compile(r"^正在选择安全更新路径…$")),
    ("downloading", re.compile(r"^正在下载更新数据(…| (\d+)%)$")),
    ("reconstructing", re.compile(r"^正在应用增量并重建完整安装包…$")),
    ("verifying", re.compile(r"^正在校验完整安装包与发布签名…$")),
    ("installing", re.compile(r"^校验通过，正在启动覆盖安装…$")),
]

# Records every text and bar width the update dialog's progress shows, as the page draws them.
WATCH_UPDATE = """
window.__update = [];
const record = () => {
  const wrap = document.querySelector('.update-progress-wrap');
  const text = wrap ? wrap.querySelector(':scope > span').textContent : null;
  const bar = wrap ? wrap.querySelector('.progress-line span').style.width : null;
  const last = window.__update[window.__update.length - 1];
  if (!last || last.text !== text || last.bar !== bar) window.__update.push({ text, bar });
};
new MutationObserver(record).observe(document.body,
  { subtree: true, childList: true, characterData: true, attributes: true });
record();
"""

# The client as WebKitWebDriver starts it, through a wrapper that keeps the client's exit code, its
# process id and its error output in the home folder. The client dies with the wrapper, so that a
# driver that kills its browser leaves nothing behind.
WRAPPER = """#!/usr/bin/python3
import ctypes, os, signal, subprocess, sys
home = os.environ["HOME"]
libc = ctypes.CDLL(None)
with open(os.path.join(home, "client.stderr"), "wb") as err:
    child = subprocess.Popen([{client!r}] + sys.argv[1:], stderr=err,
                             preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))  # PR_SET_PDEATHSIG
    with open(os.path.join(home, "client.pid"), "w") as f:
        f.write(str(child.pid))
    code = child.wait()
with open(os.path.join(home, "client.exit.part"), "w") as f:
    f.write(str(code))
os.rename(os.path.join(home, "client.exit.part"), os.path.join(home, "client.exit"))
"""


def phases_of(records):
    """The phases the texts went through, each once in a row, and the download percentages seen."""
    phases, percents = [], []
    for record in records:
        text = record["text"]
        if text is None:
            continue
        for name, pattern in PHASES:
            match = pattern.match(text)
            if match:
                break
        else:
            raise AssertionError(f"the dialog shows an unknown progress text {text!r}")
        if not phases or phases[-1] != name:
            phases.append(name)
        if name == "downloading" and match.group(2) is not None:
            percents.append(int(match.group(2)))
            # The bar is filled to the percentage it names.
            if record["bar"] != f"{percents[-1]}%":
                raise AssertionError(f"the bar stands at {record['bar']!r} under {text!r}")
        elif record["bar"] not in ("", f"{percents[-1]}%" if percents else ""):
            # Without a percentage of its own the bar is indeterminate, or stays where the last
            # download left it.
            raise AssertionError(f"a bar of {record['bar']!r} under {text!r}")
    return phases, percents


class UpdateTest(unittest.TestCase):
    def setUp(self):
        key_file = os.path.join(KEY_DIR, "minisign.pub")
        built_in = os.environ.get("TOLVAREN_TEST_UPDATER_PUBKEY", "")
        development_key = None
        if os.path.exists(key_file):
            with open(key_file, "rb") as f:
                development_key = base64.b64encode(f.read()).decode()
        if development_key != built_in:
            self.skipTest("this build's update-signing key is not the development key")
        # The flows' surroundings: an X server, a throw-away home, a private Secret Service (the
        # start-up's remembered sign-in must pass for the silent check to come) and the service.
        test_flows.FlowTest.setUp(self)
        # The installed version's installer, kept by the updater from the update that installed it.
        releases = os.path.join(self.home.path, "releases")
        os.makedirs(releases)
        self.base = write_installer(os.path.join(releases, f"installer-{INSTALLED}"), INSTALLED)
        self.target = write_installer(os.path.join(releases, f"installer-{OFFERED}"), OFFERED)
        self.cache = os.path.join(self.env["XDG_CACHE_HOME"], "com.tolvaren.client", "delta-updates")
        os.makedirs(self.cache)
        shutil.copyfile(self.base, os.path.join(self.cache, "installer"))
        self.work_dir = os.path.join(releases, "made")
        self.wrapper = os.path.join(self.home.path, "tolvaren-client")
        with open(self.wrapper, "w") as f:
            f.write(WRAPPER.format(client=EXECUTABLE))
        os.chmod(self.wrapper, 0o755)

    def release(self, **extra):
        spec = {
            "workDir": self.work_dir, "secretKey": os.path.join(KEY_DIR, "minisign.key"), "version": OFFERED,
            "notes": NOTES, "installer": self.target, "bases": {INSTALLED: self.base},
        }
        spec.update(extra)
        self.service.settings(updates=spec)

    def home_file(self, name):
        return os.path.join(self.home.path, name)

    def start(self):
        driver = Driver(self.wrapper, self.env)
        self.addCleanup(driver.close)
        page = Page(driver)
        page.wait_started()
        return driver, page

    def manifest_requests(self):
        return len(self.service.requests("/downloads/tolvaren-client/latest.json"))

    def downloads(self):
        return [r["path"][len(FILES):] for r in self.service.requests() if r["path"].startswith(FILES)]

    def wait_offer(self, page):
        """The dialog the silent check opens, with its texts, and the header's offer."""
        dialog = page.wait_text(".update-dialog", f"Tolvaren Client {OFFERED}")
        self.assertEqual(page.text(".update-dialog .dialog-eyebrow"), "发现客户端新版本")
        self.assertEqual(page.text("#update-dialog-title"), f"Tolvaren Client {OFFERED}")
        self.assertEqual(page.text(".version-change"), f"{INSTALLED} → {OFFERED}")
        self.assertEqual(page.js("return document.querySelector('.release-notes').textContent"), NOTES)
        self.assertEqual(page.text(".update-dialog .primary"), "立即安全更新")
        self.assert_header_offers(page)
        return dialog

    def assert_header_offers(self, page):
        self.assertEqual(page.text(".update-trigger").strip(), f"更新到 {OFFERED}")
        self.assertEqual(page.count(".update-trigger .update-dot"), 1)

    def test_silent_check_offers_later_keeps_it_and_the_delta_installation_hands_over_to_the_installer(self):
        self.release()
        # The first file download stops part of the way until the test has looked at the dialog; the
        # updater reports a download's progress every 64 KiB.
        self.service.settings(updateFileGate={"afterBytes": GATE_BYTES, "open": False})
        driver, page = self.start()
        self.wait_offer(page)
        # Nothing was clicked: the dialog is the silent check's.
        checks = self.manifest_requests()
        self.assertGreaterEqual(checks, 1)
        self.assertTrue(page.shot("update-dialog.png"))

        # "稍后更新" closes the dialog; the header goes on offering the release and opens it again.
        page.click_text(".update-dialog .dialog-actions button", "稍后更新")
        driver.wait_for("the dialog to close", lambda: page.count(".update-dialog") == 0)
        self.assert_header_offers(page)
        page.click(".update-trigger")
        self.wait_offer(page)
        self.assertEqual(self.manifest_requests(), checks + 1)

        page.js(WATCH_UPDATE)
        page.click(".update-dialog .primary")
        # The download stands at the gate, part of the way through.
        def held_percent():
            found = re.search(r"正在下载更新数据 (\d+)%", page.text(".update-progress-wrap") or "")
            return found and 0 < int(found.group(1)) < 100 and int(found.group(1))

        percent = driver.wait_for("the download to stand part of the way", held_percent)
        self.assertEqual(page.text(".update-dialog .primary"), "正在更新…")
        self.assertEqual(
            page.js("return [...document.querySelectorAll('.update-dialog .dialog-actions button')].map((b) => b.disabled)"),
            [True, True],
        )
        # A click beside the card leaves a running installation's dialog open.
        page.js("document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('click', { bubbles: true }))")
        self.assertEqual(page.count(".update-dialog"), 1)
        self.assertTrue(page.shot("update-dialog-installing.png"))

        # From here on the client ends by itself: the page is read until it is gone.
        records = page.js("return window.__update")
        self.service.settings(updateFileGate={"afterBytes": GATE_BYTES, "open": True})

        def client_ended():
            try:
                records[:] = page.js("return window.__update") or records
            except Exception:
                pass
            return os.path.exists(self.home_file("client.exit"))

        wait_for("the client to end", client_ended, timeout=60)
        with open(self.home_file("client.exit")) as f:
            self.assertEqual(f.read(), "0")
        with open(self.home_file("client.stderr"), "rb") as f:
            self.assertEqual(f.read(), b"")
        with open(self.home_file("client.pid")) as f:
            client_pid = int(f.read())

        phases, percents = phases_of(records)
        order = [name for name, _ in PHASES]
        self.assertEqual(phases[:2], ["checking", "downloading"], records)
        self.assertEqual(phases, sorted(phases, key=order.index), records)  # never back to an earlier phase
        self.assertEqual(percents, sorted(percents), records)
        self.assertIn(percent, percents)
        # What follows the gate (the rest of the patch, rebuilding, verifying, the start) takes a few
        # milliseconds before the process ends, so the page is rarely seen there; the tampered
        # release's test follows those phases to their end.

        # The installer that was started is the release's, detached from the client that started it.
        installed = wait_for("the installer's record", lambda: self.read_installer_record(), timeout=40)
        self.assertEqual(installed["version"], OFFERED)
        self.assertEqual(installed["path"], os.path.join(self.cache, "installer"))
        self.assertEqual((installed["sid"], installed["pgid"]), (installed["pid"], installed["pid"]))
        self.assertEqual(installed["streamsNull"], [True, True, True])
        self.assertEqual(installed["argv"], [])
        # Started by the client, or handed on by it already when the script began; alive after it.
        self.assertIn(installed["parent"], (client_pid, installed["parentAtEnd"]))
        self.assertNotEqual(installed["parentAtEnd"], client_pid)

        # The delta path: only the patch against the installed version's installer was downloaded.
        patch = f"patch-from-{INSTALLED}.zst"
        self.assertEqual(self.downloads(), [patch])
        full_size = os.path.getsize(self.target)
        saved_bytes = full_size - os.path.getsize(os.path.join(self.work_dir, patch))
        self.assertGreater(saved_bytes, 0)
        print(f"\ndelta update: {full_size} byte installer, {full_size - saved_bytes} bytes downloaded, "
              f"savedBytes {saved_bytes}", file=sys.stderr)
        # The verified installer is the base of the next update.
        self.assertTrue(filecmp.cmp(os.path.join(self.cache, "installer"), self.target, shallow=False))

    def read_installer_record(self):
        try:
            with open(self.home_file("stand-in-installer.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def test_a_tampered_release_is_refused_with_its_text_and_nothing_is_started(self):
        # The release signature was made over other bytes than the installer's.
        self.release(faults={"badSignature": True})
        driver, page = self.start()
        self.wait_offer(page)
        page.js(WATCH_UPDATE)
        page.click(".update-dialog .primary")
        page.wait_toast(INSTALL_FAILED, timeout=60)
        self.assertEqual(page.js("return document.querySelector('.toast').className"), "toast error")
        driver.wait_for("the dialog to close", lambda: page.count(".update-dialog") == 0)
        self.assert_header_offers(page)

        phases, percents = phases_of(page.js("return window.__update"))
        self.assertEqual(phases, ["checking", "downloading", "reconstructing", "verifying"])
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertEqual(self.downloads(), [f"patch-from-{INSTALLED}.zst"])

        # Nothing was started: the client runs on, no installer ran, and the kept base is untouched.
        self.assertEqual(driver.execute_async(IPC_CALL, "update_runtime", "{}")["status"], 200)
        self.assertFalse(os.path.exists(self.home_file("client.exit")))
        time.sleep(1)
        self.assertIsNone(self.read_installer_record())
        self.assertTrue(filecmp.cmp(os.path.join(self.cache, "installer"), self.base, shallow=False))
        self.assertEqual(os.listdir(os.path.join(self.cache, "work")), [])


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    # The flows' page and surroundings read these from their own module.
    test_flows.ARTIFACTS = os.path.abspath(sys.argv[2])
    test_flows.CERT_DIR = os.path.abspath(sys.argv[3])
    KEY_DIR = os.path.abspath(sys.argv[4])
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
