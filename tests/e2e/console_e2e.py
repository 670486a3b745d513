#!/usr/bin/env python3
"""End-to-end test of kambelin-detect in a real terminal (tmux) against avahi-daemon.

Two network namespaces joined by a veth pair: avahi-daemon in one publishes microphones and other
services from static service files, kambelin-detect runs in the other inside tmux. One microphone
comes from the project's scripted responder in avahi's namespace instead: it changes its TXT
record the way a device does (a new announcement with cache-flush set, no goodbye), which avahi
cannot do from a service file (re-read, the file's service is withdrawn and probed anew, and when
that takes more than the goodbye's second of grace the microphone rightly leaves and comes back
last). The captured screen is compared line for line with what the program must show. Nothing
leaves the namespaces.

Usage: console_e2e.py BINARY TESTNET RESPONDER
Exit status 77 means skipped (not root, or avahi-daemon / tmux missing).
"""

import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BINARY, TESTNET, RESPONDER = (os.path.abspath(a) if a else ""
                              for a in (sys.argv[1:4] + ["", "", ""])[:3])
PID = os.getpid()
NS_DETECT = f"kdapp{PID}d"
NS_AVAHI = f"kdapp{PID}r"
TMUX = ["tmux", "-L", f"kdapp{PID}"]
ADDRESS = "169.254.71.2"  # the responder's address, shown for every microphone
PROMPT = "Scanning... Press enter to close... "
BANNER = "Detecting Kambelin microphones version:0.1"
TIME_RE = re.compile(r"([01]\d|2[0-3])h:[0-5]\dmins:[0-5]\dsec$")
WIDTH, HEIGHT = 200, 40

# stem -> (instance name, TXT items, expected con_type shown, mac, expected serial shown); the
# first comes from the scripted responder, the others from avahi-daemon's service files.
RESPONDER_MIC = "mic1"
MICROPHONES = {
    "mic1": ("kambelin-mic-1", ["mac=00:11:22:33:44:01", "serial=SN0001", "con_type=ethernet"],
             "ethernet", "00:11:22:33:44:01", "SN0001"),
    "mic2": ("kambelin-mic-2", ["mac=00:11:22:33:44:02", "serial=SN0002"],
             " ", "00:11:22:33:44:02", "SN0002"),
    "mic3": ("kambelin-mic-3", ["mac=00:11:22:33:44:03", "serial=SN0003", "con_type=usb-audio1"],
             "usb-audio1", "00:11:22:33:44:03", "SN0003"),
    "mic4": ("kambelin mic 4", ["mac=00:11:22:33:44:04", "serial=SN0004",
                                "con_type=wireless-lan"],
             "wireless-lan", "00:11:22:33:44:04", "SN0004"),
    # con_type "café" (4 code points, 5 bytes), serial with an escape sequence that must not act.
    "mic5": ("kambelin-mic-5", ["mac=00:11:22:33:44:05", "hex:serial=531b5b324a",
                                "hex:con_type=636166c3a9"],
             "caf\u00e9", "00:11:22:33:44:05", "S\\x1b[2J"),
}
NOISE = [
    ("noise1", "Kambelin-capital", "_http._tcp", ["mac=00:11:22:33:44:91", "serial=N1"]),
    ("noise2", "xkambelin-prefixed", "_http._tcp", ["mac=00:11:22:33:44:92", "serial=N2"]),
    ("noise3", "printer", "_http._tcp", ["note=no mac here"]),
    ("noise4", "kambelin-other-type", "_ipp._tcp", ["mac=00:11:22:33:44:93", "serial=N4"]),
    ("noise5", "kambelin-no-mac", "_http._tcp", ["serial=N5", "con_type=wifi"]),
]


def expected_line(con_type, mac, serial, ip=ADDRESS):
    padded = con_type + " " * max(0, 10 - len(con_type))
    text = f"ip: {ip}\tconnected: {padded}\tmac: {mac}\tserial: {serial}\tdetected at: TIME"
    return text.expandtabs(8)


def mic_line(stem, serial=None):
    _, _, con_type, mac, shown_serial = MICROPHONES[stem]
    return expected_line(con_type, mac, serial or shown_serial)


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, **kwargs)


def testnet(*args):
    run(TESTNET, *args)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Responder:
    """The scripted responder (tests/tools/responder_main.cpp) publishing one microphone."""

    def __init__(self, stem):
        name, txt, *_rest = MICROPHONES[stem]
        args = ["ip", "netns", "exec", NS_AVAHI, RESPONDER, "--iface", "eth0", "--address",
                ADDRESS, "--prefix", name, "--announce"]
        for item in txt:
            args += ["--txt", item]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)


