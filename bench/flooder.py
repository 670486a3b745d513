#!/usr/bin/env python3
"""A bounded mDNS flood, for bench/flood.sh: RATE datagrams per second for SECONDS to 224.0.0.251
port 5353 on one interface, then it stops by itself. Run it only inside a test namespace.

MIX "mixed" (the default), in a fixed rotation of 20 datagrams:
  12  a new service that looks like a microphone: PTR, SRV, TXT (a unique name, MAC and serial)
      and the A record of a unique host, as a responder announces it
   3  a goodbye (TTL 0) for one of the services announced before
   2  a new service of another kind (not a microphone): PTR only, never resolvable
   3  garbage: random bytes, a truncated response, a compression loop
MIX "foreign" holds no microphones, as a busy venue network of other makers' devices:
  12  a new service of another kind (printers, cameras, AV gear), complete as a responder
      announces it: PTR, SRV, TXT and the A record of a unique host
   3  a goodbye (TTL 0) for one of those announced before
   2  a new service of another kind: PTR only, never resolvable
   3  garbage, as above
MIX "ptr-foreign": every datagram the PTR alone of a new service of another maker
  ("printer-ptr-N"; no SRV, TXT or address ever comes: answers cut short by size look like this).
MIX "ptr-kambelin": the same with names that pass the program's name test ("kambelin-ptr-N").
MIX "spoofed": every datagram a new complete spoofed microphone, as a responder announces it (PTR,
  SRV, TXT and A; its own name, host and MAC; every record's TTL 120 s): one host that fills the
  list with fakes.

Usage: bench/flooder.py IFACE RATE SECONDS [MIX]
Prints one line at the end: sent=N seconds=S rate=R errors=E
"""

import random
import socket
import struct
import sys
import time

GROUP = ("224.0.0.251", 5353)
SERVICE = b"\x05_http\x04_tcp\x05local\x00"  # _http._tcp.local.
PTR_TTL, HOST_TTL = 4500, 120


def label(text):
    data = text.encode()
    return bytes([len(data)]) + data


def record(name, rtype, ttl, rdata, flush=False):
    rclass = 0x8001 if flush else 0x0001
    return name + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def response(answers, additionals=()):
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additionals))
    return header + b"".join(answers) + b"".join(additionals)


FOREIGN = ("printer", "camera", "dante-amp", "projector", "nas")


def service(n, ttl_scale=1, foreign=False, ptr_ttl=PTR_TTL):
    prefix = f"{FOREIGN[n % len(FOREIGN)]}-flood" if foreign else "kambelin-flood"
    instance = label(f"{prefix}-{n}") + SERVICE
    host = label(f"flood-host-{n}") + b"\x05local\x00"
    mac = f"mac=02:fd:{n >> 24 & 255:02x}:{n >> 16 & 255:02x}:{n >> 8 & 255:02x}:{n & 255:02x}"
    txt = b"".join(label(s) for s in (mac, f"serial=FLOOD-{n:08d}", "con_type=ethernet"))
    address = bytes([10, 200 + (n >> 16 & 31), n >> 8 & 255, n & 255])
    return response(
        [record(SERVICE, 12, ptr_ttl * ttl_scale, instance)],
        [
            record(instance, 33, HOST_TTL * ttl_scale, struct.pack("!HHH", 0, 0, 80) + host, True),
            record(instance, 16, HOST_TTL * ttl_scale, txt, True),
            record(host, 1, HOST_TTL * ttl_scale, address, True),
        ],
    )


def other(n):
    return response([record(SERVICE, 12, PTR_TTL, label(f"printer-flood-{n}") + SERVICE)])


def ptr_only(n, prefix):
    return response([record(SERVICE, 12, PTR_TTL, label(f"{prefix}-ptr-{n}") + SERVICE)])


def garbage(rng, n):
    kind = n % 3
    if kind == 0:
        return rng.randbytes(rng.randrange(12, 600))
    if kind == 1:
        whole = service(n)
        return whole[: rng.randrange(12, len(whole))]
    # A name that points at itself.
    return struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\xc0\x0c" + b"\x00\x0c\x00\x01" * 3


def main():
    mixes = ([], ["mixed"], ["foreign"], ["ptr-foreign"], ["ptr-kambelin"], ["spoofed"])
    if len(sys.argv) not in (4, 5) or sys.argv[4:] not in mixes:
        print(__doc__, file=sys.stderr)
        return 2
    iface, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    foreign = sys.argv[4:] == ["foreign"]
    spoofed = sys.argv[4:] == ["spoofed"]
    ptr_prefix = {"ptr-foreign": "printer", "ptr-kambelin": "kambelin"}.get(sys.argv[4] if
                                                                          len(sys.argv) > 4 else "")
    if not 0 < rate <= 100000 or not 0 < seconds <= 600:
        print("flooder: RATE in (0, 100000], SECONDS in (0, 600]", file=sys.stderr)
        return 2
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", 5353))
    index = socket.if_nametoindex(iface)
    # struct ip_mreqn: the interface by index, as the engine does it.
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                    struct.pack("=4s4si", bytes(4), bytes(4), index))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    rng = random.Random(5353)
    total = int(rate * seconds)
    start = time.monotonic()
    deadline = start + seconds + 5  # a slow machine stops anyway
    sent = errors = new = 0
    for i in range(total):
        slot = i % 20
        if ptr_prefix:
            packet = ptr_only(i, ptr_prefix)
            new += 1
        elif spoofed:
            packet = service(new, ptr_ttl=HOST_TTL)
            new += 1
        elif slot < 12:
            packet = service(new, foreign=foreign)
            new += 1
        elif slot < 15:
            packet = service(rng.randrange(max(new, 1)), ttl_scale=0, foreign=foreign)
        elif slot < 17:
            packet = other(i)
        else:
            packet = garbage(rng, i)
        due = start + i / rate
        now = time.monotonic()
        if now > deadline:
            break
        if due > now:
            time.sleep(due - now)
        try:
            sock.sendto(packet, GROUP)
            sent += 1
        except OSError:
            errors += 1
    elapsed = time.monotonic() - start
    print(f"sent={sent} seconds={elapsed:.2f} rate={sent / elapsed:.0f} errors={errors} "
          f"services={new}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
