"""The user's road through the real window against the stand-in service on the built-in port: sign-in
kept across restarts, pasting, submitting and following a job, copying failed links, withdrawing a
queued job (also with a quick click of the X server's pointer), downloading a package, signing out, and
hostile input. Pictures of the views and dialogs are kept in the artefacts folder.

Usage: test_flows.py EXECUTABLE ARTIFACTS_DIR CERT_DIR [unittest arguments]
"""

import os
import signal
import statistics
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import IPC_CALL, SCREEN, Pointer, set_up_window_and_service, sha256_of  # noqa: E402
from tolvaren_service.demo import queued_job_spec  # noqa: E402
from webdriver import Driver  # noqa: E402

EXECUTABLE = None
ARTIFACTS = None
CERT_DIR = None
# Set by the test registration from the build's item-page host.
ITEM_PAGE = f"https://{os.environ.get('TOLVAREN_TEST_ITEM_PAGE_HOST', 'item.taobao.com')}/item.htm?id="

# Records every text the progress chip and the item list show, as the page draws them.
WATCH_PROGRESS = """
window.__progress = [];
const record = () => {
  const chip = document.querySelector('.progress .percent');
  const text = chip ? chip.textContent : null;
  const rows = document.querySelectorAll('.result-row').length;
  const last = window.__progress[window.__progress.length - 1];
  if (!last || last.text !== text || last.rows !== rows) window.__progress.push({ text, rows });
};
new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
record();
"""

# Puts `text` into the link field as a paste does (one input event) and measures, in milliseconds:
# the input event itself, the wait until normalize_input goes out (the debounce), its round trip, and
# the time from its answer to the summary showing the result (DOM patched) and to the next frame.
PASTE_AND_MEASURE = """
const [text, expected, done] = arguments;
const original = window.fetch;
let requested = null;
let answered = null;
window.fetch = async (url, options) => {
  if (!String(url).endsWith('/normalize_input')) return original(url, options);
  requested = performance.now();
  const response = await original(url, options);
  const body = await response.text();
  answered = performance.now();
  return new Response(body, { status: response.status, headers: response.headers });
};
const summary = () => document.querySelector('.parse-summary')?.textContent ?? '';
const observer = new MutationObserver(() => {
  if (answered === null || !summary().includes(expected)) return;
  const patched = performance.now();
  observer.disconnect();
  window.fetch = original;
  requestAnimationFrame(() => {
    done({ inputEvent: inputDone - inputStart, debounce: requested - inputDone, normalize: answered - requested,
           domPatched: patched - answered, painted: performance.now() - answered });
  });
});
observer.observe(document.body, { subtree: true, childList: true, characterData: true });
const field = document.querySelector('.link-input');
const inputStart = performance.now();
field.value = text;
field.dispatchEvent(new Event('input', { bubbles: true }));
const inputDone = performance.now();
"""

# One normalize_input call through the bridge, timed in the page.
TIMED_NORMALIZE = """
const [text, done] = arguments;
const started = performance.now();
fetch('ipc://localhost/normalize_input', {
  method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body: JSON.stringify({ input: text }) })
  .then((response) => response.text())
  .then((body) => { const ms = performance.now() - started; const value = JSON.parse(body);
    done({ ms, ids: value.itemIds.length, rejected: value.rejected.length, duplicates: value.duplicateCount }); });
"""

# How long the page's script thread takes to run a posted task and a frame: it is free again.
RESPONSIVENESS = """
const done = arguments[0];
const started = performance.now();
setTimeout(() => requestAnimationFrame(() => done(performance.now() - started)), 0);
"""


# Records the pointer events the page receives, in the capture phase of the document: every press,
# release and click with its count in a series (`detail`: 2 for the second click of a double click),
# and the last move.
RECORD_POINTER = """
window.__pointer = [];
window.__lastMove = null;
const describe = (target) => target instanceof Element
  ? target.tagName.toLowerCase() + (target.className ? '.' + String(target.className).split(' ').join('.') : '')
    + ' ' + (target.textContent ?? '').trim().slice(0, 12)
  : String(target);
const entry = (event) => ({ type: event.type, detail: event.detail, x: event.clientX, y: event.clientY, buttons: event.buttons,
  at: Math.round(performance.now()), target: describe(event.target) });
for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'pointercancel']) {
  document.addEventListener(type, (event) => window.__pointer.push(entry(event)), true);
}
document.addEventListener('mousemove', (event) => { window.__lastMove = entry(event); }, true);
"""