class Detector:
    """kambelin-detect running in a tmux window inside the detector namespace.

    It runs under this script's --wrap mode, which records its exit status and pid: tmux does not
    always report the status of a pane's process.
    """

    count = 0

    def __init__(self, workdir):
        Detector.count += 1
        self.target = f"kd:{Detector.count}"
        self.status_file = os.path.join(workdir, f"status{Detector.count}")
        self.pid_file = os.path.join(workdir, f"pid{Detector.count}")
        if Detector.count == 1:
            run(*TMUX, "-f", "/dev/null", "new-session", "-d", "-s", "kd", "-x", str(WIDTH),
                "-y", str(HEIGHT), "sleep 600")
            run(*TMUX, "set-option", "-g", "remain-on-exit", "on")
        run(*TMUX, "new-window", "-d", "-t", self.target, sys.executable,
            os.path.abspath(__file__), "--wrap", self.status_file, self.pid_file,
            "ip", "netns", "exec", NS_DETECT, BINARY)

    def screen(self):
        out = subprocess.run([*TMUX, "capture-pane", "-N", "-p", "-t", self.target],
                             check=True, capture_output=True, text=True).stdout
        rows = out.split("\n")[:HEIGHT]
        while rows and rows[-1].strip() == "":
            rows.pop()
        return rows

    def cursor(self):
        x, y = self.display("#{cursor_x},#{cursor_y}").split(",")
        return int(x), int(y)

    def display(self, fmt):
        return subprocess.run([*TMUX, "display", "-p", "-t", self.target, fmt], check=True,
                              capture_output=True, text=True).stdout.strip()

    def keys(self, *keys):
        run(*TMUX, "send-keys", "-t", self.target, *keys)

    def pid(self):
        return int(read_when_there(self.pid_file))

    def exit_status(self):
        return int(read_when_there(self.status_file))

    def close(self):
        run(*TMUX, "kill-window", "-t", self.target)


