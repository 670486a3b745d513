#!/usr/bin/env python3
"""Counts the mDNS queries in a tcpdump capture (Ethernet, or Linux "any" cooked): query packets
(QR clear) and their questions in a time window, and the questions naming a given instance
prefix (e.g. "printer-ptr-"). Reads only the file; sends nothing.

Usage: bench/mdns_capture.py FILE [START END [PREFIX]]   (START, END: epoch seconds)
Prints: packets=N questions=Q naming=M
"""

import struct
import sys


def _name(data, offset):
    """The name at offset, and the offset right after it in place; None when malformed."""
    labels, jumps, after = [], 0, None
    while offset < len(data):
        length = data[offset]
        if length == 0:
            return b".".join(labels), (offset + 1 if after is None else after)
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(data) or jumps > 64:
                return None
            if after is None:
                after = offset + 2
            offset = ((length & 0x3F) << 8) | data[offset + 1]
            jumps += 1
            continue
        labels.append(data[offset + 1:offset + 1 + length])
        offset += 1 + length
    return None


def questions(dns):
    """The questions (name, type) of a query, or None when it is no query."""
    if len(dns) < 12:
        return None
    flags, qdcount = struct.unpack("!H H", dns[2:6])
    if flags & 0x8000:
        return None
    names, offset = [], 12
    for _ in range(qdcount):
        parsed = _name(dns, offset)
        if parsed is None:
            break
        offset = parsed[1]
        if offset + 4 > len(dns):
            break
        names.append((parsed[0], struct.unpack("!H", dns[offset:offset + 2])[0]))
        offset += 4
    return names


def _udp_payload(frame, linktype, sender=None):
    if linktype == 1:  # Ethernet
        ethertype, rest = struct.unpack("!H", frame[12:14])[0], frame[14:]
    elif linktype == 113:  # Linux cooked
        ethertype, rest = struct.unpack("!H", frame[14:16])[0], frame[16:]
    else:
        return None
    if ethertype == 0x0800 and len(rest) >= 20 and rest[9] == 17:
        udp, source = rest[(rest[0] & 0x0F) * 4:], rest[12:16]
    elif ethertype == 0x86DD and len(rest) >= 40 and rest[6] == 17:
        udp, source = rest[40:], rest[8:24]
    else:
        return None
    if sender is not None and not sender(source):
        return None
    if len(udp) < 8 or struct.unpack("!H", udp[2:4])[0] != 5353:
        return None
    return udp[8:]


def queries(path, sender=None):
    """(time, questions) of every mDNS query in the capture; only those whose IP source address
    (bytes) passes `sender`, when given."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    offset, out = 24, []
    while offset + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[offset:offset + 16])
        frame = data[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        t = sec + frac / (1e9 if nano else 1e6)
        payload = _udp_payload(frame, linktype, sender)
        asked = questions(payload) if payload is not None else None
        if asked is not None:
            out.append((t, asked))
    return out


def count(path, start=None, end=None, prefix=None):
    """Query packets, questions, and questions naming `prefix`, from START to END."""
    packets = total = naming = 0
    want = prefix.encode() if prefix else None
    for t, asked in queries(path):
        if (start is not None and t < start) or (end is not None and t > end):
            continue
        packets += 1
        total += len(asked)
        if want:
            naming += sum(1 for name, _ in asked if name.lower().startswith(want))
    return packets, total, naming


def main():
    if len(sys.argv) not in (2, 4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    start = float(sys.argv[2]) if len(sys.argv) > 2 else None
    end = float(sys.argv[3]) if len(sys.argv) > 3 else None
    prefix = sys.argv[4] if len(sys.argv) > 4 else None
    packets, questions, naming = count(sys.argv[1], start, end, prefix)
    print(f"packets={packets} questions={questions} naming={naming}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
