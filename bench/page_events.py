#!/usr/bin/env python3
"""Does the page keep up with a job's events? The real client in a real window under its own Xvfb,
signed in against the stand-in service, follows jobs that the service runs through the realtime
channel as fast as it can send them (no pause between events).

Method. A script injected through WebDriver (nothing of it is in the shipped page) wraps the page's
JSON.parse: for each "job" client-event it takes performance.now() before the payload is parsed and
again two microtasks later, which is after Vue's render and DOM patch that the event caused (Vue
flushes one microtask after the first change; the first of our two microtasks was queued before
it). That span is the page's own time per event: parse, upsertJob, render, patch. At the second
mark it also reads the progress panel's "done/total" figure, so the last event's mark proves that
the render had happened.

The window hands the page one call at a time, and while a job event waits for the page, the next
event of the same job takes its place (each carries the whole job as stored; the page keeps the
latest). So the page receives fewer events than the service sent when it is slower than the
service, each of them at most once, and the last one always carries the job as finally stored.
The page's time per event below is per event it received and handled; the total of those spans over
the events sent is printed beside it as the page's cost per event sent. Per job the benchmark
reports:
  - the events the service sent and their rate (events / (last acknowledgement - first send) on the
    service's clock, from its control route);
  - the page's time per event (and of it: JSON.parse; Vue's flush, the second microtask's share): mean (WebKit's performance.now() ticks in whole milliseconds, so the
    mean over hundreds of events is the figure; the median is coarse) and 95th percentile, and the
    page's busy share (sum of the spans / the time from the first event's start to the last one's
    end in the page);
  - the page's span next to the service's (first send to last acknowledgement): a page that takes
    much longer than the service to get through the events is behind;
  - frames: a requestAnimationFrame loop counts the frames drawn between the first event's start and
    the last one's end in the page, and the longest gap between two of them or an end of that span
    (layout and paint, which the per-event span does not hold; a span shorter than a frame may hold
    none). The window runs with WebKit's renderer that does not use DMA-BUF
    (FRAMES_UNDER_XVFB): under Xvfb, with no GPU render node, the default DMA-BUF renderer never
    runs a requestAnimationFrame callback (none in a second of an idle page, where the other renderer
    runs 60) and the X screen goes on showing GTK's empty background seconds after the page had
    painted, so frames counted there would be none. A job after whose first event no frame was
    counted until its final figure was seen stops the benchmark: the counter would measure nothing;
  - whether the page fell behind. It kept up when it received at least one and at most as many
    events as were sent (none twice), the last one it received rendered the job's final figure, and
    WebDriver finds that figure in the window within BEHIND_AFTER_S of the service's last
    acknowledgement (that wait includes WebDriver round trips); otherwise it fell behind. So "kept up"
    proves that the page's state and its DOM ended where the store ended, at most BEHIND_AFTER_S
    after the service had its last acknowledgement, with no event handled twice. It does not prove
    that every event was drawn (superseded events never are), nor that frames came steadily: the
    frame count and the longest gap show that.
Anchor, same run, same client, same window: jobs of 10 items, as many in a row as it takes to
have at least as many events as ANCHOR_EVENTS (a single job of 13 events is too small a sample).
The rounds alternate anchor and 500-item job so that both meet the same machine load. The ratio printed last is the mean page
time per event received at 500 items over that at 10 items (median over the rounds) (1.0: the cost of
handling one event does not grow with the job).

Usage: page_events.py BUILD_DIR [--items N] [--anchor-items N] [--rounds R]
Needs port 47443 free (run it inside `unshare -n` when other suites run).
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from harness import Desktop  # noqa: E402
from test_flows import Page  # noqa: E402
from webdriver import Driver  # noqa: E402

KEY = "BENCH-PAGE-EVENTS-KEY"
BEHIND_AFTER_S = 1.0
ANCHOR_EVENTS = 100
# See "frames" above: the renderer that runs the page's frames under Xvfb.
FRAMES_UNDER_XVFB = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

WATCH_JOB_EVENTS = """
if (!window.__jobEvents) {
  window.__jobEvents = [];
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== 'string' || !text.startsWith('{"kind":"job"')) return parse.call(JSON, text, reviver);
    const started = performance.now();
    const value = parse.call(JSON, text, reviver);
    const parsed = performance.now();
    let handled = null;
    queueMicrotask(() => {
      handled = performance.now();
      queueMicrotask(() => {
        const shown = document.querySelector('.metrics > div strong')?.textContent ?? null;
        const ended = performance.now();
        window.__jobEvents.push({ jobId: value.job?.jobId, started, spent: ended - started, parse: parsed - started,
                                  render: ended - handled, shown });
      });
    });
    return value;
  };
  window.__frames = [];
  const frame = (at) => {
    window.__frames.push(at);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}