# Holds the answer of the next active-job refresh (the 5-second poll) until the page receives a press
# of the pointer button, so that the refreshed job is drawn between the press and its release.
HOLD_REFRESH_UNTIL_PRESS = """
window.__refreshHeld = false;
window.__refreshLanded = false;
const original = window.fetch;
window.fetch = async (url, options) => {
  const response = await original(url, options);
  if (!String(url).endsWith('/refresh_job')) return response;
  window.fetch = original;
  const body = await response.text();
  window.__refreshHeld = true;
  await new Promise((resolve) => document.addEventListener('mousedown', resolve, { once: true, capture: true }));
  window.__refreshLanded = true;
  return new Response(body, { status: response.status, headers: response.headers });
};
"""

# The centre of the element that `css` and its text pick, in the page's coordinates; null when there
# is none.
ELEMENT_CENTRE = """
const [css, wanted] = arguments;
const element = [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === wanted);
if (!element) return null;
const box = element.getBoundingClientRect();
return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
"""


class Page:
    """The page of one running client, as the user sees and drives it."""

    def __init__(self, driver):
        self.driver = driver

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def text(self, css="body"):
        return self.js("return document.querySelector(arguments[0])?.innerText ?? null", css)

    def texts(self, css):
        return self.js("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText)", css)

    def count(self, css):
        return self.js("return document.querySelectorAll(arguments[0]).length", css)

    def wait_text(self, css, wanted, timeout=30.0):
        """Waits until the element holds `wanted` (a text it contains) and returns its whole text."""
        seen = []

        def probe():
            seen[:] = [self.text(css)]
            return seen[0] if seen[0] is not None and wanted in seen[0] else None

        try:
            return self.driver.wait_for(f"{wanted!r} in {css}", probe, timeout)
        except Exception as error:
            raise AssertionError(f"{error}; it shows {seen[0]!r}; the message is {self.toast()!r}") from None

    def toast(self):
        return self.js("return document.querySelector('.toast span')?.textContent ?? null")

    def wait_toast(self, wanted, timeout=30.0):
        return self.driver.wait_for(f"the message {wanted!r}", lambda: self.toast() == wanted, timeout)

    def close_toast(self):
        if self.toast() is not None:
            self.click(".toast-close")
            self.driver.wait_for("the message to close", lambda: self.toast() is None)

    def click(self, css):
        self.driver.click(self.driver.find(css))

    def click_text(self, css, wanted):
        """Clicks the element matching `css` whose text is `wanted`."""
        elements = self.driver.command("POST", "/elements", {"using": "css selector", "value": css})
        for element in elements:
            (key, handle), = element.items()
            if self.driver.command("GET", f"/element/{handle}/text").strip() == wanted:
                return self.driver.click(handle)
        raise AssertionError(f"no {css} reads {wanted!r}")

    def paste(self, text):
        self.js(
            "const f = document.querySelector('.link-input'); f.value = arguments[0];"
            "f.dispatchEvent(new Event('input', { bubbles: true }))",
            text,
        )

    def wait_started(self):
        """The login or the signed-in view, once start-up has read the snapshot."""
        self.driver.wait_for("start-up", lambda: "等待初始化" not in (self.text(".sidebar-foot") or "等待初始化"))

    def sign_in(self, key, remember):
        self.driver.send_keys(self.driver.find("#api-key"), key)
        if self.js("return document.querySelector('.remember-option input').checked") != remember:
            self.click(".remember-option input")
        self.click(".login-card button.primary")

    def sign_in_online(self, key, service):
        """Signs in with `key`, not remembered, waits for the channel to be online and closes the
        sign-in's message."""
        self.sign_in(key, remember=False)
        self.wait_toast("登录成功，正在建立实时通道")
        self.wait_online(service)
        self.close_toast()

    def wait_online(self, service):
        try:
            self.wait_text(".sidebar-foot", "实时通道已就绪")
        except AssertionError as error:
            seen = [f"{r['method']} {r['path']}" for r in service.requests()]
            core = self.driver.execute_async(IPC_CALL, "bootstrap", "{}").get("body")
            raise AssertionError(f"{error}; the core's snapshot is {core}; the service saw {seen}") from None
        self.wait_text(".service-limit", "单次最多 500 条")

    def shot(self, name):
        self.driver.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()))")
        png = self.driver.screenshot(os.path.join(ARTIFACTS, name))
        return png[:8] == b"\x89PNG\r\n\x1a\n"


