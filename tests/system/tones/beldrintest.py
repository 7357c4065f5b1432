"""Helpers of the tone server's whole-program tests: the registry, zrvsim, Beldrin, its log.

Everything runs inside the namespace sandbox, so the fixed paths (/etc/qx, /var/log/qx, /run/qx)
are private to the test.
"""
import os
import signal
import subprocess
import sys
import time

REGISTRY = "/etc/qx/registry.ini"
LOG_FILE = "/var/log/qx/Beldrin.log"
ZRV_LOG = "/run/qx/zrvsim.log"
ID_LEVEL2 = 0xC0FF0BB8     # event id of level-2 entries
ID_OTHER = 0x40FF03E8      # event id of the other non-event levels (3, 4, 15)
EXIT_SECOND_INSTANCE = 1242 & 0xFF


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out after %ds waiting for %s" % (timeout, what))


def write_registry(service, channels):
    """service: values of the service-wide key; channels: {channel: {name: value}}."""
    lines = ["[Services\\Beldrin\\Parameters]"]
    lines += ["%s = %s" % kv for kv in service.items()]
    for ch, values in sorted(channels.items()):
        lines.append("[Services\\Beldrin\\Parameters\\%02d]" % ch)
        lines += ["%s = %s" % kv for kv in values.items()]
    os.makedirs(os.path.dirname(REGISTRY), exist_ok=True)
    with open(REGISTRY, "w") as f:
        f.write("\n".join(lines) + "\n")


def escaped(text):
    """A text as the log file writes it: control bytes and backslashes escaped."""
    out = []
    for ch in text:
        if ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02X" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


class Entry:
    def __init__(self, line):
        # 2026-12-17T11:05:50.123Z Beldrin type=6 cat=4 id=0xC0FF0BB8 text
        parts = line.split(" ", 5)
        self.module = parts[1]
        self.type = int(parts[2].split("=")[1])
        self.cat = int(parts[3].split("=")[1])
        self.id = int(parts[4].split("=")[1], 16)
        self.text = parts[5] if len(parts) > 5 else ""

    def __repr__(self):
        return "Entry(type=%d cat=%d id=0x%08X %r)" % (self.type, self.cat, self.id, self.text)


def log_entries():
    if not os.path.exists(LOG_FILE):
        return []
    with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
        return [Entry(line.rstrip("\n")) for line in f if line.strip()]


def find_entries(text, ident=None):
    """Entries whose text is `text` (given unescaped), with event id `ident` when given."""
    want = escaped(text)
    return [e for e in log_entries() if e.text == want and (ident is None or e.id == ident)]


def check_entry(text, ident, count=None, etype=None, cat=None):
    found = find_entries(text, ident)
    if count is None:
        check(found, "no log entry %r with id 0x%08X; log:\n%s" % (text, ident, dump_log()))
    else:
        check(len(found) == count, "%d log entries %r with id 0x%08X, expected %d; log:\n%s"
              % (len(found), text, ident, count, dump_log()))
    for e in found:
        if etype is not None:
            check(e.type == etype, "entry %r has type %d, expected %d" % (text, e.type, etype))
        if cat is not None:
            check(e.cat == cat, "entry %r has category %d, expected %d" % (text, e.cat, cat))


def check_event(text, code):
    """A level-1 event: type 7, the code as id, category 1 above 768 and 4 otherwise."""
    check_entry(text, code, count=1, etype=7, cat=1 if code > 768 else 4)


def dump_log():
    if not os.path.exists(LOG_FILE):
        return "(no log file)"
    with open(LOG_FILE, errors="replace") as f:
        return f.read()


class Zrvsim:
    """zrvsim on the default socket, its lines in ZRV_LOG."""

    def __init__(self, binary, args=()):
        if os.path.exists(ZRV_LOG):
            os.unlink(ZRV_LOG)
        self.proc = subprocess.Popen([binary, "-o", ZRV_LOG] + list(args),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: "listening /run/qx/zrv.sock" in self.lines(), 10, "zrvsim to listen")

    def lines(self):
        if not os.path.exists(ZRV_LOG):
            return []
        with open(ZRV_LOG) as f:
            return [line.rstrip("\n") for line in f]

    def requests(self):
        """Request lines without their answer, e.g. "media-open context=1 type=64 reserved=0"."""
        return [line.split(" -> ")[0] for line in self.lines() if " -> " in line]

    def fump(self):
        """Every frame received on the signalling channel, as a list of byte values."""
        return [bytes.fromhex(line[5:]) for line in self.lines() if line.startswith("fump ")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Beldrin:
    def __init__(self, binary, plain=False, env=None):
        e = dict(os.environ)
        e.pop("NOTIFY_SOCKET", None)
        if plain:
            e["QX_SERVICE_MANAGER"] = "refuse"
        else:
            e.pop("QX_SERVICE_MANAGER", None)
        e.update(env or {})
        self.proc = subprocess.Popen([binary], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = None
        self.err = None

    def wait_exit(self, timeout=30):
        try:
            self.out, self.err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.out, self.err = self.proc.communicate()
            raise Failure("Beldrin did not end within %ds" % timeout)
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def tone_frame(command, tone_id, tn, lad=0x0102, stnx=0x0304):
    """A Tone Admin Request: LAD and STNX as reported go out low byte first, TN high byte first."""
    return bytes([0x72, 0x10, stnx & 0xFF, stnx >> 8, lad & 0xFF, lad >> 8, 0xFF, 0xFF, 0xC0, 0x00,
                  0x01, 0x47, command, tone_id, tn >> 8, tn & 0xFF])


def speaker_frame(mode, lad=0x0102, stnx=0x0304):
    return bytes([0x72, 0x0E, stnx & 0xFF, stnx >> 8, lad & 0xFF, lad >> 8, 0xFF, 0xFF, 0xC0, 0x07,
                  0x01, 0x09, 0x24, mode])


def run_scenarios(scenarios, argv):
    """tone_test.py BELDRIN ZRVSIM SCENARIO: runs one scenario; prints its outcome."""
    if len(argv) != 4 or argv[3] not in scenarios:
        print("usage: %s BELDRIN ZRVSIM {%s}" % (argv[0], "|".join(scenarios)), file=sys.stderr)
        return 2
    try:
        scenarios[argv[3]](argv[1], argv[2])
    except Failure as failure:
        print("FAIL %s: %s" % (argv[3], failure))
        return 1
    print("PASS %s" % argv[3])
    return 0
