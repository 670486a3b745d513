#!/usr/bin/env python3
"""Time from the start of kambelin-detect until every published microphone is on the screen.

N microphones (default 100 and 500) are published in one network namespace, by avahi-daemon and
then by the scripted responder (kd_test_responder, when built beside BINARY); once they are
established, kambelin-detect starts in a second namespace joined by a veth pair, its output read
from a pipe. The figure is the time from the start until the first frame that lists all N, and the
number of frames (redraws) written until then. In the same run, against the same publisher, the
engine alone (bench_discovery_run, when built beside BINARY) is timed resolving all N, for
comparison. Nothing leaves the namespaces.

Usage (root): bench/console_latency.py BINARY [N...]
  BINARY is BUILD/src/kambelin-detect; BUILD/bench/discovery/bench_discovery_run and the
  responder BUILD lists in its tools.txt are used when present.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from build_tools import tool

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTNET = os.path.join(ROOT, "tests", "tools", "testnet")
PROMPT = b"Scanning... Press enter to close... \n\n"
PID = os.getpid()


def testnet(*args):
    subprocess.run([TESTNET, *args], check=True, stdout=subprocess.DEVNULL)


def build_of(binary):
    return os.path.dirname(os.path.dirname(binary))


def built(binary, *parts):
    path = os.path.join(build_of(binary), *parts)
    return path if os.access(path, os.X_OK) else None


def responder_of(binary):
    return tool(build_of(binary), "kd_test_responder")


def engine_alone(detect, binary, count):
    """bench_discovery_run's time to resolve all COUNT, in the program's namespace."""
    run = built(binary, "bench", "discovery", "bench_discovery_run")
    if run is None:
        return ""
    time.sleep(1.5)  # responders do not multicast the same record twice within 1 s
    out = subprocess.run(["ip", "netns", "exec", detect, run, str(count), "30"],
                         capture_output=True, text=True).stdout
    match = re.search(r"all_ms=([0-9.]+)", out)
    return f"; the engine alone: {match.group(1)} ms" if match else "; the engine alone: incomplete"


def measure(binary, count, publisher):
    detect, mics = f"kdlat{PID}d", f"kdlat{PID}m"
    workdir = tempfile.mkdtemp(prefix="kd-latency-")
    avahi = os.path.join(workdir, "avahi")
    process = responder = None
    try:
        testnet("host", detect)
        testnet("host", mics)
        testnet("link", detect, "eth0", "169.254.90.1/16", mics, "eth0", "169.254.90.2/16")
        if publisher == "avahi":
            for i in range(count):
                testnet("service", avahi, f"m{i}", f"kambelin-bench-{i}", "_http._tcp", "80",
                        f"mac=00:1b:66:00:{i >> 8:02x}:{i & 0xff:02x}", f"serial=KB-{i:06d}",
                        "con_type=ethernet")
            testnet("avahi-start", mics, avahi, "eth0")
            testnet("avahi-wait", avahi, str(count), "120")
            # Let avahi's announcements end (it will not repeat a record within 1 s of multicasting
            # it): the tool must ask for them itself, as on a quiet network. 500 take about 16 s.
            time.sleep(3 + min(count // 37, 27))
        else:
            responder = subprocess.Popen(
                ["ip", "netns", "exec", mics, responder_of(binary),
                 "--iface", "eth0", "--address", "169.254.90.2", "--count", str(count),
                 "--prefix", "kambelin-bench", "--no-commands"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            time.sleep(0.5)

        env = dict(os.environ, TERM="xterm")
        start = time.monotonic()
        process = subprocess.Popen(["ip", "netns", "exec", detect, binary], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=env)
        buffer, frames, done = b"", 0, None
        deadline = start + 120
        while time.monotonic() < deadline and done is None:
            ready, _, _ = select.select([process.stdout], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 1 << 20)
            if not chunk:
                break
            buffer += chunk
            while PROMPT in buffer:
                frame, buffer = buffer.split(PROMPT, 1)
                frames += 1
                if frame.count(b"ip: ") >= count:
                    done = time.monotonic() - start
                    break
        try:
            process.communicate(b"\n", timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
        process = None
        engine = engine_alone(detect, binary, count)
        if done is None:
            print(f"{publisher:9} {count} microphones: not all on screen within 120 s{engine}")
        else:
            print(f"{publisher:9} {count} microphones: all on screen {done * 1000:.0f} ms after "
                  f"start, {frames} frames written{engine}")
    finally:
        if process is not None:
            process.kill()
        if responder is not None:
            responder.kill()
            responder.wait()
        subprocess.run([TESTNET, "avahi-stop", avahi], stderr=subprocess.DEVNULL)
        subprocess.run([TESTNET, "del", detect, mics])
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    if os.geteuid() != 0 or len(sys.argv) < 2:
        print("usage (root): bench/console_latency.py BINARY [N...]")
        return 2
    binary = os.path.abspath(sys.argv[1])
    publishers = ["avahi"] + (["responder"] if responder_of(binary) else [])
    for count in [int(n) for n in sys.argv[2:]] or [100, 500]:
        for publisher in publishers:
            measure(binary, count, publisher)
    return 0


if __name__ == "__main__":
    sys.exit(main())
