"""The demo that scripts/run starts, through the real window: the stand-in service with the demo
account, a job submitted in the window followed to its end over the realtime channel, and its
package saved, verified, from the progress view and again from the history; then the demo's queued
job, which the history refresh brings, withdrawn from the submit view's queue banner.

Usage: test_demo.py EXECUTABLE ARTIFACTS_DIR CERT_DIR [unittest arguments]
"""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_flows  # noqa: E402
from harness import IPC_CALL, set_up_window_and_service, sha256_of  # noqa: E402
from test_flows import Page  # noqa: E402
from tolvaren_service import demo  # noqa: E402
from webdriver import Driver  # noqa: E402

EXECUTABLE = None
CERT_DIR = None
DEMO_KEY = "TOLVAREN-DEMO-KEY-2026"
SAVED = "加密包已校验并保存："


class DemoTest(unittest.TestCase):
    def setUp(self):
        set_up_window_and_service(self, CERT_DIR, demo=True)

    def saved_path(self, page):
        """Waits for the message of a saved package and gives the path it names."""
        seen = []

        def saved():
            seen[:] = [page.toast()]
            return seen[0] if seen[0] and seen[0].startswith(SAVED) else None

        try:
            shown = page.driver.wait_for("the saved package", saved)
        except Exception as error:
            raise AssertionError(f"{error}; the message is {seen[0]!r}") from None
        page.close_toast()
        return shown.removeprefix(SAVED)

    def assert_package(self, path, info):
        self.assertEqual(os.path.dirname(path), os.path.join(self.home.downloads, "Tolvaren"))
        self.assertEqual(os.path.getsize(path), info["sizeBytes"])
        self.assertEqual(sha256_of(path), info["sha256"])

    def test_submit_follow_and_download_a_job_of_the_demo_account_and_withdraw_its_queued_job(self):
        items = ["700000000001", "700000000002", "700000000003"]
        with Driver(EXECUTABLE, self.env) as driver:
            page = Page(driver)
            page.wait_started()
            page.sign_in_online(DEMO_KEY, self.service)
            # The sign-in reads the local store only: nothing of the demo's jobs before a refresh.
            self.assertEqual(page.js("return document.querySelector('.nav button:last-child').textContent"), "◷历史任务 0")

            page.paste("\n".join(f"https://item.taobao.com/item.htm?id={i}" for i in items))
            page.wait_text(".parse-summary", "3 个有效 ID")
            page.click("button.submit")
            driver.wait_for(
                "the job's end", lambda: page.texts(".result-row .status-tag") == ["解析成功"] * 3, timeout=60
            )
            self.assertEqual(page.text(".progress .percent"), "100%")
            self.assertEqual(page.texts(".result-row strong"), items)
            page.close_toast()

            def submitted():
                records = json.loads(driver.execute_async(IPC_CALL, "list_jobs", "{}")["body"])
                job = next(r for r in records if [i["itemId"] for i in r["items"]] == items)
                return job if job["status"] == "COMPLETED" else None

            job = driver.wait_for("the job's terminal event", submitted)
            driver.wait_for("the download button", lambda: page.count("button.download") == 1)
            # From the progress view.
            page.click("button.download")
            first = self.saved_path(page)
            # The service keeps the job that came over the realtime channel as one of the account's.
            detail = self.service.control(f"/control/jobs/{job['jobId']}")
            self.assertEqual(detail["job"]["status"], "COMPLETED")
            info = detail["packageInfo"]
            self.assertEqual(os.path.basename(first), info["fileName"])
            self.assert_package(first, info)

            # From the history, as the cloud lists it: the seeded jobs and the new one first.
            details = lambda: len(self.service.requests(f"/api/collection-jobs/{job['jobId']}", "GET"))  # noqa: E731
            before = details()
            page.click(".nav button:last-child")
            page.click_text(".history button.ghost", "从云端刷新")
            driver.wait_for("the job's detail, as the service's job list names it", lambda: details() > before)
            refreshing = "return document.querySelector('.history button.ghost').disabled"
            driver.wait_for("the refresh's end", lambda: not page.js(refreshing))
            driver.wait_for("five history rows", lambda: page.count(".history-row") == 5)
            self.assertEqual(page.texts(".history-row .job-id")[:2], [job["jobId"][:8], demo.QUEUED_JOB_ID[:8]])
            self.assertEqual(
                page.texts(".history-row .status-tag"), ["已完成", "排队中", "加密包生成失败", "已完成", "已完成"]
            )
            page.click(".history-row:first-child .download")
            second = self.saved_path(page)
            self.assertEqual(os.path.basename(second), info["fileName"].removesuffix(".tolv") + "-1.tolv")
            self.assert_package(second, info)

            # The queued job is the first in an active status: the submit view follows it until it is
            # withdrawn from its banner.
            page.click(".nav button:first-child")
            banner = page.wait_text(".queue-banner", "任务正在排队")
            self.assertIn("当前第 3 位，设备可用后自动开始", banner)
            self.assertIn("最晚等待至 ", banner)
            self.assertEqual(page.texts(".result-row .status-tag"), ["等待处理", "等待处理"])
            page.click(".queue-banner .danger-ghost")
            dialog = page.wait_text(".danger-dialog", "确认退出当前队列？")
            self.assertIn(f"任务 {demo.QUEUED_JOB_ID[:8]} 包含 2 个商品。", dialog)
            page.click_text(".danger-dialog button", "确认撤销排队")
            page.wait_toast("排队任务已撤销，本账号可以重新提交排队任务")
            self.assertEqual(page.count(".danger-dialog"), 0)
            withdrawn = self.service.control(f"/control/jobs/{demo.QUEUED_JOB_ID}")["job"]
            self.assertEqual(withdrawn["status"], "CANCELLED")
            self.assertEqual(len(self.service.requests(f"/api/collection-jobs/{demo.QUEUED_JOB_ID}/queue-cancel")), 1)
            # Nothing is queued any more: the submit view follows the newest job again.
            self.assertEqual(page.count(".queue-banner"), 0)
            self.assertEqual(page.texts(".result-row strong"), items)
            page.click(".nav button:last-child")
            self.assertEqual(page.texts(".history-row .status-tag")[1], "已撤销排队")


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    test_flows.ARTIFACTS = os.path.abspath(sys.argv[2])
    CERT_DIR = os.path.abspath(sys.argv[3])
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