def read_when_there(path, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return text.strip()
        time.sleep(0.05)
    raise Failure(f"{path} not written: the program did not end")


def wrap(status_file, pid_file, command):
    """Runs command in the foreground of this terminal and records its pid and exit status."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C is for the program, not for us
    pid = os.fork()
    if pid == 0:
        for number in (signal.SIGINT, signal.SIGPIPE):
            signal.signal(number, signal.SIG_DFL)
        os.execvp(command[0], command)
    with open(pid_file, "w") as f:
        f.write(f"{pid}\n")
    _, status = os.waitpid(pid, 0)
    with open(status_file, "w") as f:
        f.write(f"{os.waitstatus_to_exitcode(status)}\n")


def listing(rows):
    """The listing lines of a redrawn screen with the time replaced by TIME; checks the rest."""
    check(len(rows) >= 1 and rows[-1] == PROMPT, f"prompt not last on screen: {rows!r}")
    lines = []
    for row in rows[:-1]:
        match = TIME_RE.search(row)
        check(match is not None, f"no time stamp in {row!r}")
        lines.append(row[:match.start()] + "TIME")
    return lines


def wait_for(detector, predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    rows = []
    while time.monotonic() < deadline:
        rows = detector.screen()
        try:
            if predicate(rows):
                return rows
        except Failure:
            pass
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}; screen:\n" + "\n".join(rows))


def shows(expected_lines, ordered=False):
    def predicate(rows):
        lines = listing(rows)
        return lines == expected_lines if ordered else sorted(lines) == sorted(expected_lines)
    return predicate


def check_redrawn_frame(detector, rows):
    """Listing, prompt, one blank line and the cursor below it; no banner any more."""
    check(BANNER not in rows, "banner written again")
    check(detector.cursor() == (0, len(rows) + 1), f"cursor at {detector.cursor()}, "
          f"want a blank line after the prompt on row {len(rows) - 1}")


def check_times_recent(rows):
    now = datetime.datetime.now()
    for row in rows[:-1]:
        h, m, s = (int(x) for x in re.findall(r"\d\d", TIME_RE.search(row).group(0)))
        seen = now.replace(hour=h, minute=m, second=s, microsecond=0)
        delta = abs((now - seen).total_seconds())
        check(min(delta, 86400 - delta) < 120, f"time stamp far from now in {row!r}")


def established(avahi):
    """How many times avahi-daemon's log says a service was established."""
    with open(os.path.join(avahi, "log")) as f:
        return f.read().count("successfully established")


def scenario_main(workdir, started):
    avahi = os.path.join(workdir, "avahi")
    for stem, (name, txt, *_rest) in MICROPHONES.items():
        if stem != RESPONDER_MIC:
            testnet("service", avahi, stem, name, "_http._tcp", "80", *txt)
    for stem, name, kind, txt in NOISE:
        testnet("service", avahi, stem, name, kind, "80", *txt)

    detector = Detector(workdir)
    # Nothing published yet: the banner and the first prompt, with only one line end after it.
    rows = wait_for(detector, lambda r: r == [BANNER, PROMPT], "banner and prompt")
    check(detector.cursor() == (0, 2), f"cursor after first prompt at {detector.cursor()}")

    testnet("avahi-start", NS_AVAHI, avahi, "eth0")
    responder = Responder(RESPONDER_MIC)
    started.append(responder)
    all_mics = [mic_line(s) for s in MICROPHONES]
    rows = wait_for(detector, shows(all_mics), "the five microphones")
    time.sleep(1.5)  # noise services that were wrongly listed would show up by now
    rows = wait_for(detector, shows(all_mics), "the five microphones and nothing else")
    check_redrawn_frame(detector, rows)
    check_times_recent(rows)
    order = listing(rows)

    # A changed TXT record: the line changes in its place.
    responder.command("txt serial=SN0001-B")
    changed = [mic_line("mic1", "SN0001-B") if line == mic_line("mic1") else line for line in order]
    rows = wait_for(detector, shows(changed, ordered=True), "the changed serial in place")
    check_redrawn_frame(detector, rows)

    # A microphone that goes away leaves the list; when it comes back it is last.
    testnet("unservice", avahi, "mic2")
    testnet("avahi-reload", avahi)
    without = [line for line in changed if line != mic_line("mic2")]
    wait_for(detector, shows(without, ordered=True), "mic2 removed")
    name, txt, *_rest = MICROPHONES["mic2"]
    testnet("service", avahi, "mic2", name, "_http._tcp", "80", *txt)
    testnet("avahi-reload", avahi)
    listed = without + [mic_line("mic2")]
    rows = wait_for(detector, shows(listed, ordered=True), "mic2 back, last")
    check_redrawn_frame(detector, rows)

    # Another service of the same device, its web page, carries mic3's MAC: it is not listed. When
    # it goes, the entry with that MAC goes, and the microphone still there with it comes back
    # last; when the whole device goes (both services), its line goes.
    _, _, _, mac3, _ = MICROPHONES["mic3"]

    def publish_webui():
        before = established(avahi)
        testnet("service", avahi, "webui", "webui-1", "_http._tcp", "80", f"mac={mac3}")
        testnet("avahi-reload", avahi)
        testnet("avahi-wait", avahi, str(before + 1))
        time.sleep(1.5)  # its announcements reach the detector

    publish_webui()
    rows = wait_for(detector, shows(listed, ordered=True), "the list unchanged by webui-1")
    testnet("unservice", avahi, "webui")
    testnet("avahi-reload", avahi)
    without_mic3 = [line for line in listed if line != mic_line("mic3")]
    check(listed[-1] != mic_line("mic3"), "mic3 already last: its return would not show")
    listed = without_mic3 + [mic_line("mic3")]
    rows = wait_for(detector, shows(listed, ordered=True), "mic3 back, last, after webui-1 left")
    check_redrawn_frame(detector, rows)
    publish_webui()
    rows = wait_for(detector, shows(listed, ordered=True), "the list unchanged by webui-1 again")
    testnet("unservice", avahi, "webui")
    testnet("unservice", avahi, "mic3")
    testnet("avahi-reload", avahi)
    wait_for(detector, shows(without_mic3, ordered=True), "mic3 gone with its device")
    time.sleep(1.5)  # both goodbyes' second has run out: nothing brings it back
    rows = detector.screen()
    check(shows(without_mic3, ordered=True)(rows), "mic3 back after its device left:\n" +
          "\n".join(rows))
    check_redrawn_frame(detector, rows)
    listed = without_mic3

    # Enter ends it with status 0, and nothing is drawn after that.
    detector.keys("Enter")
    check(detector.exit_status() == 0, "Enter: exit status not 0")
    detector.close()
    return listed  # what is still published: a new detector lists it


def scenario_ending(workdir, keys_or_signal, want_status, mics):
    detector = Detector(workdir)
    wait_for(detector, shows(mics), "the microphones")
    if keys_or_signal == ["SIGTERM"]:
        os.kill(detector.pid(), signal.SIGTERM)
    else:
        detector.keys(*keys_or_signal)
    status = detector.exit_status()
    check(status == want_status, f"{keys_or_signal}: exit status {status}, want {want_status}")
    detector.close()


BURST = 30  # microphones that answer at once, one responder; with the others they fit the window


def scenario_burst(workdir, started, mics):
    """Many microphones appearing at once: the final frame lists them all and the earlier ones,
    with the prompt below and a blank line after it, however the redraws were merged."""
    detector = Detector(workdir)
    wait_for(detector, shows(mics), "the microphones")
    burst = subprocess.Popen(
        ["ip", "netns", "exec", NS_AVAHI, RESPONDER, "--iface", "eth0", "--address", ADDRESS,
         "--count", str(BURST), "--prefix", "kambelin-burst", "--announce", "--no-commands"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    started.append(Burst(burst))
    # The responder's own TXT items (mac 00:1b:66:<index>, serial 100000 + index, ethernet), and
    # an address of each instance's own after the first.
    lines = [expected_line("ethernet", f"00:1b:66:00:00:{i:02x}", str(100000 + i),
                           ADDRESS if i == 0 else f"169.254.100.{1 + i}") for i in range(BURST)]
    rows = wait_for(detector, shows(mics + lines), f"the {BURST} microphones of a burst", 60)
    check_redrawn_frame(detector, rows)
    check_times_recent(rows)
    check(sorted(listing(rows)[:len(mics)]) == sorted(mics),
          "the microphones listed before the burst are no longer first")
    detector.keys("Enter")
    check(detector.exit_status() == 0, "burst: exit status not 0")
    detector.close()


class Burst:
    """A responder process started without commands: stopped by killing it."""

    def __init__(self, process):
        self.process = process

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)


def scenario_stdin_closed():
    result = subprocess.run(["ip", "netns", "exec", NS_DETECT, BINARY], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=20)
    check(result.returncode == 0, f"stdin closed: exit status {result.returncode}")
    # Discovery's first query waits at least 20 ms: nothing can be redrawn before the input ends.
    check(result.stdout == (BANNER + "\n" + PROMPT + "\n").encode(),
          f"stdin closed: output {result.stdout!r}")


def scenario_start_failure():
    # With so few file descriptors no mDNS socket can be opened. A sanitizer's runtime needs file
    # descriptors of its own and misreports when starved of them, so sanitized builds skip this.
    with open(BINARY, "rb") as f:
        binary = f.read()
    if any(mark in binary for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle")):
        print("start failure not checked: sanitizer build")
        return
    result = subprocess.run(["ip", "netns", "exec", NS_DETECT, "prlimit", "--nofile=5", BINARY],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    check(result.returncode == 1, f"start failure: exit status {result.returncode}")
    check(result.stdout == b"", f"start failure: output {result.stdout!r}")
    check(result.stderr.startswith(b"kambelin-detect: cannot start discovery: ") and
          result.stderr.endswith(b"\n") and result.stderr.count(b"\n") == 1,
          f"start failure: message {result.stderr!r}")


def main():
    if os.geteuid() != 0 or not shutil.which("avahi-daemon") or not shutil.which("tmux"):
        print("skipped: needs root, avahi-daemon and tmux")
        return 77
    workdir = tempfile.mkdtemp(prefix="kd-e2e-")
    started = []  # the responder, once running
    try:
        testnet("host", NS_DETECT)
        testnet("host", NS_AVAHI)
        testnet("link", NS_DETECT, "eth0", "169.254.71.1/16", NS_AVAHI, "eth0", ADDRESS + "/16")
        mics = scenario_main(workdir, started)
        scenario_ending(workdir, ["q", "Enter"], 0, mics)  # any line ends it
        scenario_ending(workdir, ["C-c"], 130, mics)
        scenario_ending(workdir, ["SIGTERM"], 143, mics)
        scenario_ending(workdir, ["C-d"], 0, mics)  # end of input
        scenario_burst(workdir, started, mics)
        scenario_stdin_closed()
        scenario_start_failure()
        print("ok")
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        log = os.path.join(workdir, "avahi", "log")
        if os.path.exists(log):
            print("avahi-daemon log:\n" + open(log).read()[-3000:])
        return 1
    finally:
        subprocess.run([*TMUX, "kill-server"], stderr=subprocess.DEVNULL)
        for responder in started:
            responder.stop()
        subprocess.run([TESTNET, "avahi-stop", os.path.join(workdir, "avahi")],
                       stderr=subprocess.DEVNULL)
        subprocess.run([TESTNET, "del", NS_DETECT, NS_AVAHI])
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[1] == "--wrap":
        wrap(sys.argv[2], sys.argv[3], sys.argv[4:])
        sys.exit(0)
    sys.exit(main())
