#!/usr/bin/env python3
"""Checks the Debian package as a user gets it: its control fields, its file list, lintian, and,
given TESTNET, the binary taken out of it (dpkg-deb -x, not installed) listing a microphone that
avahi-daemon publishes, in the terminal, inside network namespaces made here. The namespaces, the
tmux terminal and the screen checks are the end-to-end test's (tests/e2e/console_e2e.py). A
package for another architecture (arm64, armhf) is run on an emulated machine instead
(arm_vm.py).

Usage: deb_check.py DEB VERSION ARCH [TESTNET]
Exit status 77 means skipped (with TESTNET: not root, or avahi-daemon / tmux missing).
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import console_e2e as e2e  # noqa: E402

check = e2e.check
Failure = e2e.Failure

# Regular files of the package; directories are left to lintian.
FILES = {
    "./usr/bin/kambelin-detect",
    "./usr/share/doc/kambelin-detect/README.md",
    "./usr/share/doc/kambelin-detect/copyright",
    "./usr/share/doc/kambelin-detect/changelog.Debian.gz",
    "./usr/share/man/man1/kambelin-detect.1.gz",
    "./usr/share/lintian/overrides/kambelin-detect",
}


def output(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True).stdout


def check_control(deb, version, arch):
    fields = {}
    for line in output("dpkg-deb", "-f", deb).splitlines():
        if ":" in line and not line.startswith(" "):
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    check(fields.get("Package") == "kambelin-detect", f"Package: {fields.get('Package')!r}")
    check(fields.get("Version") == f"{version}-1", f"Version: {fields.get('Version')!r}")
    check(fields.get("Architecture") == arch, f"Architecture: {fields.get('Architecture')!r}")
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
    # What dpkg-shlibdeps finds for a C++ program: the C library and the C++ runtime, by their
    # own names (a cross build must not name the cross toolchain's libc6-arm64-cross and the like).
    check("libc6" in depends and "libstdc++6" in depends, f"Depends: {fields.get('Depends')!r}")
    check(os.path.basename(deb) == f"kambelin-detect_{version}-1_{arch}.deb", f"file name {deb}")
    machine = {"amd64": "x86-64", "arm64": "ARM aarch64", "armhf": "ARM, EABI5"}.get(arch)
    if machine:
        with tempfile.TemporaryDirectory(prefix="kd-deb-bin-") as root:
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            binary = os.path.join(root, "usr", "bin", "kambelin-detect")
            kind = output("file", "-b", binary)
            attributes = output("readelf", "-A", binary) if arch == "armhf" else ""
        check(machine in kind and "stripped" in kind and "not stripped" not in kind,
              f"usr/bin/kambelin-detect: {kind.strip()}")
        # Debian's armhf baseline, which every Raspberry Pi from the 2 on meets: ARMv7, no more
        # than VFPv3-D16, floating-point arguments in VFP registers (hard float).
        if arch == "armhf":
            tags = [line.strip() for line in attributes.splitlines()]
            for tag in ["Tag_CPU_arch: v7", "Tag_FP_arch: VFPv3-D16",
                        "Tag_ABI_VFP_args: VFP registers"]:
                check(tag in tags,
                      f"usr/bin/kambelin-detect: no {tag!r} among its attributes:\n{attributes}")


def check_file_list(deb):
    entries = [line.split() for line in output("dpkg-deb", "-c", deb).splitlines()]
    files = {e[-1] for e in entries if e[0].startswith("-")}
    check(files == FILES, f"files: extra {sorted(files - FILES)}, missing {sorted(FILES - files)}")
    for mode, owner, *_rest, path in entries:
        check(owner == "root/root", f"{path} owned by {owner}")
        if path == "./usr/bin/kambelin-detect":
            check(mode == "-rwxr-xr-x", f"{path} has mode {mode}")


def check_lintian(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", "--display-info", deb],
                            capture_output=True, text=True)
    print("lintian:\n" + (result.stdout + result.stderr).strip())
    check(result.returncode == 0, f"lintian exit status {result.returncode}")


def check_listing(binary, workdir):
    """The extracted binary lists a microphone published by avahi-daemon, and Enter ends it."""
    e2e.BINARY = binary
    e2e.testnet("host", e2e.NS_DETECT)
    e2e.testnet("host", e2e.NS_AVAHI)
    e2e.testnet("link", e2e.NS_DETECT, "eth0", "169.254.71.1/16", e2e.NS_AVAHI, "eth0",
                e2e.ADDRESS + "/16")
    e2e.scenario_stdin_closed()  # banner with the version, status 0
    avahi = os.path.join(workdir, "avahi")
    name, txt, *_rest = e2e.MICROPHONES["mic1"]
    e2e.testnet("service", avahi, "mic1", name, "_http._tcp", "80", *txt)
    e2e.testnet("avahi-start", e2e.NS_AVAHI, avahi, "eth0")
    detector = e2e.Detector(workdir)
    rows = e2e.wait_for(detector, e2e.shows([e2e.mic_line("mic1")]), "the packaged binary's list")
    print("\n".join(rows))
    detector.keys("Enter")
    check(detector.exit_status() == 0, "Enter: exit status not 0")


def main():
    deb, version, arch = sys.argv[1:4]
    listing = len(sys.argv) > 4
    if listing:
        e2e.TESTNET = os.path.abspath(sys.argv[4])
        if os.geteuid() != 0 or not shutil.which("avahi-daemon") or not shutil.which("tmux"):
            print("skipped: needs root, avahi-daemon and tmux")
            return 77
    workdir = tempfile.mkdtemp(prefix="kd-deb-")
    try:
        check(os.path.isfile(deb), f"{deb} not made")
        check_control(deb, version, arch)
        check_file_list(deb)
        check_lintian(deb)
        if not listing:
            print("ok")
            return 0
        root = os.path.join(workdir, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        check_listing(os.path.join(root, "usr", "bin", "kambelin-detect"), workdir)
        print("ok")
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        log = os.path.join(workdir, "avahi", "log")
        if os.path.exists(log):
            print("avahi-daemon log:\n" + open(log).read()[-3000:])
        return 1
    finally:
        if listing:
            subprocess.run([*e2e.TMUX, "kill-server"], stderr=subprocess.DEVNULL)
            subprocess.run([e2e.TESTNET, "avahi-stop", os.path.join(workdir, "avahi")],
                           stderr=subprocess.DEVNULL)
            subprocess.run([e2e.TESTNET, "del", e2e.NS_DETECT, e2e.NS_AVAHI])
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
