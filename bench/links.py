#!/usr/bin/env python3
"""Link benchmarks: what the screen shows when a link goes quiet and comes back.

kambelin-detect runs under a pseudo-terminal in its own network namespace; scripted microphones
(kd_test_responder) answer from others. Every link is a bridge in a private namespace (the script
re-runs itself under scripts/isolated), so "a link goes quiet" is the bridge no longer flooding
multicast to the program's port (bridge_slave mcast_flood off): every mDNS datagram to the program
on that link is dropped, its own queries still go out. Nothing reaches the real network; every
phase is bounded in time and the script ends by itself.

Scenarios:
  twolink BUILD [TTL [HOLD [OTHER_ADDRESS]]]
      The program has two links (eth0, eth1); the same microphone (same instance name and
      records, TTL s, default 10) is published on both by two responders, the one on eth1 started
      once the program lists it from eth0 (with OTHER_ADDRESS, that one's A record holds it, so a
      switch of link shows). Then eth0 goes quiet for HOLD s (default 4 x TTL).
      Prints every frame change: whether the microphone was ever missing, the redraws.
  outage BUILD [COUNT [TTL [DOWN [CHATTER]]]]
      COUNT microphones (default 10, TTL 20 s) on one link, and with CHATTER 1 (the default) a
      third host that asks for another service type every 1-2 s. Once all are listed, mDNS to the
      program is dropped for DOWN s (default 60); then it is lifted. Prints when the microphones
      left and the time from lifting to a full list, and the program's queries after lifting.
  leave BUILD [COUNT [TTL [GAP]]]
      COUNT microphones (default 20, TTL 8 s), each its own responder, are listed; then they end
      one by one GAP s apart (default 1.5), without goodbye. From a tcpdump capture in the
      program's namespace: the browse queries (PTR _http._tcp.local.) it sent in the 60 s after
      the first one left the screen, and the gaps between them.
  move BUILD [carrier|admin [same|moved]]
      3 microphones (TTL 120 s) are listed; at 10 s the program's link goes: by carrier (the
      bridge port at the far end of its veth set down) or administratively (its own eth0 set
      down). "same": back at 18 s, the same microphones answer; prints every redraw. "moved":
      while away the 3 microphones end without goodbye and another one starts (it announces,
      unheard); back at 20 s. Prints the time from link back to the new microphone on screen and
      to the silent ones gone (watched for 40 s).
  lossy BUILD [LOSS [SECONDS [COUNT [TTL]]]]
      COUNT microphones (default 10; SRV and A TTL s, default 20, and their TXTs KD_TXT_TTL s,
      default 4500, as devices announce them), each its own responder, are listed; then LOSS %
      (default 30) of the mDNS datagrams reaching the program are dropped at random (nftables in
      its namespace, as crowded Wi-Fi loses multicast) for SECONDS s (default 300), and halfway
      the middle microphone loses power (killed, no goodbye). Prints the frames (redraws) and the
      1 s screen captures that lacked a microphone still present, the frames that reordered the
      list or gave a microphone a new time, the time the unpowered one took to leave the screen
      and whether it came back, the datagrams dropped and the query packets the program sent.
TTL is that of SRV, TXT and A (lossy: SRV and A); the PTRs live KD_PTR_TTL s (default 4500, as
devices announce them). BUILD holds src/kambelin-detect, and the responder its tools.txt lists
unless KD_RESPONDER names a responder that takes --ptr-ttl and --txt-ttl (to measure an older
build with today's responder).

Usage (root): bench/links.py SCENARIO BUILD [ARGS...]
"""

import os
import pty
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import mdns_capture
from build_tools import tool
from isolation import run_isolated

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTNET = os.path.join(ROOT, "tests", "tools", "testnet")
PROMPT = b"Scanning... Press enter to close..."
SETTLE_LIMIT = 300.0  # no phase waits longer than this
ID = os.getpid()


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


