#!/usr/bin/env python3
"""The measuring half of bench/flood.sh (which makes the namespaces): runs kambelin-detect under a
pseudo-terminal in namespace APP_NS and REAL scripted microphones in MICS_NS, waits until they are
listed, then runs the flooder (traffic MIX) in FLOOD_NS. Probes, each timed from its announcement
to the first frame that shows it: during the flood (at 40 % of it) a new microphone comes up, at
50 % another one comes up on the flooding host itself (another program there, the same address),
and (at 60 %) a listed one changes its serial; right after the flood another new microphone comes
up and another listed one changes its serial. Then it waits until the screen settles, presses Enter
and prints what the flood cost.

With KD_CAPTURE=FILE, tcpdump records what the program sends on eth0 into FILE, and the query
packets and questions it sent from the flood's start to 10 s after its end are printed (those
naming "printer-ptr-" or "kambelin-ptr-" services too, for the PTR-only mixes).

MIX "spoofed" (complete spoofed microphones) takes two more namespaces: MICS2_NS holds the second
of REAL (2) real microphones (MICS_NS the first), LATE_NS the two real microphones that come up a
quarter and five eighths into the flood. Then the probes are those two, and the program is watched
for 30 s after the flood (the fakes live 120 s): each real microphone must stay in every frame from
its first one on, and each late one be on screen within 2 s of its announcement.

Usage (root): bench/flood_watch.py APP_NS FLOOD_NS BINARY RATE SECONDS REAL MICS_NS RESPONDER
                                   [MIX [MICS2_NS LATE_NS]]
"""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

import mdns_capture

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = b"Scanning... Press enter to close..."
REAL_MAC = b"mac: 00:1b:66:"
SETTLED = 5.0  # after the flood, the screen has settled once the new microphone is listed and
#                no redraw came for this long
SETTLE_MAX = 120.0  # ... or this long after the flood, whichever comes first
TICKS = os.sysconf("SC_CLK_TCK")
CAPTURE_AFTER = 10.0  # with KD_CAPTURE, queries are counted until this long after the flood
PROBE_MAC_DURING = "00:1b:77:00:00:01"  # the microphones that come up during and after the flood
PROBE_MAC_AFTER = "00:1b:77:00:00:02"
PROBE_MAC_FLOOD_HOST = "00:1b:77:00:00:03"
FLOOD_HOST_ADDRESS = "169.254.60.3"  # bench/flood.sh gives the flooding namespace this address
# With MIX "spoofed": the second real microphone's host and the late ones' host (bench/flood.sh),
# the late microphones, when they come up (as parts of the flood), and the bounds they are held to.
MICS2_ADDRESS, LATE_ADDRESS = "169.254.60.4", "169.254.60.5"
SPOOFED_LATE = (("late-1", "00:1b:77:00:01:01", 0.25), ("late-2", "00:1b:77:00:01:02", 0.625))
SPOOFED_WATCH_AFTER = 30.0
SPOOFED_MAX_LATENCY = 2.0
SPOOFED_MAX_RSS_MIB = 64


class Screen:
    """Reads the terminal, cutting it into frames at each prompt; every frame is timestamped."""

    def __init__(self, fd):
        self.fd = fd
        self.tail = b""
        self.frames = []  # (time the prompt arrived, real microphones listed, lines listed)
        self.bytes = 0
        self.probes = {}  # text -> [time it was announced, time of the first frame showing it]
        self.lost = {}  # text -> frames without it since its first one

    def probe(self, text):
        self.probes[text] = [time.monotonic(), None]

    def latency(self, text):
        armed, seen = self.probes.get(text, (None, None))
        return None if seen is None else seen - armed

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 1 << 20)
        except OSError:
            return False  # the program has ended
        if not chunk:
            return False
        now = time.monotonic()
        self.bytes += len(chunk)
        data = self.tail + chunk
        start = 0
        while True:
            at = data.find(PROMPT, start)
            if at < 0:
                break
            frame = data[start:at]
            self.frames.append((now, frame.count(REAL_MAC), frame.count(b"ip: ")))
            for text, times in self.probes.items():
                if times[1] is None and text in frame:
                    times[1] = now
                elif times[1] is not None and text not in frame:
                    self.lost[text] = self.lost.get(text, 0) + 1
            start = at + len(PROMPT)
        self.tail = data[start:]
        return True

    def pump_until(self, deadline, done=lambda: False):
        while time.monotonic() < deadline and not done():
            if not self.pump(min(0.2, max(0.0, deadline - time.monotonic()))):
                return False
        return True


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / TICKS
    children = (int(fields[13]) + int(fields[14])) / TICKS
    return own, children


