#!/usr/bin/env python3
"""An ARM package on a machine of its architecture: qemu-system-aarch64 (arm64) or
qemu-system-arm (armhf), software emulation of the virt machine, boots Debian's kernel of that
architecture with a small initramfs made here, holding the binary taken out of the .deb
(dpkg-deb -x), the shared libraries it needs from Debian's packages of the architecture, the
kernel's virtio-net modules and busybox-static as the init. The machine's network card
(virtio-net) is joined by a tap device to a network namespace made here, where avahi-daemon
publishes 3 microphones, each on an address of its own. The program, on the serial console, must
list all 3 with their IPv4 addresses, and end with status 0 when Enter is typed there.

The emulator runs only inside that namespace, which has nothing but its loopback and the tap:
nothing reaches the real network. Every wait is bounded. The time from the emulator's start to
all 3 listed is printed, not judged.

Usage: arm_vm.py arm64|armhf DEB GUEST TESTNET
  GUEST  Debian's kernel and busybox-static packages of the architecture, extracted
         (scripts/arm-test fetches them with apt-get download): GUEST/kernel/boot/vmlinuz-*,
         GUEST/kernel/lib/modules/*/..., GUEST/busybox/bin/busybox
Exit status 77 means skipped (not root, or avahi-daemon missing).
"""

import glob
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time


class Arch:
    """What differs between the architectures: the emulator and its processor, and where the
    binary's loader and libraries live (Debian multiarch)."""

    def __init__(self, triple, loader, qemu, cpu, machine):
        self.triple = triple
        # Debian's packages of the architecture, not the binary's build tree or the cross
        # toolchain.
        self.library_dirs = [f"/lib/{triple}", f"/usr/lib/{triple}"]
        self.loader = loader  # the binary's interpreter, /lib/<loader>
        self.qemu = qemu
        self.cpu = cpu
        self.machine = machine  # what uname -m says in the guest


ARCHES = {
    "arm64": Arch("aarch64-linux-gnu", "ld-linux-aarch64.so.1", "qemu-system-aarch64",
                  "max,pauth-impdef=on", "aarch64"),
    # A Cortex-A15: ARMv7-A with VFPv4 and NEON, like the Raspberry Pi 2's Cortex-A7. Debian's
    # armhf baseline, which the binary is built for (ARMv7-A, VFPv3-D16), is below both.
    "armhf": Arch("arm-linux-gnueabihf", "ld-linux-armhf.so.3", "qemu-system-arm", "cortex-a15",
                  "armv7l"),
}
ARCH = None  # the Arch of the run, set by main()

PID = os.getpid()
NS = f"kdarmvm{PID}"
TAP = "kdtap0"
HOST_ADDRESS = "169.254.90.1"
GUEST_ADDRESS = "169.254.90.2"
GUEST_MAC = "52:54:00:4b:44:02"
# Kernel modules the network card needs; their dependencies are read from the modules.
MODULES = ["virtio_mmio", "virtio_net"]

BOOT_BOUND = 300  # s: from the emulator's start to all 3 listed
EXIT_BOUND = 60  # s: from Enter to the machine's power-off
GUEST_BOUND = BOOT_BOUND + EXIT_BOUND + 30  # s: the guest powers itself off after this

# stem -> (instance name, its own host name and address, TXT items, con_type shown)
MICROPHONES = {
    "mic1": ("kambelin-rack-1", "kd-rack-1", "169.254.90.11",
             ["mac=00:1b:66:00:90:01", "serial=KB-900-0001", "con_type=ethernet"], "ethernet"),
    "mic2": ("kambelin-rack-2", "kd-rack-2", "169.254.90.12",
             ["mac=00:1b:66:00:90:02", "serial=KB-900-0002", "con_type=wifi"], "wifi"),
    "mic3": ("kambelin-rack-3", "kd-rack-3", "169.254.90.13",
             ["mac=00:1b:66:00:90:03", "serial=KB-900-0003"], " "),
}
PROMPT = "Scanning... Press enter to close..."
CLEAR = re.compile(r"\x1b\[H\x1b\[2?J(?:\x1b\[3J)?")
STATUS = re.compile(r"kd-guest: exit status (\d+)")