"""

TAKE_JOB_EVENTS = """
const [jobId] = arguments;
const mine = window.__jobEvents.filter((e) => e.jobId === jobId);
window.__jobEvents = window.__jobEvents.filter((e) => e.jobId !== jobId);
const from = mine.length ? mine[0].started : 0;
const to = mine.length ? mine[mine.length - 1].started + mine[mine.length - 1].spent : 0;
const since = window.__frames.filter((at) => at >= from);
const frames = since.filter((at) => at <= to);
window.__frames = [];
const marks = [from, ...frames, to];
const gaps = marks.slice(1).map((at, i) => at - marks[i]);
return { events: mine, frames: frames.length, framesSince: since.length, longestFrameGap: Math.max(...gaps) };
"""


def run_job(service, page, items):
    job_id = service.control("/control/realtime/jobs", {"ownerKey": KEY, "items": items})["jobId"]
    # Accepted, one progress per item, package ready, terminal.
    expected = items + 3
    deadline = time.monotonic() + 120
    while True:
        state = service.control(f"/control/realtime/jobs/{job_id}?acked={expected}&timeoutMs=5000")
        if state["acked"] >= expected:
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"job of {items} items: only {state['acked']} of {expected} events acknowledged")
    acked_at = time.monotonic()
    final = f"{items}/{items}"
    page.driver.wait_for(f"the page to show {final}", lambda: page.text(".metrics > div strong") == final, 30)
    shown_after = time.monotonic() - acked_at
    taken = page.js(TAKE_JOB_EVENTS, job_id)
    events = taken["events"]
    spent = [e["spent"] for e in events]
    span = events[-1]["started"] + events[-1]["spent"] - events[0]["started"]
    if not taken["framesSince"]:
        raise RuntimeError(f"job of {items} items: no frame was counted from its first event until the final figure")
    return {
        "items": items,
        "sent": state["events"],
        "rate": state["events"] / (state["lastAckAt"] - state["firstSentAt"]),
        "received": len(events),
        "mean_ms": statistics.fmean(spent),
        "parse_ms": statistics.fmean(e["parse"] for e in events),
        "render_ms": statistics.fmean(e["render"] for e in events),
        "p95_ms": statistics.quantiles(spent, n=20)[-1] if len(spent) >= 20 else max(spent),
        "busy": sum(spent) / span if span > 0 else float("nan"),
        "per_sent_ms": sum(spent) / state["events"],
        "page_span_s": span / 1000,
        "service_span_s": state["lastAckAt"] - state["firstSentAt"],
        "frames": taken["frames"],
        "longest_frame_gap_ms": taken["longestFrameGap"],
        "last_shown": events[-1]["shown"],
        "final": final,
        "shown_after_ms": shown_after * 1000,
    }


def report(run):
    behind = (
        not 0 < run["received"] <= run["sent"]
        or run["last_shown"] != run["final"]
        or run["shown_after_ms"] > BEHIND_AFTER_S * 1000
    )
    print(
        f"{run['items']:>5} items: {run['sent']} events sent at {run['rate']:.0f}/s "
        f"(service {run['service_span_s']:.2f} s); page: {run['received']} received "
        f"({run['sent'] - run['received']} superseded on the way) in {run['page_span_s']:.2f} s, "
        f"{run['mean_ms']:.2f} ms/event received mean (parse {run['parse_ms']:.2f}, Vue's render and patch "
        f"{run['render_ms']:.2f}), {run['p95_ms']:.0f} ms p95, {run['per_sent_ms']:.2f} ms per event sent, "
        f"busy {run['busy'] * 100:.0f}%, "
        f"{run['frames']} frames ({run['frames'] / max(run['page_span_s'], 1e-3):.0f}/s), longest gap "
        f"{run['longest_frame_gap_ms']:.0f} ms; last event rendered "
        f"{run['last_shown']}; final figure seen {run['shown_after_ms']:.0f} ms after the last acknowledgement; "
        f"{'FELL BEHIND' if behind else 'kept up'}"
    )
    return behind


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--items", type=int, default=500)
    parser.add_argument("--anchor-items", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    executable = os.path.join(build, "tolvaren-client")
    cert_dir = os.path.join(build, "dev-ca")

    cleanups = []
    try:
        desktop = Desktop(cleanups.append, cert_dir)
        service, env = desktop.service, desktop.env
        env.update(FRAMES_UNDER_XVFB)
        with Driver(executable, env) as driver:
            page = Page(driver)
            page.wait_started()
            page.sign_in(KEY, remember=False)
            page.wait_online(service)
            page.js(WATCH_JOB_EVENTS)
            runs = {args.anchor_items: [], args.items: []}
            per_sent = []
            behind = False
            anchor_jobs = -(-ANCHOR_EVENTS // (args.anchor_items + 3))
            for _ in range(args.rounds):
                pooled = []
                for _ in range(anchor_jobs):
                    run = run_job(service, page, args.anchor_items)
                    behind |= report(run)
                    pooled.append(run)
                runs[args.anchor_items].append(
                    sum(r["mean_ms"] * r["received"] for r in pooled) / sum(r["received"] for r in pooled)
                )
                run = run_job(service, page, args.items)
                behind |= report(run)
                runs[args.items].append(run["mean_ms"])
                per_sent.append(run["per_sent_ms"])
    finally:
        for cleanup in reversed(cleanups):
            cleanup()

    anchor = statistics.median(runs[args.anchor_items])
    measured = statistics.median(runs[args.items])
    print(
        f"page time per event sent, {args.items} items: {statistics.median(per_sent):.3f} ms "
        f"(the page's spans over the events sent, median of {args.rounds} runs)"
    )
    print(
        f"page time per event received, {args.items} items: {measured:.3f} ms "
        f"(mean per event, median of {args.rounds} runs)"
    )
    print(
        f"anchor: page time per event received, {args.anchor_items} items: {anchor:.3f} ms "
        f"(mean over {anchor_jobs} jobs per round, median of {args.rounds} rounds)"
    )
    print(f"ratio {args.items}/{args.anchor_items} items: {measured / anchor:.2f}")
    print(
        f"target: every job kept up: its last event rendered the final figure, no event handled twice, and "
        f"the figure shown within {BEHIND_AFTER_S * 1000:.0f} ms of the service's last acknowledgement "
        f"(the page's state caught up with the store; the frames show whether it was drawn steadily) "
        f"{'MISSED' if behind else 'met'}"
    )
    return 2 if behind else 0  # 2: the target was missed


if __name__ == "__main__":
    sys.exit(main())
