#!/usr/bin/env python3
"""kambelin-detect.exe under Wine: its listing in a terminal and in its raw output, its endings.

Runs inside the network namespace that scripts/windows-test makes, with that script's wineserver
and its avahi-daemon peer (KD_WIN_AVAHI_DIR, KD_WIN_PEER_ADDRESS), to which it adds microphones.
Checks:
  - in a terminal (tmux, Wine's console): banner and prompt, then every microphone listed, UTF-8
    shown as such, control characters escaped, the prompt last; Enter ends it with 0, Ctrl+C
    with 130, and either leaves the console's output code page as it was before (850, set by
    the probe that runs the program in that console);
  - through pipes: the bytes are UTF-8 with "\\r\\n" line ends (the C runtime's text mode) and
    never "\\r\\r\\n"; a line on standard input ends it with 0, and so does end of input.

Given the release zip instead of an .exe, it first checks the zip as a user gets it: one folder
holding the .exe and README.txt (CRLF line ends) and nothing else; the .exe's version resource
(the version in the zip's name), its manifest (UTF-8 as the active code page), and no DLL imported
that Windows (here: the Wine prefix's system32) does not have; then it runs the same checks on the
.exe taken from the zip.

Usage: app_under_wine.py EXE|ZIP TESTNET PROBE   Exit status 77: skipped (not under windows-test).
PROBE is tests/win/console_probe.cpp's .exe.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

BANNER = "Detecting Kambelin microphones version:0.1"
PROMPT = "Scanning... Press enter to close... "
TIME_RE = re.compile(r"([01]\d|2[0-3])h:[0-5]\dmins:[0-5]\dsec$")
WAIT = 30  # seconds; Wine starts slowly
WIDTH, HEIGHT = 200, 40
CODE_PAGE_LEFT = "code page after exit: "  # the probe's last words, and what the console had
CODE_PAGE_BEFORE = 850

# stem -> (instance name, TXT items, con_type shown, mac, serial shown)
MICROPHONES = {
    "winmic1": ("kambelin-win-1", ["mac=02:00:00:00:77:11", "serial=W0001", "con_type=ethernet"],
                "ethernet", "02:00:00:00:77:11", "W0001"),
    # con_type "café": 4 code points in 5 bytes of UTF-8.
    "winmic2": ("kambelin-win-2", ["mac=02:00:00:00:77:12", "serial=W0002",
                                   "hex:con_type=636166c3a9"],
                "caf\u00e9", "02:00:00:00:77:12", "W0002"),
    # A serial holding an escape sequence, which must be shown, not acted on.
    "winmic3": ("kambelin-win-3", ["mac=02:00:00:00:77:13", "hex:serial=571b5b324a",
                                   "con_type=usb"],
                "usb", "02:00:00:00:77:13", "W\\x1b[2J"),
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def expected_lines(address):
    lines = []
    for _, _, con_type, mac, serial in MICROPHONES.values():
        padded = con_type + " " * max(0, 10 - len(con_type))
        line = (f"ip: {address}\tconnected: {padded}\tmac: {mac}\tserial: {serial}"
                "\tdetected at: TIME")
        lines.append(line.expandtabs(8))  # as the terminal shows it
    return sorted(lines)


def listing(rows):
    """Listing lines of a redrawn screen (time replaced by TIME), or None if it is not one."""
    if not rows or rows[-1] != PROMPT.rstrip(" "):
        return None
    lines = []
    for row in rows[:-1]:
        match = TIME_RE.search(row)
        if match is None:
            return None
        lines.append(row[:match.start()] + "TIME")
    return sorted(lines)


def wine():
    for candidate in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if candidate and os.path.exists(candidate):
            return candidate
    return "wine"


class Terminal:
    """The program in a tmux window; a wrapper records its exit status."""

    def __init__(self, exe, workdir, n, probe):
        self.tmux = ["tmux", "-L", f"kdwin{os.getpid()}"]
        self.status_file = os.path.join(workdir, f"status{n}")
        self.target = f"kd:{n}"
        if n == 1:
            subprocess.run([*self.tmux, "-f", "/dev/null", "new-session", "-d", "-s", "kd",
                            "-x", str(WIDTH), "-y", str(HEIGHT), "sleep 600"], check=True)
            subprocess.run([*self.tmux, "set-option", "-g", "remain-on-exit", "on"], check=True)
        # The probe sets the console's code page, runs the program in it and tells what it left.
        subprocess.run([*self.tmux, "new-window", "-d", "-t", self.target, sys.executable,
                        os.path.abspath(__file__), "--wrap", self.status_file, wine(), probe,
                        windows_path(exe)], check=True)

    def screen(self):
        out = subprocess.run([*self.tmux, "capture-pane", "-p", "-t", self.target],
                             check=True, capture_output=True, text=True).stdout
        # The terminal does not keep trailing blanks apart from the cleared rest of the row.
        rows = [r.rstrip(" ") for r in out.split("\n")[:HEIGHT]]
        while rows and rows[-1].strip() == "":
            rows.pop()
        return rows

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + WAIT
        rows = []
        while time.monotonic() < deadline:
            rows = self.screen()
            if predicate(rows):
                return rows
            time.sleep(0.2)
        raise Failure(f"timed out waiting for {what}; screen:\n" + "\n".join(rows))

    def keys(self, *keys):
        subprocess.run([*self.tmux, "send-keys", "-t", self.target, *keys], check=True)

    def exit_status(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if os.path.exists(self.status_file):
                text = open(self.status_file).read()
                if text.endswith("\n"):
                    return int(text)
            time.sleep(0.1)
        raise Failure("the program did not end")

    def kill_server(self):
        subprocess.run([*self.tmux, "kill-server"], stderr=subprocess.DEVNULL)


def windows_path(path):
    """The path as Wine's programs take it: the Unix root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wrap(status_file, command):
    """Runs command in the foreground of this terminal and records its exit status."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C is for the program, not for us
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.execvp(command[0], command)
    _, status = os.waitpid(pid, 0)
    with open(status_file, "w") as f:
        f.write(f"{os.waitstatus_to_exitcode(status)}\n")


def check_code_page_left(term, way_out):
    said = term.wait_for(lambda r: any(row.startswith(CODE_PAGE_LEFT) for row in r),
                         "the probe's code page")
    left = [row[len(CODE_PAGE_LEFT):] for row in said if row.startswith(CODE_PAGE_LEFT)]
    check(left == [str(CODE_PAGE_BEFORE)],
          f"{way_out}: the console's code page left at {left}, want {CODE_PAGE_BEFORE}")


def terminal_runs(exe, workdir, want, probe):
    # Enter ends it with 0; the first run also checks the first screen. Each way out leaves the
    # code page the console had before.
    term = Terminal(exe, workdir, 1, probe)
    try:
        term.wait_for(lambda r: BANNER in r or listing(r) == want, "the banner or the listing")
        term.wait_for(lambda r: listing(r) == want, "the three microphones")
        term.keys("Enter")
        check(term.exit_status() == 0, "Enter: exit status not 0")
        check_code_page_left(term, "Enter")
        second = Terminal(exe, workdir, 2, probe)
        second.wait_for(lambda r: listing(r) == want, "the three microphones (second run)")
        second.keys("C-c")
        status = second.exit_status()
        check(status == 130, f"Ctrl+C: exit status {status}, want 130")
        check_code_page_left(second, "Ctrl+C")
    finally:
        term.kill_server()


def piped_run(exe, macs):
    """Raw bytes: UTF-8 text, CRLF line ends; a line on standard input ends it with 0."""
    proc = subprocess.Popen([wine(), exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = bytearray()

    def reader():
        while True:
            chunk = proc.stdout.read1(4096)
            if not chunk:
                return
            out.extend(chunk)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and not all(m.encode() in out for m in macs):
        time.sleep(0.2)
    proc.stdin.write(b"\n")
    proc.stdin.flush()
    status = proc.wait(timeout=WAIT)
    thread.join(timeout=5)
    data = bytes(out)
    check(status == 0, f"piped: exit status {status}")
    check(all(m.encode() in data for m in macs), f"piped: microphones missing in {data!r}")
    start = (BANNER + "\r\n" + PROMPT + "\r\n").encode()
    check(data.startswith(start), f"piped: output starts {data[:120]!r}, want {start!r}")
    check(b"\r\r\n" not in data, "piped: \\r\\r\\n in the output")
    check(re.search(rb"(?<!\r)\n", data) is None, "piped: a line end without \\r")
    check("connected: caf\u00e9 ".encode() in data, "piped: UTF-8 con_type not written as UTF-8")
    check(b"W\\x1b[2J" in data and b"W\x1b[2J" not in data, "piped: escape sequence not escaped")


def stdin_closed_run(exe):
    """End of input ends the program as a line does."""
    result = subprocess.run([wine(), exe], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=WAIT)
    check(result.returncode == 0, f"stdin closed: exit status {result.returncode}")
    start = (BANNER + "\r\n").encode()
    check(result.stdout.startswith(start), f"stdin closed: output {result.stdout[:120]!r}")


def unpack_release_zip(path, workdir):
    """Checks the release zip and its .exe; returns the path of the .exe unpacked from it."""
    match = re.fullmatch(r"(kambelin-detect-([0-9.]+)-win64)\.zip", os.path.basename(path))
    check(match is not None and os.path.isfile(path), f"no release zip at {path}")
    top, version = match.group(1), match.group(2)
    with zipfile.ZipFile(path) as archive:
        names = {n for n in archive.namelist() if not n.endswith("/")}
        want = {f"{top}/kambelin-detect.exe", f"{top}/README.txt"}
        check(names == want, f"zip holds {sorted(names)}, want {sorted(want)}")
        readme = archive.read(f"{top}/README.txt")
        archive.extractall(workdir)
    check(readme.startswith(b"# kambelin-detect") and readme.count(b"\n") > 10,
          "README.txt is not the README")
    check(re.search(rb"(?<!\r)\n", readme) is None, "README.txt has line ends without \\r")
    exe = os.path.join(workdir, top, "kambelin-detect.exe")
    check_exe_resources(exe, version)
    return exe


def check_exe_resources(exe, version):
    import pefile  # Debian: python3-pefile (scripts/windows-test installs it)

    pe = pefile.PE(exe)
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key in ("FileVersion", "ProductVersion"):
        check(strings.get(key) == version, f"version resource {key}: {strings.get(key)!r}")
    check(strings.get("OriginalFilename") == "kambelin-detect.exe",
          f"version resource OriginalFilename: {strings.get('OriginalFilename')!r}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    parts = [int(x) for x in version.split(".")] + [0, 0, 0]
    quad = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
            fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
    check(quad == parts[:4], f"fixed file version {quad}, want {parts[:4]}")
    # The same source must give the same .exe: no link (or strip) time in its header.
    check(pe.FILE_HEADER.TimeDateStamp == 0,
          f"PE header time stamp {pe.FILE_HEADER.TimeDateStamp}, want 0")

    manifests = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == 24:  # RT_MANIFEST
            for name in kind.directory.entries:
                for language in name.directory.entries:
                    data = language.data.struct
                    manifests.append(pe.get_data(data.OffsetToData, data.Size).decode())
    check(len(manifests) == 1, f"{len(manifests)} manifests in the .exe")
    check(re.search(r"<activeCodePage[^>]*>UTF-8</activeCodePage>", manifests[0]) is not None,
          "manifest does not declare UTF-8 as the active code page")

    system32 = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32")
    present = {n.lower() for n in os.listdir(system32)}
    imported = [entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT]
    missing = [dll for dll in imported if dll not in present]
    check(imported and not missing, f"imports DLLs that Windows does not have: {missing}")


def main():
    exe, testnet, probe = sys.argv[1], sys.argv[2], sys.argv[3]
    avahi = os.environ.get("KD_WIN_AVAHI_DIR")
    address = os.environ.get("KD_WIN_PEER_ADDRESS")
    if not avahi or not address or not os.environ.get("WINEPREFIX") or not shutil.which("tmux"):
        print("skipped: run through scripts/windows-test (needs its peer, Wine and tmux)")
        return 77
    for stem, (name, txt, *_rest) in MICROPHONES.items():
        subprocess.run([testnet, "service", avahi, stem, name, "_http._tcp", "80", *txt],
                       check=True)
    subprocess.run([testnet, "avahi-reload", avahi], check=True)
    workdir = tempfile.mkdtemp(prefix="kd-win-app-")
    try:
        if exe.endswith(".zip"):
            exe = unpack_release_zip(exe, os.path.join(workdir, "unpacked"))
        want = expected_lines(address)
        terminal_runs(exe, workdir, want, probe)
        piped_run(exe, [m[3] for m in MICROPHONES.values()])
        stdin_closed_run(exe)
        print("ok")
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        return 1
    finally:
        for stem in MICROPHONES:
            subprocess.run([testnet, "unservice", avahi, stem])
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--wrap":
        wrap(sys.argv[2], sys.argv[3:])
        sys.exit(0)
    sys.exit(main())