def peak_rss_kib(pid):
    match = re.search(r"VmHWM:\s+(\d+) kB", open(f"/proc/{pid}/status").read())
    return int(match.group(1))


def udp_counters(ns):
    """Udp InErrors and RcvbufErrors (IPv4 + IPv6) in the namespace, and the sum of the drops
    column of every socket bound to port 5353 there."""
    def netns_cat(path):
        return subprocess.run(["ip", "netns", "exec", ns, "cat", path], capture_output=True,
                              text=True, check=True).stdout

    snmp = netns_cat("/proc/net/snmp").splitlines()
    names, values = [l.split() for l in snmp if l.startswith("Udp:")][:2]
    udp = dict(zip(names[1:], map(int, values[1:])))
    snmp6 = dict(l.split() for l in netns_cat("/proc/net/snmp6").splitlines() if l.strip())
    in_errors = udp["InErrors"] + int(snmp6.get("Udp6InErrors", 0))
    rcvbuf = udp["RcvbufErrors"] + int(snmp6.get("Udp6RcvbufErrors", 0))
    drops = 0
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        for line in netns_cat(path).splitlines()[1:]:
            cols = line.split()
            if cols[1].endswith(":14E9"):
                drops += int(cols[-1])
    return in_errors, rcvbuf, drops


def receive_buffer(ns):
    """The receive buffer sizes (rb) of the sockets bound to port 5353 in the namespace."""
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-uamnH", "sport", "=", ":5353"],
                         capture_output=True, text=True).stdout
    return ", ".join(f"{int(rb) // 1024} KiB" for rb in re.findall(r"\brb(\d+)", out)) or "?"


