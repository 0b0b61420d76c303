#!/usr/bin/env python3
"""How long until the client's window shows its page, and how much memory it holds once idle,
beside a bare GTK 3 + WebKitGTK 4.1 window that shows the same page.

Anchor: bench/tools/bare_window.cpp (tolvaren_bare_window): one window of the client's size, one web
view, the page's three files served on the page's own scheme and origin from the page's build folder
(the very files the client embeds), and nothing else: no core, no IPC scheme, no plugins. What the
client costs beyond it is its own: the shell's set-up, the core's setup (database, state, the async
runtime), the assets' decompression, the page's start-up commands and what they leave behind.

Method. Client and anchor run alternately, ROUNDS pairs, the order within a pair swapped every
round, so that both meet the same machine load; each figure is the median over the rounds, each
ratio and difference the median of the pairs' own, printed with their spread. Each run
starts from nothing, as the window tests do: an X server of its own (Xvfb), a throw-away home with an
empty webview profile, and a private Secret Service with an empty keyring. So the client starts as a
user's first start does, with no remembered Key: its page's start-up (bootstrap, the remembered
sign-in that finds no Key, the empty job list) needs no service. The benchmark runs in a network
namespace of its own with only loopback: the silent update check that the page schedules 1.2 s after
start-up finds nothing listening on the update host's port and fails at once, silently, as at a user's
whose update host is down, and no stand-in service of another run can answer it.
  - First paint: each program is started as a user starts it, with no argument and nothing driving
    it. A watcher of the X screen (SCREEN_WATCH) samples the pixel in the middle of the window every
    few milliseconds, from before the start: the figure is the time from the start to the first
    sample that shows the page (dark, the page's colour scheme) after the window had been shown
    empty (light: GTK's window or the web view's empty page). So it holds the process's start, the
    shell's set-up and, for the client, its setup in the first ready event, the window's first draw,
    the web process's start, the page's load, Vue's first render and the frame reaching the screen.
    The time to the window shown empty is printed beside it. Both run with WebKit's renderer that
    does not use DMA-BUF (FRAMES_UNDER_XVFB, see page_events.py): with the default one under Xvfb
    the page does not reach the screen for seconds after it has painted.
  - Idle memory: IDLE_S seconds after that first paint, with nothing done to the window meanwhile,
    the resident set (VmRSS) of the program and every process it started (WebKit's web and network
    processes), summed. The program's own process, where the core lives, is shown beside it.
Targets, each one that a fault fails:
  - client first paint <= FIRST_PAINT_TARGET x the anchor's (median of the pairs' ratios). The
    client's set-up and its setup (the database opened, and on a first start created, the HTTP client
    with the built-in roots) run while the page's files are on their way, and its page paints about
    when the bare window's does (1.01x on a quiet machine here, pairs 0.86-1.09). A start-up that
    waits for a further third of the anchor's figure (on the network, a lock, a slow disk step, the
    page's files served slowly, or WebKit's 500 ms wait for the web process's first frame, which the
    window shown before setup met at nearly every start: 1.68x) fails it.
  - client idle memory <= the anchor's + IDLE_MARGIN_MIB (median of the pairs' differences). The
    core's share at idle, about 17 MiB on this 8-processor machine, is its code and libraries
    (OpenSSL, SQLite, Boost), one async runtime worker per processor, one database connection, the
    parsed built-in roots and the state; a start-up that keeps a further 7 MiB (copies of the page,
    a cache or buffers filled at start-up and never let go) fails it.

Usage: startup_idle.py BUILD_DIR [--rounds R]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from harness import SCREEN, Desktop, descendants  # noqa: E402
from page_events import FRAMES_UNDER_XVFB  # noqa: E402
from webdriver import stop_process  # noqa: E402

IDLE_S = 10.0
FIRST_PAINT_TARGET = 1.3
IDLE_MARGIN_MIB = 24.0
PAINT_LIMIT_S = 60.0
IN_NAMESPACE = "TOLVAREN_BENCH_OWN_NETWORK"
GI_PYTHON = "/usr/bin/python3"  # the system's Python, which has GTK's bindings

# Watches the screen at the middle of the window (which the window covers, centred on the screen) and
# prints the time, on the monotonic clock that every process shares, of the first sample that is
# light (the window is shown: GTK's empty window or the web view's empty page) and then of the first
# dark one after it (the page's first paint: its colour scheme is dark). Xvfb's screen before the
# window is black, which is why a dark sample counts only after a light one.
SCREEN_WATCH = r"""
import sys, time, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
x, y, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def luminance():
    r, g, b = Gdk.pixbuf_get_from_window(root, x, y, 1, 1).get_pixels()[:3]
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
print("ready", flush=True)
shown = False
deadline = time.monotonic() + limit
while time.monotonic() < deadline:
    level, at = luminance(), time.monotonic()
    if not shown and level > 160:
        shown = True
        print("shown", at, flush=True)
    elif shown and level < 60:
        print("painted", at, flush=True)
        break
    time.sleep(0.002)
