"""Fixture of the tone server's whole-program tests: the registry, zrvsim, Beldrin, its log, and
the requests and frames of Beldrin's start-up chain as zrvsim sees them.

Everything runs inside the namespace sandbox, so the fixed paths (/etc/qx, /var/log/qx, /run/qx)
are private to the test.
"""
import os
import struct

import qxtest
from qxtest import check, escaped, wait_for

LOG_FILE = "/var/log/qx/Beldrin.log"
ZRV_LOG = "/run/qx/zrvsim.log"
ID_LEVEL2 = 0xC0FF0BB8     # event id of level-2 entries
ID_OTHER = 0x40FF03E8      # event id of the other non-event levels (3, 4, 15)
EXIT_SECOND_INSTANCE = 1242 & 0xFF


def write_registry(service, channels):
    """service: values of the service-wide key; channels: {channel: {name: value}}."""
    qxtest.write_registry("Beldrin", service, channels)


# ---- the log -----------------------------------------------------------------------------------

def log_entries():
    return qxtest.entries(qxtest.read_text(LOG_FILE))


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
    return qxtest.read_text(LOG_FILE)


# ---- the programs ------------------------------------------------------------------------------

class Zrvsim(qxtest.Process):
    """zrvsim on the default socket, its lines in ZRV_LOG; `prefix` comes before the program (e.g.
    prlimit)."""

    def __init__(self, binary, args=(), prefix=()):
        if os.path.exists(ZRV_LOG):
            os.unlink(ZRV_LOG)
        super().__init__(list(prefix) + [binary, "-o", ZRV_LOG] + list(args), "zrvsim")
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
        self.end(10)

    def stop_with(self, signo):
        """Sends signo; the exit status (a still running zrvsim is killed and the check fails)."""
        return qxtest.Process.stop(self, signo, 10)


class Beldrin(qxtest.Process):
    """One Beldrin process; `out` and `err` hold its standard output and error once it ended.
    `prefix` comes before the program (e.g. setpriv to run it as another user). `unread` names the
    streams ("stdout", "stderr") that are pipes nobody reads until it has ended: self.pipes[name],
    a qxtest.UnreadPipe. `stderr`: a descriptor given as its standard error instead."""

    def __init__(self, binary, plain=False, env=None, prefix=(), unread=(), stderr=None):
        e = dict(os.environ)
        e.pop("NOTIFY_SOCKET", None)
        if plain:
            e["QX_SERVICE_MANAGER"] = "refuse"
        else:
            e.pop("QX_SERVICE_MANAGER", None)
        e.update(env or {})
        argv = list(prefix) + [binary]
        self.pipes = {name: qxtest.UnreadPipe() for name in unread}
        streams = {name: pipe.write_end for name, pipe in self.pipes.items()}
        if stderr is not None:
            streams["stderr"] = stderr
        super().__init__(argv, "Beldrin", env=e, **streams)
        self.out = None
        self.err = None

    def _stream(self, name, read_file):
        pipe = self.pipes.get(name)
        if pipe is None:
            return read_file()
        if self.proc.poll() is not None:
            pipe.program_ended()
        return pipe.take() or b""

    def output(self):
        return self._stream("stdout", super().output)

    def errors(self):
        return self._stream("stderr", super().errors)

    def wait_exit(self, timeout=30):
        try:
            return super().wait_exit(timeout)
        finally:
            self.out, self.err = self.output(), self.errors()


# ---- frames and the start-up chain -------------------------------------------------------------

def tone_frame(command, tone_id, tn, lad=0x0102, stnx=0x0304):
    """A Tone Admin Request: LAD and STNX as reported go out low byte first, TN high byte first."""
    return bytes([0x72, 0x10, stnx & 0xFF, stnx >> 8, lad & 0xFF, lad >> 8, 0xFF, 0xFF, 0xC0, 0x00,
                  0x01, 0x47, command, tone_id, tn >> 8, tn & 0xFF])


def speaker_frame(mode, lad=0x0102, stnx=0x0304):
    return bytes([0x72, 0x0E, stnx & 0xFF, stnx >> 8, lad & 0xFF, lad >> 8, 0xFF, 0xFF, 0xC0, 0x07,
                  0x01, 0x09, 0x24, mode])


# Three channels: 0 with the defaults, 1 with every value of "start" 2 and the paging speaker,
# 2 with its own tone id.
THREE_CHANNELS = {
    0: {"start": 1},
    1: {"start": 2, "ToneId": 7, "Payload": 0, "Fpp": 2, "ListenPort": 3000, "SourcePort": 3002,
        "SourceAddress": "10.1.1.1"},
    2: {"start": 1, "ToneId": 9},
}
TONE_IDS = {0: 0, 1: 7, 2: 9}
TNS = {0: 0x1200, 1: 0x4321, 2: 0x1202}


def media_block(payload, listen, address, source, fpp):
    """The 167-byte media configuration block, in this host's byte order."""
    head = struct.pack("=IIHHHHHH", payload, 3, 2, 1, listen, (listen + 1) & 0xFFFF, listen,
                       (listen + 1) & 0xFFFF)
    head += bytes(int(x) for x in address.split("."))
    head += struct.pack("=HHHHHHHHH", source, (source + 1) & 0xFFFF, fpp, 20, 16, 5, 5, 18, 18)
    return head + bytes(167 - len(head))


def configured_blocks(zrv):
    blocks = {}
    for line in zrv.lines():
        if line.startswith("media-configure "):
            fields = dict(f.split("=", 1) for f in line.split(" -> ")[0].split()[1:])
            blocks[int(fields["context"])] = bytes.fromhex(fields["block"])
    return blocks


def chain_requests(channels, paging):
    """The requests of a whole start-up chain, in the order zrvsim receives them."""
    reqs = ["connect version=1", "config-query context=0", "sig-open context=0 reserved=0",
            "client-address context=0",
            "sig-configure context=0 channel=1 filter=72727272000000000000000000000000"]
    reqs += ["media-open context=%d type=64 reserved=0" % c for c in channels]
    reqs += ["media-query context=%d channel=%d" % (c, 0x100 + c) for c in channels]
    reqs += ["media-configure context=%d channel=%d reserved=0 mask=15" % (c, 0x100 + c) for c in channels]
    return reqs + sends(channels, paging)


def sends(channels, paging):
    out = []
    for c in channels:
        out.append("data-send context=%d channel=1 length=16" % c)
        if c == paging:
            out.append("data-send context=%d channel=1 length=14" % c)
    return out


def tone_frames(command, channels, paging):
    out = []
    for c in channels:
        out.append(tone_frame(command, TONE_IDS[c], TNS[c]))
        if c == paging:
            out.append(speaker_frame(1 if command == 0 else 0))
    return out


def without_blocks(requests):
    return [r.split(" block=")[0] for r in requests]


# ---- what the stop leaves at the switch --------------------------------------------------------

STAYED = "Channel [%d] - ToneId %d may still be registered at the switch: no deregistration was acknowledged"
NOT_SENT = "Channel [%d] - ToneId %d not deregistered: no FUMP channel"


def held_at_exit(zrv):
    """Tone ids that zrvsim's switch holds, per its log: registered and not deregistered since."""
    held = set()
    for frame in zrv.fump():
        if len(frame) == 16 and frame[11] == 0x47:
            (held.discard if frame[12] == 1 else held.add)(frame[13])
    return held


def stayed_channels(channels=(0, 1, 2)):
    """The channels whose tone the stop's log names as possibly still registered."""
    return [c for c in channels if find_entries(STAYED % (c, TONE_IDS[c]))]
