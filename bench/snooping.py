#!/usr/bin/env python3
"""A switch that snoops IGMP/MLD with no querier on the link: are the microphones kept?

Such a switch forwards a group to a port only for a while after the port's last membership
report (about 260 s on real switches), and with no querier nothing asks the hosts to report again.
Emulated with nftables' bridge family on the test bridge: mDNS multicast frames (01:00:5e:00:00:fb,
33:33:00:00:00:fb) towards the program's port are dropped unless that port sent an IGMP (resp.
MLD) report within HOLD s. The program's side is kd_watch (the engine with its events printed)
with its group memberships joined again every RENEWAL ms (the engine's default is 60000, for real
switches; 0: never, as before); avahi-daemon publishes 3 dual-stack microphones whose records live
120 s, on another port. A third stream, a datagram to each group every 100 ms from the
microphones' host, counted by a socket of the program's host that joined nothing itself, shows
whether anything towards the program is lost, by the switch or by the host while it renews.

Per run, for SECONDS s from the engine's start: the microphones added and removed (kept: listed at
the end), the reports the program's host sent (tcpdump on its interface) and those the switch
heard, the mDNS frames the switch dropped towards it, and the stream's datagrams lost per family.
The script re-runs itself in a private network namespace; nothing reaches the real network, every
process it starts ends by itself or at its end.

Usage (root): bench/snooping.py BUILD [HOLD [SECONDS [RENEWAL [RUNS]]]]
  defaults: HOLD 30 s, SECONDS 180, RENEWAL 20000 ms, RUNS 3; BUILD holds tools.txt (kd_watch)
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from build_tools import tool
from isolation import run_isolated

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTNET = os.path.join(ROOT, "tests", "tools", "testnet")
ID = os.getpid()
BRIDGE = "kdsbr0"
APP_PORT = "kdsp0"

RULES = """table bridge kd_snoop {{
  counter reports4 {{}}
  counter reports6 {{}}
  counter dropped4 {{}}
  counter dropped6 {{}}
  set heard4 {{ type ifname; flags timeout; timeout {hold}s; }}
  set heard6 {{ type ifname; flags timeout; timeout {hold}s; }}
  chain forward {{
    type filter hook forward priority 0; policy accept;
    iifname "{port}" igmp type {{ membership-report-v1, membership-report-v2, membership-report-v3 }} update @heard4 {{ iifname }} counter name reports4
    iifname "{port}" icmpv6 type {{ mld-listener-report, mld2-listener-report }} update @heard6 {{ iifname }} counter name reports6
    oifname "{port}" ether daddr 01:00:5e:00:00:fb oifname != @heard4 counter name dropped4 drop
    oifname "{port}" ether daddr 33:33:00:00:00:fb oifname != @heard6 counter name dropped6 drop
  }}
}}
"""

# Sends "s4 N" to 224.0.0.251 and "s6 N" to ff02::fb every 0.1 s for argv[1] s.
SENDER = r"""
import socket, sys, time
scope = socket.if_nametoindex("eth0")
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
end, n = time.monotonic() + float(sys.argv[1]), 0
while time.monotonic() < end:
    s4.sendto(b"s4 %d" % n, ("224.0.0.251", 5353))
    s6.sendto(b"s6 %d" % n, ("ff02::fb", 5353, 0, scope))
    n += 1
    time.sleep(0.1)
print(n)
"""

# Counts the stream's datagrams on port 5353 (no group joined here) for argv[1] s.
RECEIVER = r"""
import select, socket, sys, time
socks = []
for family, any_address in ((socket.AF_INET, ""), (socket.AF_INET6, "::")):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((any_address, 5353))
    socks.append(s)
seen = {b"s4": set(), b"s6": set()}
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for s in select.select(socks, [], [], 0.2)[0]:
        data = s.recv(9000)
        kind, _, n = data.partition(b" ")
        if kind in seen and n.isdigit():
            seen[kind].add(int(n))
