#!/usr/bin/env python3
"""Time from the start of kambelin-detect until every published microphone is on the screen.

avahi-daemon in one network namespace publishes N microphones (default 100 and 500); once it has
established them all, kambelin-detect starts in a second namespace joined by a veth pair, its
output read from a pipe. The figure is the time from the start until the first frame that lists
all N, and the number of frames (redraws) written until then. Nothing leaves the namespaces.

Usage (root): bench/console_latency.py BINARY [N...]
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTNET = os.path.join(ROOT, "tests", "tools", "testnet")
PROMPT = b"Scanning... Press enter to close... \n\n"
PID = os.getpid()


def testnet(*args):
    subprocess.run([TESTNET, *args], check=True, stdout=subprocess.DEVNULL)


def measure(binary, count):
    detect, mics = f"kdlat{PID}d", f"kdlat{PID}m"
    workdir = tempfile.mkdtemp(prefix="kd-latency-")
    avahi = os.path.join(workdir, "avahi")
    process = None
    try:
        testnet("host", detect)
        testnet("host", mics)
        testnet("link", detect, "eth0", "169.254.90.1/16", mics, "eth0", "169.254.90.2/16")
        for i in range(count):
            testnet("service", avahi, f"m{i}", f"kambelin-bench-{i}", "_http._tcp", "80",
                    f"mac=00:1b:66:00:{i >> 8:02x}:{i & 0xff:02x}", f"serial=KB-{i:06d}",
                    "con_type=ethernet")
        testnet("avahi-start", mics, avahi, "eth0")
        testnet("avahi-wait", avahi, str(count), "120")
        time.sleep(1)  # let the announcements finish: the tool must ask for them itself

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
        if done is None:
            print(f"{count} microphones: not all on screen within 120 s")
        else:
            print(f"{count} microphones: all on screen {done * 1000:.0f} ms after start, "
                  f"{frames} frames written")
    finally:
        if process is not None:
            try:
                process.communicate(b"\n", timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        subprocess.run([TESTNET, "avahi-stop", avahi], stderr=subprocess.DEVNULL)
        subprocess.run([TESTNET, "del", detect, mics])
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    if os.geteuid() != 0 or len(sys.argv) < 2:
        print("usage (root): bench/console_latency.py BINARY [N...]")
        return 2
    for count in [int(n) for n in sys.argv[2:]] or [100, 500]:
        measure(os.path.abspath(sys.argv[1]), count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
