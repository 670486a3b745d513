#!/usr/bin/env python3
"""The measuring half of bench/venue.sh (which makes the namespaces): starts a scripted responder
in each HOST_NS answering for DEVICES devices of its own (the responder's --devices), then runs
kambelin-detect under a pseudo-terminal in APP_NS and times the first frame that lists every
device. A few seconds later (the program's next queries, with known answers, come and go) it
presses Enter and prints what the run cost.

Usage (root): bench/venue_watch.py BINARY RESPONDER DEVICES APP_NS HOST_NS...
  With KD_VENUE_USER=NAME the program runs as that user: without SO_RCVBUFFORCE, its receive
  buffers are what net.core.rmem_max allows.
"""

import os
import pty
import pwd
import select
import signal
import subprocess
import sys
import time

from flood_watch import (PROMPT, cpu_seconds, end_all, peak_rss_kib, receive_buffer,
                         udp_counters)

# Runs in the program's namespace: the most bytes queued at once on its port-5353 sockets over
# SAMPLE seconds (the kernel's rx_queue, read about every millisecond).
QUEUE_SAMPLER = """
import sys, time
most, end = 0, time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        with open(path) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[1].endswith(":14E9"):
                    most = max(most, int(cols[4].split(":")[1], 16))
    time.sleep(0.001)
print(most)
"""
SAMPLE = 3.0
WAIT = 30.0  # the devices must all be listed within this long
AFTER = 5.0  # then the program runs on for this long before Enter
LINE = b"ip: "


def main():
    if len(sys.argv) < 6 or os.geteuid() != 0:
        print(__doc__, file=sys.stderr)
        return 2
    binary, responder = sys.argv[1:3]
    devices = int(sys.argv[3])
    app_ns, hosts = sys.argv[4], sys.argv[5:]
    total = devices * len(hosts)
    helpers = []
    pid = 0
    try:
        for k, ns in enumerate(hosts):
            # Each host's devices get addresses of their own (records only: nobody sends to them).
            first = f"169.254.{10 + 4 * k}.1"
            process = subprocess.Popen(
                ["ip", "netns", "exec", ns, responder, "--iface", "eth0", "--address",
                 f"169.254.61.{k + 2}", "--count", str(devices), "--prefix", f"kambelin-v{k}",
                 "--devices", first, "--first-device", str(1 + k * devices), "--no-commands"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            helpers.append(process)
        for process in helpers:
            process.stdout.readline()  # "ready": its socket is open
        before = udp_counters(app_ns)
        sampler = subprocess.Popen(
            ["ip", "netns", "exec", app_ns, sys.executable, "-c", QUEUE_SAMPLER, str(SAMPLE)],
            stdout=subprocess.PIPE, text=True)
        helpers.append(sampler)

        start = time.monotonic()
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            user = os.environ.get("KD_VENUE_USER")  # run the program as this user (not root)
            group = pwd.getpwnam(user).pw_gid if user else 0
            as_user = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups"]
            os.execvp("ip", ["ip", "netns", "exec", app_ns, *(as_user if user else []), binary])
        tail = b""
        frames = 0
        most = 0
        complete_at = None
        end = start + WAIT
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], max(0.0, min(0.2, end - time.monotonic())))
            if not ready:
                continue
            try:
                chunk = os.read(fd, 1 << 20)
            except OSError:
                break
            if not chunk:
                break
            now = time.monotonic()
            data = tail + chunk
            begin = 0
            while (at := data.find(PROMPT, begin)) >= 0:
                listed = data.count(LINE, begin, at)
                frames += 1
                most = max(most, listed)
                if listed >= total and complete_at is None:
                    complete_at = now
                    end = now + AFTER
                begin = at + len(PROMPT)
            tail = data[begin:]
        after = udp_counters(app_ns)
        queued = int(sampler.communicate(timeout=SAMPLE + 10)[0] or 0)
        cpu = cpu_seconds(pid)
        peak = peak_rss_kib(pid)
        buffers = receive_buffer(app_ns)
        os.write(fd, b"\n")
        status = None
        enter = time.monotonic()
        while status is None and time.monotonic() < enter + 30:
            try:
                if select.select([fd], [], [], 0)[0]:
                    os.read(fd, 1 << 20)
            except OSError:
                pass
            done, waited = os.waitpid(pid, os.WNOHANG)
            if done:
                status = waited
            else:
                time.sleep(0.05)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        pid = 0

        shown = (f"{(complete_at - start) * 1000:.0f} ms" if complete_at is not None
                 else f"never (at most {most} of {total} in one frame)")
        print(f"{len(hosts)} hosts x {devices} devices: all {total} on screen after {shown};"
              f" peak RSS {peak / 1024:.1f} MiB ({peak / total:.1f} kB per device);"
              f" CPU {cpu[0]:.2f} s (+ {cpu[1]:.2f} s in children) over"
              f" {time.monotonic() - start:.1f} s; {frames} frames;"
              f" UDP drops: InErrors +{after[0] - before[0]}, RcvbufErrors +{after[1] - before[1]},"
              f" port-5353 sockets +{after[2] - before[2]} (receive buffers {buffers}, at most"
              f" {queued // 1024} KiB queued);"
              f" exit {os.waitstatus_to_exitcode(status) if status is not None else 'none'}")
        return 0 if complete_at is not None and status == 0 else 1
    finally:
        end_all(helpers, pid)


if __name__ == "__main__":
    sys.exit(main())