"""


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0  # gone, or a kernel thread


def run_once(binary):
    """(ms to the window shown, ms to the first paint, MiB resident in all its processes, MiB in its own)."""
    cleanups = []
    try:
        env = Desktop(cleanups.append).env
        env.update(FRAMES_UNDER_XVFB)
        watch = subprocess.Popen(
            [GI_PYTHON, "-c", SCREEN_WATCH, str(SCREEN[0] // 2), str(SCREEN[1] // 2), str(PAINT_LIMIT_S)],
            env=env, stdout=subprocess.PIPE, text=True,
        )
        cleanups.append(lambda: (stop_process(watch), watch.stdout.close()))
        if watch.stdout.readline().strip() != "ready":
            raise RuntimeError("the screen watch did not start")
        started = time.monotonic()
        program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cleanups.append(lambda: stop_process(program))
        seen = dict(line.split() for line in watch.stdout)
        if "painted" not in seen:
            raise RuntimeError(f"{binary}: the page was not painted within {PAINT_LIMIT_S:.0f} s ({seen})")
        painted = float(seen["painted"])
        # Idle from the first paint on; nothing touches the window meanwhile.
        time.sleep(max(0.0, painted + IDLE_S - time.monotonic()))
        if program.poll() is not None:
            raise RuntimeError(f"{binary} ended (exit {program.returncode})")
        total = sum(resident_kib(pid) for pid in [program.pid] + descendants(program.pid)) / 1024
        return (
            (float(seen["shown"]) - started) * 1000,
            (painted - started) * 1000,
            total,
            resident_kib(program.pid) / 1024,
        )
    finally:
        for cleanup in reversed(cleanups):
            cleanup()


def own_network(argv):
    """Runs this benchmark again in a network namespace of its own with loopback up, and gives its exit
    status; None when no such namespace can be made here (not allowed to this user)."""
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    for unshare in (["unshare", "--net"], ["unshare", "--map-root-user", "--net"]):
        try:
            if subprocess.run(unshare + ["--", "ip", "link", "set", "lo", "up"], capture_output=True).returncode:
                continue
        except OSError:
            return None
        command = unshare + ["--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable] + argv
        return subprocess.run(command, env=env).returncode
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    if not os.environ.get(IN_NAMESPACE):
        status = own_network([os.path.abspath(__file__)] + sys.argv[1:])
        if status is not None:
            return status
        print("note: no network namespace of its own here: the update check may reach a service on this machine")
    build = os.path.abspath(args.build)
    programs = {
        "client": os.path.join(build, "tolvaren-client"),
        "bare window": os.path.join(build, "bench", "tolvaren_bare_window"),
    }
    figures = {name: [] for name in programs}
    for round_ in range(args.rounds):
        order = list(programs) if round_ % 2 == 0 else list(reversed(programs))
        for name in order:
            figures[name].append(run_once(programs[name]))
            shown, painted, total, own = figures[name][-1]
            print(
                f"round {round_ + 1} {name}: window shown {shown:.0f} ms, page's first paint {painted:.0f} ms "
                f"after the start; {IDLE_S:.0f} s later {total:.1f} MiB resident in all its processes, "
                f"{own:.1f} MiB in its own"
            )

    def pairs(index, compare):
        return [compare(ours[index], anchor[index]) for ours, anchor in zip(figures["client"], figures["bare window"])]

    def median(name, index):
        return statistics.median(figure[index] for figure in figures[name])

    def judged(ok):
        return "met" if ok else "MISSED"

    n = args.rounds
    shown_ratios = pairs(0, lambda ours, anchor: ours / anchor)
    print(
        f"window shown after the start (median of {n}): client {median('client', 0):.0f} ms; anchor bare window "
        f"{median('bare window', 0):.0f} ms; ratio {statistics.median(shown_ratios):.2f} (median of the pairs' "
        f"ratios, {min(shown_ratios):.2f}-{max(shown_ratios):.2f}; no target)"
    )
    paint_ratios = pairs(1, lambda ours, anchor: ours / anchor)
    paint_ratio = statistics.median(paint_ratios)
    paint_ok = paint_ratio <= FIRST_PAINT_TARGET
    print(
        f"page's first paint after the start (median of {n}): client {median('client', 1):.0f} ms; anchor bare "
        f"window {median('bare window', 1):.0f} ms; ratio {paint_ratio:.2f} (median of the pairs' ratios, "
        f"{min(paint_ratios):.2f}-{max(paint_ratios):.2f}; target <= {FIRST_PAINT_TARGET:.2f}) {judged(paint_ok)}"
    )
    extra = pairs(2, lambda ours, anchor: ours - anchor)
    memory_ok = statistics.median(extra) <= IDLE_MARGIN_MIB
    print(
        f"resident memory of all processes, {IDLE_S:.0f} s after the first paint (median of {n}): client "
        f"{median('client', 2):.1f} MiB; anchor bare window {median('bare window', 2):.1f} MiB; ratio "
        f"{statistics.median(pairs(2, lambda ours, anchor: ours / anchor)):.2f}; client - anchor "
        f"{statistics.median(extra):+.1f} MiB (median of the pairs, {min(extra):+.1f} to {max(extra):+.1f}; "
        f"target <= +{IDLE_MARGIN_MIB:.0f} MiB) {judged(memory_ok)}"
    )
    own_extra = pairs(3, lambda ours, anchor: ours - anchor)
    print(
        f"of it, the program's own process: client {median('client', 3):.1f} MiB; anchor bare window "
        f"{median('bare window', 3):.1f} MiB; client - anchor {statistics.median(own_extra):+.1f} MiB (no target)"
    )
    met = paint_ok and memory_ok
    return 0 if met else 2  # 2: a target was missed


if __name__ == "__main__":
    sys.exit(main())