class Net:
    """Namespaces on bridges of the private namespace this script runs in."""

    def __init__(self):
        self.hosts, self.bridges, self.ports = [], [], 0

    def bridge(self):
        name = f"kdlbr{len(self.bridges)}"
        run("ip", "link", "add", name, "type", "bridge", "mcast_snooping", "0")
        run("ip", "link", "set", name, "up")
        self.bridges.append(name)
        return name

    def host(self, stem):
        ns = f"kdlink-{ID}-{stem}"
        run(TESTNET, "host", ns)
        self.hosts.append(ns)
        return ns

    def attach(self, ns, iface, address, bridge):
        """Joins NS to BRIDGE as IFACE with ADDRESS; returns the bridge port's name."""
        port = f"kdlp{self.ports}"
        self.ports += 1
        run(TESTNET, "link", ns, iface, address, "-", port, "-")
        run("ip", "link", "set", port, "master", bridge)
        return port

    @staticmethod
    def quiet(port, on):
        """Stops (on) or resumes multicast from the bridge to PORT's host."""
        run("ip", "link", "set", port, "type", "bridge_slave", "mcast_flood", "off" if on else "on")

    def close(self):
        if self.hosts:
            subprocess.run([TESTNET, "del", *self.hosts])
        for b in self.bridges:
            subprocess.run(["ip", "link", "del", b], stderr=subprocess.DEVNULL)


class Screen:
    """The program under a pseudo-terminal; its output cut into timestamped frames."""

    def __init__(self, ns, binary):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["TERM"] = "xterm"
            os.execvp("ip", ["ip", "netns", "exec", ns, binary])
        self.start = time.monotonic()
        self.tail = b""
        self.frames = []  # (time, frame text)

    def pump(self, timeout):
        import select
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        try:
            chunk = os.read(self.fd, 1 << 20)
        except OSError:
            return
        now = time.monotonic()
        data = self.tail + chunk
        begin = 0
        while True:
            at = data.find(PROMPT, begin)
            if at < 0:
                break
            self.frames.append((now, data[begin:at].decode(errors="replace")))
            begin = at + len(PROMPT)
        self.tail = data[begin:]

    def until(self, seconds, done=lambda: False):
        """Pumps until DONE or SECONDS pass; True when DONE."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if done():
                return True
            self.pump(min(0.1, max(0.0, end - time.monotonic())))
        return done()

    def lines(self, index=-1):
        if not self.frames:
            return []
        return shown(self.frames[index][1])

    def count(self, index=-1):
        return len(self.lines(index))

    def close(self):
        try:
            os.write(self.fd, b"\n")
        except OSError:
            pass
        end = time.monotonic() + 10
        while time.monotonic() < end:
            done, _ = os.waitpid(self.pid, os.WNOHANG)
            if done:
                return
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


def shown(frame):
    """The listed lines of a frame, without the terminal's control sequences."""
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", frame)
    return [l.strip() for l in text.splitlines() if "ip: " in l]


def rx_packets(ns, iface):
    return int(subprocess.run(["ip", "netns", "exec", ns, "cat",
                               f"/sys/class/net/{iface}/statistics/rx_packets"],
                              capture_output=True, text=True, check=True).stdout)