def end_all(helpers, pid):
    """Kills and reaps the helper processes, and the program unless it has ended (PID 0)."""
    for process in helpers:
        process.kill()
        process.wait()
    if pid:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def main():
    mix = sys.argv[9] if len(sys.argv) > 9 else "mixed"
    spoofed = mix == "spoofed"
    if len(sys.argv) != (12 if spoofed else 9 + (len(sys.argv) > 9)) or os.geteuid() != 0:
        print(__doc__, file=sys.stderr)
        return 2
    app_ns, flood_ns, binary = sys.argv[1:4]
    rate, seconds, real = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
    mics_ns, responder = sys.argv[7:9]
    mics2_ns, late_ns = sys.argv[10:12] if spoofed else (None, None)
    helpers = []

    def mic(*args, commands=False, ns=mics_ns, address="169.254.60.2"):
        """A scripted responder in MICS_NS; with commands, its standard input is a pipe."""
        process = subprocess.Popen(
            ["ip", "netns", "exec", ns, responder, "--iface", "eth0", "--address",
             address, *args, *([] if commands else ["--no-commands"])],
            stdin=subprocess.PIPE if commands else subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        helpers.append(process)
        return process

    def new_mic(name, mac, **where):
        screen.probe(f"mac: {mac}".encode())
        mic("--count", "1", "--prefix", f"kambelin-{name}", "--txt", f"mac={mac}", "--txt",
            f"serial={name}", "--announce", **where)

    def change_serial(index, serial):
        screen.probe(f"serial: {serial}\t".encode())
        reals.stdin.write(f"@{index} txt serial={serial}\n".encode())
        reals.stdin.flush()

    if spoofed:  # one on each of two hosts
        for i, (ns, address) in enumerate(((mics_ns, "169.254.60.2"), (mics2_ns, MICS2_ADDRESS))):
            mic("--count", "1", "--prefix", f"kambelin-real-{i}", "--txt",
                f"mac=00:1b:66:00:00:{i + 1:02x}", ns=ns, address=address)
    else:
        reals = mic("--count", str(real), "--prefix", "kambelin-real", commands=True)

    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execvp("ip", ["ip", "netns", "exec", app_ns, binary])
    screen = Screen(fd)
    failures = []
    try:
        listed = lambda: screen.frames and screen.frames[-1][1] >= real
        if not screen.pump_until(time.monotonic() + 30, listed) or not listed():
            print(f"flood: the {real} real microphones were not listed within 30 s")
            return 1
        capture_path = os.environ.get("KD_CAPTURE")
        capture = None
        if capture_path:
            capture = subprocess.Popen(
                ["ip", "netns", "exec", app_ns, "tcpdump", "-i", "eth0", "-Q", "out", "-U", "-w",
                 capture_path, "udp", "port", "5353"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            helpers.append(capture)
            time.sleep(1.0)  # tcpdump is listening
        before = udp_counters(app_ns)
        cpu_before = cpu_seconds(pid)
        frames_before = len(screen.frames)

        flooder = subprocess.Popen(
            ["ip", "netns", "exec", flood_ns, sys.executable, os.path.join(HERE, "flooder.py"),
             "eth0", str(rate), str(seconds), mix], stdout=subprocess.PIPE, text=True)
        flood_start = time.monotonic()
        flood_start_epoch = time.time()
        flooding = lambda: flooder.poll() is not None
        if spoofed:
            for name, mac, part in SPOOFED_LATE:
                screen.pump_until(flood_start + part * seconds, flooding)
                new_mic(name, mac, ns=late_ns, address=LATE_ADDRESS)
        else:
            screen.pump_until(flood_start + 0.4 * seconds, flooding)
            new_mic("during", PROBE_MAC_DURING)
            screen.pump_until(flood_start + 0.5 * seconds, flooding)
            new_mic("floodhost", PROBE_MAC_FLOOD_HOST, ns=flood_ns, address=FLOOD_HOST_ADDRESS)
            screen.pump_until(flood_start + 0.6 * seconds, flooding)
            change_serial(0, "CHANGED-DURING")
        screen.pump_until(flood_start + seconds + 10, flooding)
        flood_end = time.monotonic()
        flood_end_epoch = flood_start_epoch + (flood_end - flood_start)
        if flooder.poll() is None:
            flooder.kill()
            failures.append("the flooder did not stop by itself")
        flooder.wait()
        flood_report = (flooder.stdout.read() or "").strip()
        cpu_flood = cpu_seconds(pid)
        frames_flood = len(screen.frames)
        if not spoofed:
            new_mic("after", PROBE_MAC_AFTER)
            change_serial(1, "CHANGED-AFTER")

        buffer_size = receive_buffer(app_ns)
        quiet = lambda: time.monotonic() - (screen.frames[-1][0] if screen.frames else 0) > SETTLED
        all_listed = lambda: all(seen is not None for _, seen in screen.probes.values())
        if spoofed:  # the fakes are still listed: the real ones must stay
            screen.pump_until(flood_end + SPOOFED_WATCH_AFTER)
        else:
            screen.pump_until(flood_end + SETTLE_MAX,
                              lambda: time.monotonic() > flood_end + 1 and quiet() and all_listed())
        settled = time.monotonic()
        if capture is not None:  # the capture covers 10 s after the flood
            screen.pump_until(flood_end + CAPTURE_AFTER + 0.5, lambda: False)
        after = udp_counters(app_ns)
        cpu_after = cpu_seconds(pid)
        peak = peak_rss_kib(pid)

        enter = time.monotonic()
        os.write(fd, b"\n")
        status = None
        while status is None and time.monotonic() < enter + 60:
            screen.pump(0.05)
            done, waited = os.waitpid(pid, os.WNOHANG)
            if done:
                status = waited
        enter_ms = (time.monotonic() - enter) * 1000
        if status is None:
            failures.append("the program did not end within 60 s of Enter")
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        pid = 0

        during = [t for t, _, _ in screen.frames[frames_before:frames_flood]]
        edges = [flood_start] + during + [flood_end]
        gap = max(b - a for a, b in zip(edges, edges[1:]))
        missing = sum(1 for _, r, _ in screen.frames[frames_before:] if r < real)
        last_real = screen.frames[-1][1] if screen.frames else 0
        later = [t for t, _, _ in screen.frames[frames_flood:]]
        backlog = (later[-1] - flood_end) if later else 0.0

        print(f"rate {rate:.0f}/s for {seconds:.0f} s, mix {mix}: flooder {flood_report}")
        if capture is not None:
            capture.terminate()
            capture.wait(timeout=10)
            prefix = {"ptr-foreign": "printer-ptr-", "ptr-kambelin": "kambelin-ptr-"}.get(mix)
            packets, questions, naming = mdns_capture.count(
                capture_path, flood_start_epoch, flood_end_epoch + CAPTURE_AFTER, prefix)
            print(f"  queries sent        {packets} packets, {questions} questions"
                  f"{f', {naming} naming {prefix}…' if prefix else ''} from the flood's start "
                  f"to {CAPTURE_AFTER:.0f} s after its end "
                  f"({flood_end_epoch + CAPTURE_AFTER - flood_start_epoch:.1f} s)")
        print(f"  peak RSS            {peak / 1024:.1f} MiB"
              f"{'  (over 32 MiB)' if peak > 32 * 1024 else ''}")
        print(f"  CPU during flood    {cpu_flood[0] - cpu_before[0]:.2f} s "
              f"(+ {cpu_flood[1] - cpu_before[1]:.2f} s in 'clear' children) over "
              f"{flood_end - flood_start:.1f} s")
        print(f"  CPU after flood     {cpu_after[0] - cpu_flood[0]:.2f} s "
              f"(+ {cpu_after[1] - cpu_flood[1]:.2f} s) until settled, {settled - flood_end:.1f} s"
              f" after its end")
        print(f"  kernel UDP drops    InErrors +{after[0] - before[0]}, "
              f"RcvbufErrors +{after[1] - before[1]}, port-5353 socket drops +{after[2] - before[2]}"
              f" (receive buffers: {buffer_size})")
        print(f"  redraws             {len(during)} during the flood, longest gap {gap * 1000:.0f} ms;"
              f" {len(later)} after it, the last {backlog:.1f} s after its end")
        if not spoofed and settled - flood_end >= SETTLE_MAX:
            print(f"  (still redrawing {SETTLE_MAX:.0f} s after the flood when Enter was pressed)")
        print(f"  listed at the end   {screen.frames[-1][2] if screen.frames else 0} lines,"
              f" {last_real} of {real} real microphones; frames since the flood began missing one:"
              f" {missing}")
        shown = lambda text: (f"{screen.latency(text):.2f} s" if screen.latency(text) is not None
                              else "never")
        during_new, during_serial = f"mac: {PROBE_MAC_DURING}".encode(), b"serial: CHANGED-DURING\t"
        after_new, after_serial = f"mac: {PROBE_MAC_AFTER}".encode(), b"serial: CHANGED-AFTER\t"
        flood_host_new = f"mac: {PROBE_MAC_FLOOD_HOST}".encode()
        if spoofed:
            late = [f"mac: {mac}".encode() for _, mac, _ in SPOOFED_LATE]
            print("  late real mics      on screen " +
                  ", ".join(f"{shown(t)} after its announcement ({part * seconds:.0f} s into the flood)"
                            for t, (_, _, part) in zip(late, SPOOFED_LATE)))
            lost = sum(screen.lost.get(t, 0) for t in late)
            print(f"  real ones stayed    frames missing one of the {real} listed before the flood:"
                  f" {missing}; frames missing a late one after its first: {lost}"
                  f" (watched until {SPOOFED_WATCH_AFTER:.0f} s after the flood)")
            slow = [t for t in late if (screen.latency(t) or 1e9) > SPOOFED_MAX_LATENCY]
            if slow:
                failures.append(f"a late real microphone took over {SPOOFED_MAX_LATENCY:.0f} s")
            if missing or lost:
                failures.append("a real microphone was missing from a frame")
            if peak > SPOOFED_MAX_RSS_MIB * 1024:
                failures.append(f"peak RSS over {SPOOFED_MAX_RSS_MIB} MiB")
        else:
            print(f"  on screen after     a new microphone: {shown(during_new)} during the flood"
                  f" ({shown(flood_host_new)} on the flooding host),"
                  f" {shown(after_new)} right after it; a serial change: {shown(during_serial)}"
                  f" during, {shown(after_serial)} after")
        behind = [screen.latency(t) for t in screen.probes]
        print("  screen behind       at most " + (f"{max(behind):.2f} s" if None not in behind
                                                  else "(a probe never shown)") +
              " from an announcement to its line")
        print(f"  terminal output     {screen.bytes / 1e6:.1f} MB")
        print(f"  Enter -> exit       {enter_ms:.0f} ms (status {os.waitstatus_to_exitcode(status)})"
              if status is not None else "  Enter -> exit       did not end")
        if last_real < real:
            failures.append("a real microphone was missing after the flood")
        if status is not None and os.waitstatus_to_exitcode(status) != 0:
            failures.append("the program did not end with 0")
        if None in behind:
            failures.append("a probe was never shown")
        for f in failures:
            print(f"  FAILED: {f}")
        return 1 if failures else 0
    finally:
        end_all(helpers, pid)


if __name__ == "__main__":
    sys.exit(main())