print(len(seen[b"s4"]), len(seen[b"s6"]))
"""


def run(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


def counter(name):
    out = subprocess.run(["nft", "list", "counter", "bridge", "kd_snoop", name],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"packets (\d+)", out)
    return int(m.group(1)) if m else -1


def reports_sent(pcap):
    """The IGMP and MLD reports in a capture that join the group (IGMPv3/MLDv2 to_ex records, or
    an older version's report), and those that leave it (to_in, or a leave/done message):
    ((IGMP joins, MLD joins), (IGMP leaves, MLD leaves))."""
    text = subprocess.run(["tcpdump", "-r", pcap, "-nn", "-v"], capture_output=True,
                          text=True).stdout
    joins, leaves = [0, 0], [0, 0]
    for line in text.splitlines():
        family = 0 if "igmp" in line else 1 if "multicast listener" in line else None
        if family is None:
            continue
        if "to_in" in line or "leave" in line or "done" in line:
            leaves[family] += 1
        elif "report" in line:
            joins[family] += 1
    return tuple(joins), tuple(leaves)


def one_run(build, hold, seconds, renewal, index):
    app, mics = f"kdsnoop-{ID}-{index}-app", f"kdsnoop-{ID}-{index}-mics"
    work = tempfile.mkdtemp()
    procs = []
    try:
        run("ip", "link", "add", BRIDGE, "type", "bridge", "mcast_snooping", "0")
        run("ip", "link", "set", BRIDGE, "up")
        for ns, address, port in ((app, "169.254.90.1/16", APP_PORT),
                                  (mics, "169.254.90.2/16", "kdsp1")):
            run(TESTNET, "host", ns)
            run(TESTNET, "link", ns, "eth0", address, "-", port, "-")
            run("ip", "link", "set", port, "master", BRIDGE)
        subprocess.run(["nft", "-f", "-"], input=RULES.format(hold=hold, port=APP_PORT),
                       text=True, check=True)
        avahi = os.path.join(work, "avahi")
        for i in range(1, 4):
            run(TESTNET, "service", avahi, f"mic{i}", f"kambelin-snoop-{i}", "_http._tcp", "80",
                f"mac=00:1b:66:00:90:0{i}", f"serial=90-{i}", "con_type=ethernet")
        run(TESTNET, "avahi-start", mics, avahi, "eth0")
        run(TESTNET, "avahi-wait", avahi, "3")

        pcap = os.path.join(work, "reports.pcap")
        procs.append(subprocess.Popen(
            ["ip", "netns", "exec", app, "tcpdump", "-i", "eth0", "-Q", "out", "-U", "-w", pcap,
             "igmp or (ip6 and ip6[6] == 0)"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        receiver = subprocess.Popen(["ip", "netns", "exec", app, sys.executable, "-c", RECEIVER,
                                     str(seconds + 2)], stdout=subprocess.PIPE, text=True)
        procs.append(receiver)
        time.sleep(1)
        # What the switch saw before the program started (the hosts coming up, avahi's first
        # announcements) is no part of the figures.
        run("nft", "reset", "counters", "table", "bridge", "kd_snoop")
        watch = subprocess.Popen(["ip", "netns", "exec", app, tool(build, "kd_watch"),
                                  str(seconds), "_http._tcp.local.", str(renewal)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(watch)
        started = time.monotonic()
        # The stream starts once the program holds both groups: what the switch dropped until
        # then was sent to a host that had not joined yet.
        joined = lambda: all(group in subprocess.run(
            ["ip", "netns", "exec", app, "cat", table], capture_output=True, text=True).stdout
            for table, group in (("/proc/net/igmp", "FB0000E0"),
                                 ("/proc/net/igmp6", "ff0200000000000000000000000000fb")))
        while not joined() and time.monotonic() - started < 10:
            time.sleep(0.01)
        before = (counter("dropped4"), counter("dropped6"))
        sender = subprocess.Popen(["ip", "netns", "exec", mics, sys.executable, "-c", SENDER,
                                   str(seconds)], stdout=subprocess.PIPE, text=True)
        procs.append(sender)
        events = []
        for line in watch.stdout:
            fields = line.split()
            if len(fields) >= 3 and fields[1] in ("added", "removed"):
                events.append((time.monotonic() - started, fields[1], fields[2]))
        watch.wait()
        sent = int(sender.communicate()[0].split()[0])
        got4, got6 = (int(x) for x in receiver.communicate()[0].split())
        time.sleep(1)
        procs[0].terminate()
        procs[0].wait()
        (join4, join6), (leave4, leave6) = reports_sent(pcap)
        listed = set()
        for _, kind, name in events:
            (listed.add if kind == "added" else listed.discard)(name)
        removals = [t for t, kind, _ in events if kind == "removed"]
        print(f"run {index + 1}: hold {hold} s, renewal {renewal} ms, {seconds} s: "
              f"{sum(1 for e in events if e[1] == 'added')} added, {len(removals)} removed"
              + (f" (first at {removals[0]:.0f} s)" if removals else "")
              + f", {len(listed)} of 3 kept")
        print(f"  reports sent: {join4} IGMP, {join6} MLD that join (and {leave4}, {leave6} that "
              f"leave, at the end); heard by the switch: {counter('reports4')} IGMP, "
              f"{counter('reports6')} MLD")
        print(f"  frames the switch dropped towards the program once it had joined: "
              f"{counter('dropped4') - before[0]} IPv4, {counter('dropped6') - before[1]} IPv6 "
              f"(before: {before[0]}, {before[1]})")
        print(f"  stream datagrams lost: {sent - got4} of {sent} IPv4, {sent - got6} of {sent} IPv6")
        sys.stdout.flush()
        return len(listed)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        run(TESTNET, "avahi-kill", os.path.join(work, "avahi"))
        subprocess.run(["nft", "delete", "table", "bridge", "kd_snoop"], stderr=subprocess.DEVNULL)
        subprocess.run([TESTNET, "del", app, mics])
        subprocess.run(["ip", "link", "del", BRIDGE], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", work])


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    run_isolated(__file__)
    build = os.path.abspath(sys.argv[1])
    if tool(build, "kd_watch") is None:
        print(f"snooping: {build}/tools.txt lists no built kd_watch: build that target",
              file=sys.stderr)
        return 2
    given = [int(a) for a in sys.argv[2:6]]
    hold, seconds, renewal, runs = given + [30, 180, 20000, 3][len(given):]
    kept = [one_run(build, hold, seconds, renewal, i) for i in range(runs)]
    print(f"microphones kept: {kept}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