INIT = f"""#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /modules/order); do
  insmod "/modules/$module" || echo "kd-guest: insmod $module failed"
done
echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad
echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad
ip link set lo up
ip link set eth0 up || {{ echo "kd-guest: no network card"; poweroff -f; }}
ip addr add {GUEST_ADDRESS}/16 dev eth0
ip route add 224.0.0.0/4 dev eth0
echo "kd-guest: machine $(uname -m)"
echo "kd-guest: network up at $(cut -d' ' -f1 /proc/uptime) s"
ip addr show eth0
(sleep {GUEST_BOUND}; echo "kd-guest: bound reached, powering off"; poweroff -f) &
/usr/bin/kambelin-detect
echo "kd-guest: exit status $?"
poweroff -f
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, **kwargs)


def in_ns(*args, **kwargs):
    return run("ip", "netns", "exec", NS, *args, **kwargs)


class Cpio:
    """An initramfs image in the kernel's cpio format (newc), written without root: device
    nodes and ownership are set in the headers."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        fields = [self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1],
                  len(name) + 1, 0]
        self.inode += 1
        self.data += b"070701" + b"".join(b"%08x" % f for f in fields)
        self.data += name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, name):
        self._entry(name, 0o040755)

    def file(self, name, path, mode=None):
        with open(path, "rb") as f:
            body = f.read()
        self._entry(name, 0o100000 | (mode if mode is not None else os.stat(path).st_mode & 0o777),
                    body)

    def text(self, name, text, mode=0o644):
        self._entry(name, 0o100000 | mode, text.encode())

    def symlink(self, name, target):
        self._entry(name, 0o120777, target.encode())

    def char_device(self, name, major, minor):
        self._entry(name, 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def needed(binary):
    readelf = shutil.which(f"{ARCH.triple}-readelf") or "readelf"
    out = run(readelf, "-d", binary, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def libraries(binary):
    """The binary's shared libraries and theirs, found in the architecture's library
    directories."""
    found, todo = {}, needed(binary)
    while todo:
        name = todo.pop()
        if name in found:
            continue
        paths = [os.path.join(d, name) for d in ARCH.library_dirs
                 if os.path.exists(os.path.join(d, name))]
        check(paths, f"{name} not found in {ARCH.library_dirs}: install its package of the "
              "architecture")
        found[name] = os.path.realpath(paths[0])
        todo += needed(found[name])
    return found


def module_files(kernel_root, names):
    """The modules' files, each after the modules it depends on (read from .modinfo)."""
    paths = {}
    for path in glob.glob(os.path.join(kernel_root, "lib", "modules", "*", "kernel", "**", "*.ko"),
                          recursive=True):
        paths[os.path.basename(path)[:-3].replace("-", "_")] = path
    order = []

    def add(name):
        check(name in paths, f"kernel module {name} not in {kernel_root}")
        if paths[name] in order:
            return
        with open(paths[name], "rb") as f:
            match = re.search(rb"(?:^|\0)depends=([^\0]*)\0", f.read())
        for dependency in filter(None, (match.group(1).decode() if match else "").split(",")):
            add(dependency.replace("-", "_"))
        order.append(paths[name])

    for name in names:
        add(name)
    return order


def make_initramfs(binary, guest, path):
    image = Cpio()
    for directory in ["bin", "sbin", "usr", "usr/bin", "usr/sbin", "lib", "dev", "proc", "sys",
                      "tmp", "modules"]:
        image.directory(directory)
    image.char_device("dev/console", 5, 1)
    image.file("bin/busybox", os.path.join(guest, "busybox", "bin", "busybox"), 0o755)
    image.text("init", INIT, 0o755)
    image.file("usr/bin/kambelin-detect", binary, 0o755)
    found = libraries(binary)
    check(ARCH.loader in found, f"the loader {ARCH.loader} is not among {sorted(found)}")
    for name, source in found.items():
        image.file(f"lib/{name}", source, 0o755)
    image.symlink(f"lib/{ARCH.triple}", ".")  # the loader's search path, as on Debian
    modules = module_files(os.path.join(guest, "kernel"), MODULES)
    for module in modules:
        image.file(f"modules/{os.path.basename(module)}", module, 0o644)
    image.text("modules/order", "\n".join(os.path.basename(m) for m in modules) + "\n")
    with open(path, "wb") as f:
        f.write(image.finish())
    return [os.path.basename(m) for m in modules]


def write_services(avahi):
    etc = os.path.join(avahi, "etc")
    os.makedirs(os.path.join(etc, "services"))
    hosts = []
    for stem, (name, host, address, txt, _shown) in MICROPHONES.items():
        records = "".join(f"    <txt-record>{item}</txt-record>\n" for item in txt)
        with open(os.path.join(etc, "services", f"{stem}.service"), "w") as f:
            f.write('<?xml version="1.0" standalone="no"?>\n'
                    '<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
                    f"<service-group>\n  <name>{name}</name>\n  <service>\n"
                    f"    <type>_http._tcp</type>\n    <port>80</port>\n"
                    f"    <host-name>{host}.local</host-name>\n{records}"
                    "  </service>\n</service-group>\n")
        hosts.append(f"{address} {host}.local\n")
    with open(os.path.join(etc, "hosts"), "w") as f:
        f.writelines(hosts)


def wait_established(avahi, bound=30):
    """Until avahi-daemon has established every service and every microphone's host name."""
    deadline = time.monotonic() + bound
    want = 2 * len(MICROPHONES)
    log = ""
    while time.monotonic() < deadline:
        with open(os.path.join(avahi, "log")) as f:
            log = f.read()
        if log.count("successfully established") >= want:
            return
        time.sleep(0.1)
    raise Failure(f"avahi-daemon did not establish {want} names in {bound} s:\n{log[-2000:]}")


def expected_rows():
    rows = set()
    for name, host, address, txt, shown in MICROPHONES.values():
        fields = dict(item.split("=", 1) for item in txt)
        rows.add((address, shown.ljust(10), fields["mac"], fields["serial"]))
    return rows


ROW = re.compile(r"^ip: (\S+)\tconnected: ([^\t]*)\tmac: (\S+)\tserial: ([^\t]*)\t"
                 r"detected at: ([01]\d|2[0-3])h:[0-5]\dmins:[0-5]\dsec$")


def last_screen(console):
    """The rows of the last complete redraw (after the last clear, up to its prompt), or None."""
    parts = CLEAR.split(console)
    if len(parts) < 2:
        return None
    lines = parts[-1].replace("\r", "").split("\n")
    if PROMPT not in [line.rstrip() for line in lines]:
        return None
    return lines[:[line.rstrip() for line in lines].index(PROMPT)]


def listed(rows):
    found = set()
    for row in rows:
        match = ROW.match(row)
        check(match is not None, f"not a listing row: {row!r}")
        found.add(match.groups()[:4])
    return found


class Machine:
    """The emulator in the namespace, its serial console on a pipe."""

    def __init__(self, kernel, initramfs, log_path):
        self.log = open(log_path, "wb")
        self.console = ""
        self.started = time.monotonic()
        command = [
            "ip", "netns", "exec", NS,
            ARCH.qemu, "-machine", "virt", "-accel", "tcg", "-cpu", ARCH.cpu,
            "-smp", "2", "-m", "512", "-nographic", "-nodefaults", "-no-user-config",
            "-serial", "stdio", "-monitor", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyAMA0 loglevel=1 panic=-1 rdinit=/init",
            "-netdev", f"tap,id=net0,ifname={TAP},script=no,downscript=no",
            "-device", f"virtio-net-device,netdev=net0,mac={GUEST_MAC}",
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)

    def read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 65536)
        if not chunk:
            return None
        self.log.write(chunk)
        self.log.flush()
        self.console += chunk.decode("utf-8", "replace")
        return True

    def wait_for(self, predicate, bound, what):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            result = predicate(self.console)
            if result:
                return result
            if self.read(min(1.0, max(0.0, deadline - time.monotonic()))) is None:
                raise Failure(f"the machine stopped while waiting for {what}")
        result = predicate(self.console)
        if result:
            return result
        raise Failure(f"no {what} within {bound} s")

    def type(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.log.close()


def tail(text, size=4000):
    return text[-size:].replace("\x1b", "\\e")


def main():
    global ARCH
    if len(sys.argv) != 5 or sys.argv[1] not in ARCHES:
        print(f"usage: arm_vm.py {'|'.join(ARCHES)} DEB GUEST TESTNET")
        return 2
    arch = sys.argv[1]
    ARCH = ARCHES[arch]
    deb, guest, testnet = (os.path.abspath(a) for a in sys.argv[2:5])
    if os.geteuid() != 0 or not shutil.which("avahi-daemon"):
        print("skipped: needs root and avahi-daemon")
        return 77
    workdir = tempfile.mkdtemp(prefix=f"kd-{arch}-vm-")
    avahi = os.path.join(workdir, "avahi")
    machine = None
    try:
        kernels = glob.glob(os.path.join(guest, "kernel", "boot", "vmlinuz-*"))
        busybox = os.path.join(guest, "busybox", "bin", "busybox")
        check(len(kernels) == 1 and os.path.exists(busybox),
              f"no {arch} kernel and busybox in {guest}: scripts/arm-test {arch} fetches them")
        root = os.path.join(workdir, "root")
        run("dpkg-deb", "-x", deb, root)
        initramfs = os.path.join(workdir, "initramfs.cpio")
        modules = make_initramfs(os.path.join(root, "usr", "bin", "kambelin-detect"), guest,
                                 initramfs)
        print(f"kernel {os.path.basename(kernels[0])}, modules {' '.join(modules)}, "
              f"initramfs {os.path.getsize(initramfs) // 1024} KiB")

        run(testnet, "host", NS)
        in_ns("ip", "tuntap", "add", "dev", TAP, "mode", "tap")
        in_ns("ip", "link", "set", TAP, "multicast", "on")
        in_ns("ip", "addr", "add", f"{HOST_ADDRESS}/16", "dev", TAP)
        in_ns("ip", "link", "set", TAP, "up")
        in_ns("ip", "route", "add", "224.0.0.0/4", "dev", TAP)
        write_services(avahi)
        run(testnet, "avahi-start", NS, avahi, TAP, stdout=subprocess.DEVNULL)
        wait_established(avahi)

        machine = Machine(kernels[0], initramfs, os.path.join(workdir, "console.log"))
        machine.wait_for(lambda c: "kd-guest: network up" in c, BOOT_BOUND, "network in the guest")
        up = time.monotonic() - machine.started
        kind = re.search(r"kd-guest: machine (\S+)", machine.console)
        check(kind is not None and kind.group(1) == ARCH.machine,
              f"the guest is {kind and kind.group(1)}, want {ARCH.machine}")
        expected = expected_rows()

        def all_listed(console):
            rows = last_screen(console)
            try:
                return rows is not None and listed(rows) == expected
            except Failure:  # a row not yet complete, or a kernel message among them
                return False

        machine.wait_for(all_listed, BOOT_BOUND - up, "listing of the 3 microphones")
        listed_at = time.monotonic() - machine.started
        rows = last_screen(machine.console)
        print("\n".join(rows))
        check(len(rows) == len(expected), f"{len(rows)} rows listed, want {len(expected)}")
        print(f"from the emulator's start: guest network up {up:.1f} s, "
              f"all 3 listed {listed_at:.1f} s")

        machine.type("\r")
        match = machine.wait_for(STATUS.search, EXIT_BOUND, "exit status after Enter")
        check(match.group(1) == "0", f"exit status {match.group(1)} after Enter")
        machine.process.wait(timeout=EXIT_BOUND)
        print("ok")
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        if machine is not None:
            print("console (last part):\n" + tail(machine.console))
        log = os.path.join(avahi, "log")
        if os.path.exists(log):
            print("avahi-daemon log:\n" + open(log).read()[-3000:])
        return 1
    finally:
        if machine is not None:
            machine.stop()
        subprocess.run([testnet, "avahi-stop", avahi], stderr=subprocess.DEVNULL)
        subprocess.run([testnet, "del", NS])
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