class FlowTest(unittest.TestCase):
    def setUp(self):
        set_up_window_and_service(self, CERT_DIR)

    def start(self):
        """Starts the client; the caller closes the driver, which ends the client."""
        driver = Driver(EXECUTABLE, self.env)
        page = Page(driver)
        try:
            page.wait_started()
        except Exception:
            driver.close()
            raise
        return driver, page

    def logins(self):
        return self.service.requests("/api/auth/login")

    def test_remembered_sign_in_survives_a_restart_and_sign_out_forgets_it(self):
        key = "E2E-REMEMBERED-KEY-1"
        with self.start()[0] as driver:
            page = Page(driver)
            self.assertEqual(page.wait_text("h1", "客户端登录"), "客户端登录")
            self.assertIsNone(page.toast())
            self.assertTrue(page.js("return document.querySelector('.remember-option input').checked"))
            self.assertTrue(page.shot("login-view.png"))

            page.sign_in(key, remember=True)
            page.wait_toast("登录成功，Key 已安全保存，正在建立实时通道")
            self.assertEqual(page.text("h1"), "任务中心")
            self.assertEqual(page.js("return document.querySelector('#api-key')"), None)
            self.assertTrue(page.text(".key-chip").startswith("KEY "))
            self.assertNotIn(key, page.text("body"))
            page.wait_online(self.service)
            self.assertEqual(self.secrets.remembered_key(), key)
        self.assertEqual(len(self.logins()), 1)

        # The next start signs in by itself with the kept Key.
        with self.start()[0] as driver:
            page = Page(driver)
            page.wait_toast("已使用 Windows 中保存的 Key 自动登录")
            self.assertEqual(page.text("h1"), "任务中心")
            page.wait_online(self.service)
            self.assertEqual(len(self.logins()), 2)
            self.assertEqual(self.service.control("/control/sessions")[-1]["ownerKey"], key)

            page.click_text(".header-actions button", "退出")
            page.wait_text("h1", "客户端登录")
            self.assertEqual(page.count(".nav"), 0)
            self.assertIn("未登录", page.text(".sidebar-foot"))
            self.assertFalse(page.js("return document.querySelector('.remember-option input').checked"))
            self.assertEqual(len(self.service.requests("/api/auth/logout")), 1)
        self.assertIsNone(self.secrets.remembered_key())

        # Signed out, the next start stays at the login view and asks the service nothing.
        with self.start()[0] as driver:
            page = Page(driver)
            self.assertEqual(page.text("h1"), "客户端登录")
            self.assertIsNone(page.toast())
        self.assertEqual(len(self.logins()), 2)

    def test_paste_submit_follow_progress_and_copy_failed_links(self):
        first, second = "123456789012", "223456789012"
        pasted = "\n".join(
            [
                f"https://item.taobao.com/item.htm?id={first}",
                f"【淘宝】好物推荐 https://detail.tmall.com/item.htm?spm=a1z10&id={second} 点击链接直接打开",
                f"https://item.taobao.com/item.htm?id={first}&ns=1",
                "这一行没有商品链接",
            ]
        )
        # Every item fails, so that the copied links are more than one; events come paced.
        self.service.settings(realtimeFailedItems=2, realtimeEventDelayMs=200)
        with self.start()[0] as driver:
            page = Page(driver)
            page.sign_in("E2E-SUBMIT-KEY", remember=False)
            page.wait_toast("登录成功，正在建立实时通道")
            page.wait_online(self.service)
            self.assertIsNone(self.secrets.remembered_key())

            page.paste(pasted)
            summary = page.wait_text(".parse-summary", "2 个有效 ID")
            self.assertIn("1 个重复已去除", summary)
            self.assertIn("1 条未识别", summary)
            self.assertNotIn("超出", summary)
            self.assertEqual(page.texts(".id-preview span"), [first, second])
            self.assertEqual(page.text(".count"), "2 / 500 IDs")
            self.assertEqual(page.text("button.submit"), "提交解析任务")

            page.js(WATCH_PROGRESS)
            page.click("button.submit")
            self.assertIn(
                page.driver.wait_for("the submission's message", page.toast),
                ("任务已进入队列，设备可用后会按顺序自动开始", "任务已提交，进度会通过实时通道更新"),
            )
            driver.wait_for(
                "the job's end", lambda: page.texts(".result-row .status-tag") == ["解析失败", "解析失败"], timeout=40
            )
            self.assertEqual(page.text(".progress .percent"), "100%")
            seen = page.js("return window.__progress")
            percents = [int(s["text"].rstrip("%")) for s in seen if s["text"] is not None]
            self.assertEqual(percents, sorted(percents), seen)
            self.assertEqual(percents[-1], 100)
            self.assertTrue(any(0 < p < 100 for p in percents), seen)
            self.assertEqual([s["rows"] for s in seen if s["text"] is not None][-1], 2)
            self.assertEqual(page.texts(".result-row strong"), [first, second])
            self.assertEqual(page.text(".metrics > div strong"), "2/2")
            # The field was emptied by the submission, not by the user.
            self.assertEqual(page.js("return document.querySelector('.link-input').value"), "")
            self.assertIn("0 个有效 ID", page.text(".parse-summary"))

            submits = self.service.realtime_frames("JOB_SUBMIT")
            self.assertEqual([(s["itemIds"], s["parserEdition"]) for s in submits], [([first, second], "STANDARD")])

            page.close_toast()
            self.assertTrue(page.shot("submit-view-finished-job.png"))
            page.click(".metric-copy")
            page.wait_toast("已复制 2 条失败链接，每条链接单独一行")
            clipboard = subprocess.run(
                ["xclip", "-display", self.xvfb.display, "-selection", "clipboard", "-o"],
                capture_output=True, timeout=10,
            )
            self.assertEqual(clipboard.returncode, 0, clipboard.stderr)
            self.assertEqual(clipboard.stdout.decode(), f"{ITEM_PAGE}{first}\r\n{ITEM_PAGE}{second}")

    def test_withdraw_a_queued_job_and_download_a_package(self):
        key = "E2E-HISTORY-KEY"
        # Fixed job IDs keep the pictures of the history and the withdrawal dialog the same from run
        # to run (an ID of other characters wraps the dialog's text elsewhere).
        finished = self.service.add_job(
            jobId="6f2c9a1e-3b4d-4c5e-8f60-718293a4b5c6",
            ownerKey=key, status="COMPLETED", createdAt="2026-12-01T08:00:00+00:00",
            itemIds=["300000000001", "300000000002", "300000000003"], itemStatus="SUCCEEDED_DEVICE",
            packageSize=300_000, fileName="结果包-1.tolv", returnPackage=False,
        )
        queued = self.service.add_job(
            jobId="0d9e8f7a-6b5c-4d3e-9f21-a0b1c2d3e4f5",
            ownerKey=key, status="QUEUED", queueState="WAITING", queuePosition=3,
            queueDeadlineAt="2026-12-20T10:00:00+00:00", createdAt="2026-12-10T08:00:00+00:00",
            itemIds=["400000000001", "400000000002"], itemStatus="PENDING",
            completedCount=0, successCount=0,
        )
        with self.start()[0] as driver:
            page = Page(driver)
            page.sign_in_online(key, self.service)

            page.click(".nav button:last-child")
            page.click_text(".history button.ghost", "从云端刷新")
            driver.wait_for("two history rows", lambda: page.count(".history-row") == 2)
            self.assertEqual(page.texts(".history-row .status-tag"), ["排队中", "已完成"])
            self.assertEqual(page.texts(".history-row .job-id"), [queued["jobId"][:8], finished["jobId"][:8]])

            page.click(".nav button:first-child")
            banner = page.wait_text(".queue-banner", "任务正在排队")
            self.assertIn("当前第 3 位，设备可用后自动开始", banner)
            self.assertIn("最晚等待至 ", banner)
            self.assertEqual(page.texts(".result-row small"), ["商品 400000000001", "商品 400000000002"])
            self.assertEqual(page.texts(".result-row .status-tag"), ["等待处理", "等待处理"])
            self.assertTrue(page.shot("submit-view-queued-job.png"))

            page.click(".queue-banner .danger-ghost")
            dialog = page.wait_text(".danger-dialog", "确认退出当前队列？")
            self.assertIn(f"任务 {queued['jobId'][:8]} 包含 2 个商品。", dialog)
            self.assertTrue(page.shot("withdrawal-dialog.png"))
            page.click(".danger-dialog .danger-button")
            page.wait_toast("排队任务已撤销，本账号可以重新提交排队任务")
            self.assertEqual(page.count(".danger-dialog"), 0)
            cancels = self.service.requests(f"/api/collection-jobs/{queued['jobId']}/queue-cancel")
            self.assertEqual(len(cancels), 1)
            page.close_toast()

            page.click(".nav button:last-child")
            driver.wait_for("the withdrawn job", lambda: page.texts(".history-row .status-tag") == ["已撤销排队", "已完成"])
            self.assertTrue(page.shot("history-view.png"))

            # The finished job's package, from its history row.
            page.click(".history-row:last-child .download")
            shown = driver.wait_for(
                "the saved package", lambda: (lambda t: t if t and t.startswith("加密包已校验并保存：") else None)(page.toast())
            )

            # A narrow window: the history rows have five columns and no download button.
            driver.command("POST", "/window/rect", {"width": 1040, "height": 820})
            driver.wait_for("the narrow window", lambda: page.js("return window.innerWidth") <= 1100)
            shown_display = "return [...document.querySelectorAll(arguments[0])].map((e) => getComputedStyle(e).display)"
            self.assertEqual(page.js(shown_display, ".history-row .download"), ["none"])
            columns = "return getComputedStyle(document.querySelector('.history-row')).gridTemplateColumns.split(' ')"
            self.assertEqual(len(page.js(columns)), 5)
            self.assertTrue(page.shot("history-view-narrow.png"))
        path = shown.removeprefix("加密包已校验并保存：")
        folder = os.path.join(self.home.downloads, "Tolvaren")
        self.assertEqual(path, os.path.join(folder, "结果包-1.tolv"))
        self.assertEqual(os.listdir(folder), ["结果包-1.tolv"])
        reported = finished["detail"]["packageInfo"]
        self.assertEqual(os.path.getsize(path), reported["sizeBytes"])
        self.assertEqual(sha256_of(path), reported["sha256"])

    def test_a_quick_click_on_withdraw_opens_the_dialog(self):
        """A press and release 30 ms apart, through the X server at the button's place on the screen,
        on each of the two "撤销排队" buttons (the queue banner's and the history row's); then, on the
        banner's, right after the switch from the history view: pressed and released at once, or
        twice as a double click does, several times over. The job is the demo's queued job."""
        key = "E2E-QUICK-CLICK-KEY"
        spec = queued_job_spec(owner_key=key)
        queued = self.service.add_job(**spec)
        size = f"任务 {queued['jobId'][:8]} 包含 {len(spec['itemIds'])} 个商品。"
        with self.start()[0] as driver, Pointer(self.xvfb.display) as pointer:
            page = Page(driver)
            page.sign_in_online(key, self.service)
            page.click(".nav button:last-child")
            page.click_text(".history button.ghost", "从云端刷新")
            driver.wait_for("the history row", lambda: page.count(".history-row") == 1)
            # The buttons wait while the refresh runs.
            enabled = "return !document.querySelector('.history-row .danger-ghost').disabled"
            driver.wait_for("the refresh to end", lambda: page.js(enabled))
            page.js(RECORD_POINTER)
            origin = self.page_origin(driver, page, pointer)

            # Each button is clicked once the page has seen the pointer over it, and at once as the pointer
            # arrives from elsewhere on the page; the banner's also while the poll's answer, with the job
            # moved up in the queue, is drawn between the press and the release.
            both = [(True, False), (False, False)]
            places = [("a history row", ".history-row .danger-ghost", None, both),
                      ("the queue banner", ".queue-banner .danger-ghost", ".nav button:first-child",
                       both + [(True, True)])]
            for name, css, view, cases in places:
                if view:
                    page.click(view)
                    page.wait_text(".queue-banner", "任务正在排队")
                for hover_first, poll_lands in cases:
                    with self.subTest(button=name, hover_first=hover_first, poll_lands=poll_lands):
                        if poll_lands:
                            self.service.add_job(**dict(spec, queuePosition=2))
                            page.js(HOLD_REFRESH_UNTIL_PRESS)
                            driver.wait_for("the poll's answer", lambda: page.js("return window.__refreshHeld"))
                        self.quick_click(driver, page, pointer, origin, css, "撤销排队", hover_first)
                        if poll_lands:
                            self.assertTrue(page.js("return window.__refreshLanded"))
                            page.wait_text(".queue-banner", "当前第 2 位", timeout=10)
                        try:
                            dialog = page.wait_text(".danger-dialog", "确认退出当前队列？", timeout=10)
                        except AssertionError as error:
                            received = page.js("return window.__pointer")
                            raise AssertionError(f"{error}; the page received {received}") from None
                        self.assertIn(size, dialog)
                        received = [(e["type"], e["target"].split(" ")[0]) for e in page.js("return window.__pointer")]
                        button = "button.danger-ghost" + (".compact" if view is None else "")
                        self.assertEqual(
                            received,
                            [(t, button) for t in ("pointerdown", "mousedown", "pointerup", "mouseup", "click")],
                        )
                        page.click_text(".danger-dialog button", "返回队列")
                        driver.wait_for("the dialog to close", lambda: page.count(".danger-dialog") == 0)

            # Right after the switch: the pointer clicks "新建任务" in the history view and at once, with
            # no wait for the submit view to be drawn, clicks "撤销排队" where the banner shows it, once
            # or twice (the second click of a double click lands on the dialog's backdrop). Each order
            # three times, with the button held 0 and 30 ms.
            left, top, ratio = origin
            at = lambda centre: (left + centre["x"] * ratio, top + centre["y"] * ratio)  # noqa: E731
            banner = at(page.js(ELEMENT_CENTRE, ".queue-banner .danger-ghost", "撤销排队"))
            page.click(".nav button:last-child")
            nav = at(page.js(ELEMENT_CENTRE, ".nav button", "+新建任务"))
            for attempt, (clicks, hold) in enumerate([(1, 0), (1, 0.03), (2, 0), (2, 0.03)] * 3):
                with self.subTest(after="the switch to the submit view", clicks=clicks, hold=hold, attempt=attempt):
                    page.click(".nav button:last-child")
                    driver.wait_for("the history view", lambda: page.count(".history-row") == 1)
                    page.js("window.__pointer = []")
                    pointer.move(*nav)
                    pointer.click(hold)
                    pointer.move(*banner)
                    for _ in range(clicks):
                        pointer.click(hold)
                    # The page has handled every click (and drawn what each changed) once it has them all.
                    seen = lambda: [e for e in page.js("return window.__pointer") if e["type"] == "click"]  # noqa: E731
                    try:
                        driver.wait_for("the page to receive the clicks", lambda: len(seen()) == 1 + clicks, timeout=10)
                    except Exception as error:
                        raise AssertionError(f"{error}; the page received {page.js('return window.__pointer')}") from None
                    targets = [(e["target"].split(" ")[0], e["detail"]) for e in seen()]
                    expected = [("button", 1), ("button.danger-ghost", 1), ("div.modal-backdrop", 2)][: 1 + clicks]
                    self.assertEqual(targets, expected)
                    self.assertEqual(page.count(".danger-dialog"), 1, "the dialog is not open")
                    self.assertIn(size, page.text(".danger-dialog"))
                    page.click_text(".danger-dialog button", "返回队列")
                    driver.wait_for("the dialog to close", lambda: page.count(".danger-dialog") == 0)
            self.assertEqual(self.service.requests(f"/api/collection-jobs/{queued['jobId']}/queue-cancel"), [])

    def page_origin(self, driver, page, pointer):
        """Where the page's (0, 0) is on the screen, and its pixel ratio: the pointer is moved to two
        points of the screen inside the window, and the page says where it saw each."""
        ratio = page.js("return window.devicePixelRatio")
        origins = []
        for point in ((SCREEN[0] // 2 - 40, SCREEN[1] // 2 - 30), (SCREEN[0] // 2 + 10, SCREEN[1] // 2 + 20)):
            page.js("window.__lastMove = null")
            pointer.move(*point)
            seen = driver.wait_for(f"the page to see the pointer at {point}",
                                   lambda: page.js("return window.__lastMove"), timeout=10)
            origins.append((point[0] - seen["x"] * ratio, point[1] - seen["y"] * ratio))
        self.assertEqual(origins[0], origins[1], "the page moved on the screen")
        return origins[0] + (ratio,)

    def quick_click(self, driver, page, pointer, origin, css, wanted, hover_first):
        """Moves the pointer onto the element and presses and releases the button 30 ms apart: after
        the page has seen the pointer there, or at once after a move from the sidebar's brand."""
        centre = page.js(ELEMENT_CENTRE, css, wanted)
        self.assertIsNotNone(centre, f"no {css} reads {wanted!r}")
        left, top, ratio = origin
        page.js("window.__lastMove = null; window.__pointer = []")
        if not hover_first:
            pointer.move(left + 30 * ratio, top + 30 * ratio)
        pointer.move(left + centre["x"] * ratio, top + centre["y"] * ratio)
        if hover_first:
            driver.wait_for(
                f"the pointer over {css}",
                lambda: wanted in ((page.js("return window.__lastMove") or {}).get("target") or ""),
                timeout=10,
            )
        pointer.click(hold=0.03)

    def test_hostile_input_html_message_and_a_ten_thousand_line_paste(self):
        markup = '<img src="x" onerror="window.__owned = 1"><b>服务维护</b> & <script>window.__owned = 2</script>'
        self.service.settings(loginError={"status": 400, "code": "E2E_UNLISTED_CODE", "message": markup})
        with self.start()[0] as driver:
            page = Page(driver)
            page.sign_in("E2E-HOSTILE-KEY", remember=False)
            page.wait_toast(markup)
            self.assertEqual(page.js("return document.querySelector('.toast').className"), "toast error")
            self.assertEqual(page.js("return document.querySelectorAll('.toast *').length"), 2)  # the span and ×
            self.assertIsNone(page.js("return window.__owned ?? null"))
            self.assertEqual(page.text("h1"), "客户端登录")

            self.service.control("/control/reset", {})
            page.close_toast()
            page.sign_in_online("E2E-HOSTILE-KEY", self.service)

            # 10,000 lines: 9,000 distinct links, 500 repeats and 500 lines without an ID.
            lines = []
            for i in range(10_000):
                if i % 20 == 19:
                    lines.append(f"第 {i} 行：<b>没有</b>商品")
                elif i % 20 == 18:
                    lines.append(f"{ITEM_PAGE}{100_000_000 + i - 18}")
                else:
                    lines.append(f"{ITEM_PAGE}{100_000_000 + i}")
            text = "\n".join(lines)

            direct = [driver.execute_async(TIMED_NORMALIZE, text) for _ in range(3)]
            for answer in direct:
                self.assertEqual((answer["ids"], answer["rejected"], answer["duplicates"]), (9000, 500, 500))

            figures = driver.execute_async(PASTE_AND_MEASURE, text, "9000 个有效 ID", timeout=60)
            summary = page.text(".parse-summary")
            for part in ("9000 个有效 ID", "500 个重复已去除", "500 条未识别", "超出 8500 条，提交时需确认"):
                self.assertIn(part, summary)
            self.assertEqual(page.text(".count"), "9000 / 500 IDs")
            self.assertIn("exceeded", page.js("return document.querySelector('.count').className"))
            preview = page.texts(".id-preview span")
            self.assertEqual(preview, [str(100_000_000 + i) for i in range(12)] + ["+8988"])
            free_again = driver.execute_async(RESPONSIVENESS)

            print(
                "\n10,000-line paste ({:.0f} KB): normalize_input through the bridge {:.1f} ms (median of 3); "
                "in the page: input event {:.1f} ms, debounce {:.1f} ms, normalize_input {:.1f} ms, "
                "answer to DOM patched {:.1f} ms, to next frame {:.1f} ms; "
                "a posted task and a frame afterwards {:.1f} ms".format(
                    len(text.encode()) / 1024,
                    statistics.median(a["ms"] for a in direct),
                    figures["inputEvent"],
                    figures["debounce"],
                    figures["normalize"],
                    figures["domPatched"],
                    figures["painted"],
                    free_again,
                ),
                file=sys.stderr,
            )

            # More IDs than the limit: the dialog asks first; cancelling keeps everything.
            page.click("button.submit")
            dialog = page.wait_text(".confirm-dialog", "确认剔除超出部分并提交？")
            self.assertIn(
                "当前共有 9000 个有效商品 ID，单次最多提交 500 个。 确认后将保留前 500 个，并自动剔除后 8500 个。", dialog
            )
            self.assertEqual(page.texts(".limit-summary strong"), ["9000", "500", "8500"])
            self.assertTrue(page.shot("over-limit-dialog.png"))
            page.click_text(".dialog-actions button", "取消，返回修改")
            driver.wait_for("the dialog to close", lambda: page.count(".confirm-dialog") == 0)
            self.assertEqual(page.js("return document.querySelector('.link-input').value"), text)
            self.assertIn("9000 个有效 ID", page.text(".parse-summary"))
            self.assertEqual(self.service.realtime_frames("JOB_SUBMIT"), [])


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    CERT_DIR = os.path.abspath(sys.argv[3])
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