def responder(build, ns, *args):
    binary = os.environ.get("KD_RESPONDER") or tool(build, "kd_test_responder")
    return subprocess.Popen(
        ["ip", "netns", "exec", ns, binary, "--iface", "eth0", *args, "--ptr-ttl",
         os.environ.get("KD_PTR_TTL", "4500"), "--no-commands"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


CHATTER = r"""
import random, socket, struct, sys, time
end = time.monotonic() + float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
name = b"\x04_ipp\x04_tcp\x05local\x00"
while time.monotonic() < end:
    s.sendto(struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0) + name + struct.pack("!HH", 12, 1),
             ("224.0.0.251", 5353))
    time.sleep(random.uniform(1.0, 2.0))
"""


def capture(ns, path):
    return subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-i", "any", "-w", path, "-U",
                             "-s", "2048", "udp", "port", "5353"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def qname(dns, at):
    """The name at AT (compression pointers followed), and the offset after it in place."""
    labels, after, jumps = [], None, 0
    while at < len(dns):
        n = dns[at]
        if n == 0:
            return ".".join(labels) + ".", (at + 1 if after is None else after)
        if n & 0xC0:
            if at + 1 >= len(dns) or jumps >= 64:
                break
            if after is None:
                after = at + 2
            at, jumps = ((n & 0x3F) << 8) | dns[at + 1], jumps + 1
            continue
        labels.append(dns[at + 1:at + 1 + n].decode(errors="replace"))
        at += 1 + n
    return None, at


def browse_queries(path, t0_wall):
    """(time since t0_wall, family) of each query the program sent that asks PTR _http._tcp."""
    data = open(path, "rb").read()
    if len(data) < 24:
        return []
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    nano = data[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    link = struct.unpack(endian + "I", data[20:24])[0]
    at, out = 24, []
    while at + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        t = sec + frac / (1e9 if nano else 1e6)
        if link == 113:  # Linux cooked capture
            if struct.unpack("!H", frame[0:2])[0] != 4:  # sent by us
                continue
            offset, ethertype = 16, frame[14:16]
        elif link == 276:  # Linux cooked capture v2
            if frame[10] != 4:
                continue
            offset, ethertype = 20, frame[0:2]
        else:
            continue
        ip = frame[offset:]
        if ethertype == b"\x08\x00":
            family, udp = "v4", ip[(ip[0] & 15) * 4:]
        elif ethertype == b"\x86\xdd" and ip[6] == 17:
            family, udp = "v6", ip[40:]
        else:
            continue
        dns = udp[8:]
        if len(dns) < 12 or dns[2] & 0x80:
            continue
        pos = 12
        for _ in range(struct.unpack("!H", dns[4:6])[0]):
            name, pos = qname(dns, pos)
            if name is None or pos + 4 > len(dns):
                break
            qtype = struct.unpack("!H", dns[pos:pos + 2])[0]
            pos += 4
            if qtype == 12 and name.lower() == "_http._tcp.local.":
                out.append((t - t0_wall, family))
                break
    return out


def clean_up(screen, procs, net, work):
    """Ends a scenario: its screen, its processes, its namespaces and its files."""
    if screen:
        screen.close()
    for p in procs:
        p.kill()
        p.wait()
    net.close()
    subprocess.run(["rm", "-rf", work])


def twolink(build, ttl=10, hold=None, other=None):
    ttl = int(ttl)
    hold = float(hold) if hold is not None else 4.0 * ttl
    net = Net()
    procs, screen = [], None
    work = tempfile.mkdtemp()
    try:
        br0, br1 = net.bridge(), net.bridge()
        app, mic_a, mic_b = net.host("app"), net.host("a"), net.host("b")
        port0 = net.attach(app, "eth0", "169.254.61.1/16", br0)
        net.attach(mic_a, "eth0", "169.254.61.2/16", br0)
        net.attach(app, "eth1", "169.254.61.3/16", br1)
        net.attach(mic_b, "eth0", "169.254.61.2/16", br1)
        same = ["--address", "169.254.61.2", "--count", "1", "--prefix", "kambelin-twin",
                "--ttl", str(ttl), "--announce"]
        procs.append(subprocess.Popen(
            ["ip", "netns", "exec", app, "tcpdump", "-l", "-n", "-tt", "-i", "eth0", "-Q", "in",
             "udp", "port", "5353"], stdout=open(os.path.join(work, "eth0.txt"), "w"),
            stderr=subprocess.DEVNULL))
        procs.append(responder(build, mic_a, *same))
        screen = Screen(app, os.path.join(build, "src", "kambelin-detect"))
        if not screen.until(30, lambda: screen.count() == 1):
            print("twolink: the microphone was not listed within 30 s")
            return 1
        print(f"twolink (TTL {ttl} s, PTR {os.environ.get('KD_PTR_TTL', '4500')} s): listed from eth0 after "
              f"{screen.frames[-1][0] - screen.start:.2f} s: {screen.lines()[0]}")
        if other:
            same[1] = other
        procs.append(responder(build, mic_b, *same))
        screen.until(3)
        before = len(screen.frames)
        quiet_at = time.monotonic()
        net.quiet(port0, True)
        rx = rx_packets(app, "eth0"), rx_packets(app, "eth1")
        screen.until(hold)
        rx = rx_packets(app, "eth0") - rx[0], rx_packets(app, "eth1") - rx[1]
        quiet_wall = time.time() - hold
        with open(os.path.join(work, "eth0.txt")) as f:
            mdns0 = sum(1 for l in f if l.split() and float(l.split()[0]) > quiet_wall + 0.5)
        frames = screen.frames[before:]
        missing = [t - quiet_at for t, f in frames if "ip: " not in f]
        print(f"  eth0 quiet for {hold:.0f} s ({hold / ttl:.1f} record lifetimes): "
              f"{len(frames)} redraws, {len(missing)} frames without the microphone; packets received "
              f"meanwhile on eth0 {rx[0]} (mDNS: {mdns0}), on eth1 {rx[1]}")
        for t, f in frames:
            print(f"    +{t - quiet_at:6.2f} s  {' | '.join(shown(f)) or '(empty list)'}")
        print(f"  at the end: {' | '.join(screen.lines()) or '(empty list)'}")
        return 0
    finally:
        clean_up(screen, procs, net, work)


def outage(build, count=10, ttl=20, down=60, chatter=1):
    count, ttl, down, chatter = int(count), int(ttl), float(down), int(chatter)
    net = Net()
    procs, screen = [], None
    work = tempfile.mkdtemp()
    try:
        br = net.bridge()
        app, mics = net.host("app"), net.host("mics")
        port = net.attach(app, "eth0", "169.254.62.1/16", br)
        net.attach(mics, "eth0", "169.254.62.2/16", br)
        pcap = os.path.join(work, "app.pcap")
        procs.append(capture(app, pcap))
        time.sleep(1)
        t0_wall, t0 = time.time(), time.monotonic()
        procs.append(responder(build, mics, "--address", "169.254.62.2", "--count", str(count),
                               "--prefix", "kambelin-out", "--ttl", str(ttl), "--announce"))
        if chatter:
            talk = net.host("talk")
            net.attach(talk, "eth0", "169.254.62.4/16", br)
            procs.append(subprocess.Popen(
                ["ip", "netns", "exec", talk, sys.executable, "-c", CHATTER,
                 str(SETTLE_LIMIT * 2 + down)]))
        screen = Screen(app, os.path.join(build, "src", "kambelin-detect"))
        if not screen.until(60, lambda: screen.count() == count):
            print(f"outage: {screen.count()} of {count} listed after 60 s")
            return 1
        screen.until(2)
        cut = time.monotonic()
        net.quiet(port, True)
        rx = rx_packets(app, "eth0")
        leaving = []
        seen = count
        end = cut + down
        while time.monotonic() < end:
            screen.pump(0.1)
            if screen.count() < seen:
                seen = screen.count()
                leaving.append((time.monotonic() - cut, seen))
        lift = time.monotonic()
        rx = rx_packets(app, "eth0") - rx
        net.quiet(port, False)
        healed = screen.until(SETTLE_LIMIT, lambda: screen.count() == count)
        heal = time.monotonic() - lift
        time.sleep(1)
        procs[0].send_signal(signal.SIGINT)
        procs[0].wait()
        procs.pop(0)
        queries = [(t - (lift - t0), fam) for t, fam in browse_queries(pcap, t0_wall)
                   if t >= lift - t0 - down]
        print(f"outage: {count} microphones, TTL {ttl} s (PTR {os.environ.get('KD_PTR_TTL', '4500')} s), mDNS to the program dropped for "
              f"{down:.0f} s ({rx} packets received meanwhile), chatter "
              f"{'every 1-2 s' if chatter else 'none'}")
        print("  left the screen at   " + (", ".join(f"{t:.1f} s ({n} left)" for t, n in leaving)
                                           or "none left") + " into the outage")
        print(f"  after lifting        " +
              (f"all {count} listed after {heal:.2f} s" if healed else
               f"only {screen.count()} of {count} after {heal:.0f} s"))
        print("  browse queries sent  (s from lifting, family) " +
              ", ".join(f"{t:+.1f} {f}" for t, f in queries if t > -down))
        return 0
    finally:
        clean_up(screen, procs, net, work)


def app_and_mics(net, prefix):
    """The program's host and the microphones' host, their eth0 at PREFIX.1 and PREFIX.2 on one
    bridge."""
    br = net.bridge()
    app, mics = net.host("app"), net.host("mics")
    net.attach(app, "eth0", f"{prefix}.1/16", br)
    net.attach(mics, "eth0", f"{prefix}.2/16", br)
    return app, mics


def leave(build, count=20, ttl=8, gap=1.5):
    count, ttl, gap = int(count), int(ttl), float(gap)
    net = Net()
    procs, mics_procs, screen = [], [], None
    work = tempfile.mkdtemp()
    try:
        app, mics = app_and_mics(net, "169.254.63")
        pcap = os.path.join(work, "app.pcap")
        procs.append(capture(app, pcap))
        time.sleep(1)
        t0_wall, t0 = time.time(), time.monotonic()
        for i in range(count):
            mics_procs.append(responder(build, mics, "--address", f"169.254.63.{10 + i}",
                                        "--count", "1", "--prefix", f"kambelin-leave-{i:02d}",
                                        "--txt", f"mac=00:1b:66:10:00:{i:02x}",
                                        "--txt", f"serial=LEAVE-{i:02d}",
                                        "--ttl", str(ttl), "--announce"))
        screen = Screen(app, os.path.join(build, "src", "kambelin-detect"))
        if not screen.until(60, lambda: screen.count() == count):
            print(f"leave: {screen.count()} of {count} listed after 60 s")
            return 1
        screen.until(ttl)  # past the first refreshes
        begin = time.monotonic()
        for i, p in enumerate(mics_procs):
            p.kill()
            p.wait()
            screen.until(max(0.0, begin + (i + 1) * gap - time.monotonic()))
        mics_procs = []
        first = [t for t, f in screen.frames if t > begin and f.count("ip: ") < count]
        screen.until(SETTLE_LIMIT, lambda: screen.count() == 0)
        empty = time.monotonic()
        origin = first[0] if first else begin
        screen.until(max(0.0, origin + 61 - time.monotonic()))
        procs[0].send_signal(signal.SIGINT)
        procs[0].wait()
        procs.pop(0)
        queries = [(t - (origin - t0), fam) for t, fam in browse_queries(pcap, t0_wall)]
        window = [(t, f) for t, f in queries if 0 <= t < 60]
        print(f"leave: {count} microphones (TTL {ttl} s, PTR {os.environ.get('KD_PTR_TTL', '4500')} s) ended {gap} s apart without goodbye; "
              f"the first left the screen {origin - begin:.1f} s after the first ended, the list "
              f"was empty after {empty - origin:.1f} s more")
        for fam in ("v4", "v6"):
            times = [t for t, f in window if f == fam]
            gaps = [b - a for a, b in zip(times, times[1:])]
            print(f"  browse queries {fam} in the 60 s after the first left: {len(times)}"
                  f" at {', '.join(f'{t:.1f}' for t in times)}; gaps "
                  f"{', '.join(f'{g:.1f}' for g in gaps)}")
        return 0
    finally:
        clean_up(screen, procs + mics_procs, net, work)


def move(build, how="carrier", case="same"):
    net = Net()
    procs, screen = [], None
    work = tempfile.mkdtemp()
    try:
        br = net.bridge()
        app, mics, new = net.host("app"), net.host("mics"), net.host("new")
        port = net.attach(app, "eth0", "169.254.64.1/16", br)
        net.attach(mics, "eth0", "169.254.64.2/16", br)
        net.attach(new, "eth0", "169.254.64.3/16", br)
        room = responder(build, mics, "--address", "169.254.64.2", "--count", "3", "--prefix",
                         "kambelin-old", "--ttl", "120", "--announce")
        procs.append(room)
        screen = Screen(app, os.path.join(build, "src", "kambelin-detect"))
        if not screen.until(30, lambda: screen.count() == 3):
            print(f"move: {screen.count()} of 3 listed after 30 s")
            return 1

        def link(state):
            if how == "carrier":
                run("ip", "link", "set", port, state)
            else:
                run("ip", "netns", "exec", app, "ip", "link", "set", "eth0", state)

        t0 = screen.start
        screen.until(max(0.0, t0 + 10 - time.monotonic()))
        before = len(screen.frames)
        link("down")
        down_at = time.monotonic()
        if case == "moved":
            screen.until(2)
            room.kill()
            room.wait()
            procs.remove(room)
            procs.append(responder(build, new, "--address", "169.254.64.3", "--count", "1",
                                   "--prefix", "kambelin-new", "--txt", "mac=00:1b:66:64:00:03",
                                   "--txt", "serial=NEW-MIC", "--ttl", "120", "--announce"))
        screen.until(max(0.0, down_at + (10 if case == "moved" else 8) - time.monotonic()))
        link("up")
        back = time.monotonic()
        # The old room's microphones show serials 100000-100002, the new one NEW-MIC.
        old_gone = lambda: screen.frames and not any("serial: 10000" in l for l in screen.lines())
        new_in = lambda: any("NEW-MIC" in l for l in screen.lines())
        screen.until(40, (lambda: old_gone() and new_in()) if case == "moved" else (lambda: False))
        t_new = next((t - back for t, f in screen.frames[before:] if "NEW-MIC" in f), None)
        t_gone = next((t - back for t, f in screen.frames[before:]
                       if t >= back and "serial: 10000" not in f), None)
        print(f"move ({how}, {case}): link down at 10 s for {back - down_at:.1f} s; "
              f"{len(screen.frames) - before} redraws from going down to the end")
        for t, f in screen.frames[before:]:
            print(f"    {t - back:+7.2f} s from link back  {' | '.join(shown(f)) or '(empty list)'}")
        if case == "moved":
            print(f"  new microphone on screen {t_new:.2f} s after link back" if t_new is not None
                  else "  new microphone not listed within 40 s")
            print(f"  silent ones gone {t_gone:.2f} s after link back" if t_gone is not None
                  else "  silent ones still listed 40 s after link back")
        return 0
    finally:
        clean_up(screen, procs, net, work)


def listed(frame):
    """(serial, detected-at) of each listed line of a frame, in screen order."""
    out = []
    for l in shown(frame):
        serial = re.search(r"serial: (\S+)", l)
        detected = re.search(r"detected at: (\S+)", l)
        out.append((serial.group(1) if serial else l, detected.group(1) if detected else ""))
    return out


def lossy(build, loss=30, seconds=300, count=10, ttl=20):
    loss, seconds, count, ttl = int(loss), float(seconds), int(count), int(ttl)
    txt_ttl = os.environ.get("KD_TXT_TTL", "4500")
    net = Net()
    procs, mics_procs, screen = [], [], None
    work = tempfile.mkdtemp()
    try:
        app, mics = app_and_mics(net, "169.254.65")
        pcap = os.path.join(work, "app.pcap")
        procs.append(subprocess.Popen(["ip", "netns", "exec", app, "tcpdump", "-i", "eth0", "-w",
                                       pcap, "-U", "-s", "2048", "udp", "port", "5353"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        for i in range(count):
            mics_procs.append(responder(build, mics, "--address", f"169.254.65.{10 + i}",
                                        "--count", "1", "--prefix", f"kambelin-lossy-{i:02d}",
                                        "--txt", f"mac=00:1b:66:65:00:{i:02x}",
                                        "--txt", f"serial=LOSSY-{i:02d}",
                                        "--ttl", str(ttl), "--txt-ttl", txt_ttl, "--announce"))
        screen = Screen(app, os.path.join(build, "src", "kambelin-detect"))
        if not screen.until(60, lambda: screen.count() == count):
            print(f"lossy: {screen.count()} of {count} listed after 60 s")
            return 1
        screen.until(2)
        first = listed(screen.frames[-1][1])
        nft = ["ip", "netns", "exec", app, "nft"]
        run(*nft, "add", "table", "inet", "kdloss")
        run(*nft, "add", "chain", "inet", "kdloss", "in",
            "{ type filter hook input priority 0 ; }")
        run(*nft, "add", "rule", "inet", "kdloss", "in", "udp", "sport", "5353", "counter")
        run(*nft, "add", "rule", "inet", "kdloss", "in", "udp", "sport", "5353", "numgen",
            "random", "mod", "100", "<", str(loss), "counter", "drop")
        begin, begin_wall = time.monotonic(), time.time()
        frames_before = len(screen.frames)
        victim = count // 2
        screen.until(seconds / 2)
        killed = time.monotonic()
        mics_procs[victim].kill()
        mics_procs[victim].wait()
        screen.until(max(0.0, begin + seconds - time.monotonic()))
        end, end_wall = time.monotonic(), time.time()
        counters = subprocess.run([*nft, "list", "table", "inet", "kdloss"], capture_output=True,
                                  text=True, check=True).stdout
        run(*nft, "delete", "table", "inet", "kdloss")
        procs[0].send_signal(signal.SIGINT)
        procs[0].wait()
        procs.pop(0)

        gone_serial = f"LOSSY-{victim:02d}"
        order = [serial for serial, _ in first]
        times = dict(first)

        def present(t):
            return [x for x in order if x != gone_serial or t < killed]

        def judge(t, frame):
            rows = listed(frame)
            shown_serials = [serial for serial, _ in rows]
            lacking = [x for x in present(t) if x not in shown_serials]
            kept = [x for x in shown_serials if x in order and x != gone_serial]
            reordered = kept != [x for x in order if x in kept and x != gone_serial]
            new_times = [serial for serial, at in rows if times.get(serial, at) != at]
            return lacking, reordered, new_times

        frames = screen.frames[frames_before:]
        lacking_frames, reorders, retimed = [], 0, set()
        for t, f in frames:
            lacking, reordered, new_times = judge(t, f)
            if lacking:
                lacking_frames.append((t - begin, lacking))
            reorders += reordered
            retimed.update(new_times)
        captures = lacking_captures = 0
        index = frames_before - 1
        at = begin + 1
        while at <= end:
            while index + 1 < len(screen.frames) and screen.frames[index + 1][0] <= at:
                index += 1
            captures += 1
            lacking_captures += bool(judge(at, screen.frames[index][1])[0])
            at += 1
        left = next((t for t, f in frames if t >= killed and gone_serial not in f), None)
        back = left is not None and any(gone_serial in f for t, f in frames if t > left)
        counted = [int(n) for n in re.findall(r"counter packets (\d+)", counters)]
        sent = [t for t, _ in mdns_capture.queries(pcap) if begin_wall <= t <= end_wall]
        print(f"lossy: {count} microphones (SRV and A TTL {ttl} s, TXT {txt_ttl} s, PTR "
              f"{os.environ.get('KD_PTR_TTL', '4500')} s), "
              f"{loss} % of the mDNS datagrams to the program dropped for {seconds:.0f} s "
              f"({counted[1] if len(counted) > 1 else '?'} of {counted[0] if counted else '?'} "
              f"dropped); {gone_serial} lost power at {killed - begin:.0f} s")
        print(f"  frames {len(frames)}, lacking a present microphone {len(lacking_frames)}; "
              f"1 s captures {captures}, lacking one {lacking_captures}")
        for t, lacking in lacking_frames:
            print(f"    +{t:6.1f} s lacking {', '.join(lacking)}")
        print(f"  frames reordering the list {reorders}; microphones given a new time "
              f"{len(retimed)}{' (' + ', '.join(sorted(retimed)) + ')' if retimed else ''}")
        print(f"  {gone_serial} left the screen " +
              (f"{left - killed:.2f} s after it lost power; came back: {'yes' if back else 'no'}"
               if left is not None else "never"))
        print(f"  query packets sent {len(sent)} ({len(sent) * 60 / seconds:.1f} per minute)")
        return 0
    finally:
        clean_up(screen, procs + mics_procs, net, work)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("twolink", "outage", "leave", "move", "lossy"):
        print(__doc__, file=sys.stderr)
        return 2
    run_isolated(__file__)
    if os.geteuid() != 0:
        print("links: needs root", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[2])
    if not os.environ.get("KD_RESPONDER") and tool(build, "kd_test_responder") is None:
        print(f"links: {build}/tools.txt lists no built kd_test_responder: build that target",
              file=sys.stderr)
        return 2
    random.seed(ID)
    scenarios = {"twolink": twolink, "outage": outage, "leave": leave, "move": move,
                 "lossy": lossy}
    return scenarios[sys.argv[1]](build, *sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
