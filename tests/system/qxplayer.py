"""Fixture of the whole-program tests of QovAmp and qovampctl inside the namespace sandbox.

It lays out the registry, the playlists and the song files at the real fixed paths, starts the
service, receives its RTP on real UDP sockets, reads and posts into the shared control block, runs
the tool, and checks streams byte for byte against the song files. Every wait is bounded.
"""
import mmap
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import qxtest
from qxtest import RUN_DIR, SANITIZER_MARKS, TestFailure, check, wait_for

AUDIO_DIR = "/var/qx/QovAmp/AudioData"
LOG_FILE = "/var/log/qx/QovAmp.log"
# The folder of the control block and its semaphore, which only root, the service's user and the
# objects' group may write.
SHM_DIR = "/run/qx/shm"
BLOCK_PATH = SHM_DIR + "/QOVAMP_SHARED_MEMORY"
SEMAPHORE_PATH = SHM_DIR + "/qxsem.MutexToProtectQovAmpApi"
# The objects' group of the tests that act as other users (QX_SHM_GROUP): one every Debian machine
# has. Operators without a passwd entry: one in that group, one outside it.
TEST_GROUP = "nogroup"
MEMBER_UID = 47012
OUTSIDER_UID = 47013

# Layout of the shared control block (playerapi/qovampapi.h).
BLOCK_SIZE = 144544
RECORD_SIZE = 48112
OFF_STATE, OFF_ACTION, OFF_CONFIG_STATE = 0, 1, 4
OFF_DST_PORT, OFF_DST_ADDR, OFF_SRC_PORT = 16, 20, 40
OFF_CURRENT_SONG, OFF_SONG_COUNT = 44, 64
OFF_SERVER_ACTIVE = 3 * RECORD_SIZE + 4

STATE_DISABLED, STATE_IDLE, STATE_PLAYING, STATE_PAUSED = 0, 1, 3, 6
ACTION_DISABLE, ACTION_ENABLE, ACTION_PLAY, ACTION_STOP, ACTION_PAUSE = 0, 1, 2, 3, 4
ACTION_NEXT, ACTION_PREVIOUS = 7, 8

# Mode -> (payload type, payload bytes per packet, bytes per buffer fill, file extension)
CODECS = {
    0: (4, 24, 2400, "g723"),
    1: (18, 30, 3000, "g729"),
    2: (0, 240, 24000, "g7u"),
    4: (9, 240, 24000, "g722"),
}
G723_SILENCE = bytes.fromhex("f03abe060a0400000000003046bfdb43292bf4d0c5020000")
EXIT_NORMAL = 666 & 0xFF       # the service returns 666; the kernel keeps the low 8 bits
EXIT_SECOND_INSTANCE = 1242 & 0xFF


def dst_port(channel):
    return 2216 + 4 * channel


def silence(mode):
    return G723_SILENCE if mode == 0 else b"\xff" * CODECS[mode][1]


# ---- data tree ---------------------------------------------------------------------------------

def song_bytes(seed, length):
    """Deterministic song data without long runs of one value."""
    out = bytearray(length)
    x = (seed * 2654435761 + 12345) & 0xFFFFFFFF
    for i in range(length):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def write_song(name, data):
    path = os.path.join(AUDIO_DIR, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def write_playlist(channel, names):
    os.makedirs(AUDIO_DIR, exist_ok=True)
    with open(os.path.join(AUDIO_DIR, "tracks%02d.cfg" % channel), "wb") as f:
        for i, name in enumerate(names):
            f.write(b'"Song %d" "%s"\r\n' % (i, name.encode()))


def write_registry(channels, logging=2):
    """channels: {channel: {value name: value}}; a channel left out has no "start" (DISABLED)."""
    qxtest.write_registry("QovAmp", {"Logging": logging, "MaxChannels": 3},
                          {ch: dict({"DestinationAddress": "127.0.0.1"}, **values)
                           for ch, values in channels.items()})


def setup_channel(channel, mode, songs, start=1, extra=None):
    """Writes the songs (list of (name, bytes)) and the playlist; returns the registry values."""
    os.makedirs(AUDIO_DIR, exist_ok=True)
    for name, data in songs:
        if data is not None:
            write_song(name, data)
    write_playlist(channel, [name for name, _ in songs])
    values = {"start": start, "Mode": mode}
    values.update(extra or {})
    return values


def log_text():
    return qxtest.read_text(LOG_FILE)


# ---- the shared control block ------------------------------------------------------------------

class Block:
    """A mapping of the control block, to read states and post request bytes as the library does."""

    def __init__(self):
        fd = os.open(BLOCK_PATH, os.O_RDWR)
        try:
            check(os.fstat(fd).st_size == BLOCK_SIZE, "control block has an unexpected size")
            self.mem = mmap.mmap(fd, BLOCK_SIZE)
        finally:
            os.close(fd)

    def u8(self, off):
        return self.mem[off]

    def u16(self, off):
        return struct.unpack_from("=H", self.mem, off)[0]

    def state(self, ch):
        return self.u8(ch * RECORD_SIZE + OFF_STATE)

    def action(self, ch):
        return self.u8(ch * RECORD_SIZE + OFF_ACTION)

    def current_song(self, ch):
        return self.u16(ch * RECORD_SIZE + OFF_CURRENT_SONG)

    def song_count(self, ch):
        return self.u16(ch * RECORD_SIZE + OFF_SONG_COUNT)

    def server_active(self):
        return self.u8(OFF_SERVER_ACTIVE)

    def post(self, ch, action):
        """Posts a request byte and waits until the service has taken it (bounded)."""
        self.mem[ch * RECORD_SIZE + OFF_ACTION] = action
        wait_for(lambda: self.action(ch) == 255, 10, "channel %d to take request %d" % (ch, action))


def block_exists():
    return os.path.exists(BLOCK_PATH)


def spin_writes(channel, offset, value, seconds):
    """Another process writing one byte of a channel's record over and over, without pause, for
    `seconds`; started once it has written the byte the first time."""
    at = channel * RECORD_SIZE + offset
    code = ("import mmap, os, time\n"
            "fd = os.open(%r, os.O_RDWR)\n"
            "mem = mmap.mmap(fd, %d)\n"
            "end = time.monotonic() + %f\n"
            "mem[%d] = %d\n"
            "print('writing', flush=True)\n"
            "while time.monotonic() < end:\n"
            "    for _ in range(1000):\n"
            "        mem[%d] = %d\n" % (BLOCK_PATH, BLOCK_SIZE, seconds, at, value, at, value))
    writer = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
    check(writer.stdout.readline() == b"writing\n", "the writing process did not start")
    return writer


def as_user(uid, groups=()):
    """setpriv's words that run a command as user and group `uid` with the supplementary groups."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
            "--groups=" + ",".join(str(g) for g in groups) if groups else "--clear-groups"]


# ---- RTP reception -----------------------------------------------------------------------------

class Receiver:
    """Receives the datagrams sent to one UDP port on a thread of its own."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("0.0.0.0", port))
        self.sock.settimeout(0.1)
        self.packets = []           # (arrival time, source port, bytes)
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                data, addr = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.packets.append((time.monotonic(), addr[1], data))

    def count(self):
        with self.lock:
            return len(self.packets)

    def snapshot(self):
        with self.lock:
            return list(self.packets)

    def datagrams(self):
        return [p[2] for p in self.snapshot()]

    def wait_count(self, n, timeout, what=None):
        return wait_for(lambda: self.count() >= n, timeout,
                        what or "%d packets on port %d" % (n, self.port))

    def clear(self):
        with self.lock:
            self.packets = []

    def close(self):
        self.stopping = True
        self.thread.join(2)
        self.sock.close()


def receivers(channels=(0, 1, 2)):
    """A receiver on each channel's destination port, by channel."""
    return {ch: Receiver(dst_port(ch)) for ch in channels}


def parse_rtp(data):
    """(version byte, payload type byte, seq, timestamp, ssrc, payload) of one datagram."""
    check(len(data) >= 12, "datagram of %d bytes is shorter than an RTP header" % len(data))
    b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
    return b0, b1, seq, ts, ssrc, data[12:]


def expected_payloads(data, mode):
    """The payloads the service sends for one song file, buffer by buffer, as the player fills
    and sends its two input buffers: each fill padded with 0xFF; a file that ends exactly on a
    fill boundary gets one more packet of 0xFF from the empty last fill; an empty file sends
    nothing."""
    _, bpp, fill, _ = CODECS[mode]
    chunks = [data[i:i + fill] for i in range(0, len(data), fill)]
    if len(data) % fill == 0:
        chunks.append(b"")
    out = []
    for index, chunk in enumerate(chunks):
        buf = chunk + b"\xff" * (fill - len(chunk))
        count = (len(chunk) + bpp - 1) // bpp
        if index > 0 and count == 0:
            count = 1
        out.extend(buf[k * bpp:(k + 1) * bpp] for k in range(count))
    return out


def split_songs(datagrams):
    """Splits a channel's datagrams into runs that each begin with sequence number 0."""
    runs = []
    for d in datagrams:
        seq = struct.unpack("!H", d[2:4])[0]
        if seq == 0 or not runs:
            runs.append([])
        runs[-1].append(d)
    return runs


def check_song_run(run, song, mode, complete, label):
    """Checks one run of packets against a song file: header, payload type, sequence and timestamp
    steps, payload bytes, and (when complete) that the song was sent whole and nothing more."""
    pt, bpp, _, _ = CODECS[mode]
    expected = expected_payloads(song, mode)
    if complete:
        check(len(run) == len(expected), "%s: %d packets, expected %d" % (label, len(run), len(expected)))
    else:
        check(len(run) <= len(expected), "%s: %d packets, song has only %d" % (label, len(run), len(expected)))
    for k, d in enumerate(run):
        b0, b1, seq, ts, ssrc, payload = parse_rtp(d)
        where = "%s packet %d" % (label, k)
        check(b0 == 0x80, "%s: first byte 0x%02x, expected 0x80" % (where, b0))
        check(b1 == pt, "%s: payload type byte %d, expected %d" % (where, b1, pt))
        check(seq == k & 0xFFFF, "%s: sequence %d, expected %d" % (where, seq, k))
        check(ts == (240 * k) & 0xFFFFFFFF, "%s: timestamp %d, expected %d" % (where, ts, 240 * k))
        check(ssrc == 0, "%s: SSRC %d, expected 0" % (where, ssrc))
        check(len(payload) == bpp, "%s: payload of %d bytes, expected %d" % (where, len(payload), bpp))
        check(payload == expected[k], "%s: payload differs from the song file" % where)


# ---- the service -------------------------------------------------------------------------------

class Service(qxtest.Process):
    """One QovAmp process, run in RUN_DIR; its standard output and error go to files there."""

    def __init__(self, binary, env_extra=None, name="QovAmp", prefix=()):
        """prefix: a command (and its words) that runs the binary, such as setpriv."""
        env = dict(os.environ)
        env.update(env_extra or {})
        super().__init__(list(prefix) + [os.path.abspath(binary)], name, env=env, cwd=RUN_DIR)
        self.stopped_at = None

    def wait_active(self, timeout=20):
        def active():
            check(self.running(), "QovAmp ended during start-up with %s; stderr:\n%s"
                  % (self.proc.returncode, self.stderr()))
            if not block_exists():
                return False
            try:
                return Block().server_active() == 1
            except (OSError, ValueError, TestFailure):
                return False
        wait_for(active, timeout, "QovAmp to mark itself active")
        return Block()

    def terminate(self, timeout=30):
        """SIGTERM, then the exit code; the service sleeps in 5 s steps before it shuts down."""
        self.stopped_at = time.monotonic()
        return self.stop(signal.SIGTERM, timeout)

    def check_clean_stderr(self):
        self.check_no_sanitizer_report()


def read_calls(service):
    """Read system calls the service has made so far (/proc/PID/io)."""
    with open("/proc/%d/io" % service.pid) as f:
        for line in f:
            if line.startswith("syscr:"):
                return int(line.split()[1])
    raise AssertionError("no syscr in /proc/%d/io" % service.pid)


def run_tool(tool, *words, timeout=20):
    """Runs qovampctl with the words; (exit status, standard output as text)."""
    proc = subprocess.run([tool] + list(words), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    for mark in SANITIZER_MARKS:
        check(mark not in proc.stderr.decode(errors="replace"),
              "sanitizer report from qovampctl %s:\n%s" % (" ".join(words), proc.stderr.decode()))
    return proc.returncode, proc.stdout.decode(errors="replace")


def run_together(tool, word_lists, timeout=60):
    """One qovampctl per word list, all released at the same moment; [(words, exit status,
    standard output, standard error)]."""
    results = qxtest.run_together([[tool] + words for words in word_lists], timeout)
    return [(words,) + result for words, result in zip(word_lists, results)]


def status_of(tool, channel):
    """The status block of a channel as a dict of its lines (STATE, CONFIG, CURRENT_SONG, ...)."""
    code, out = run_tool(tool, "-qS", str(channel))
    check(code == 0, "qovampctl -qS %d exited with %d: %r" % (channel, code, out))
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def wait_status(tool, channel, timeout=10, **expected):
    """Waits until the status block of the channel shows every expected field."""
    last = {}

    def matches():
        nonlocal last
        last = status_of(tool, channel)
        return all(last.get(k) == v for k, v in expected.items())
    try:
        wait_for(matches, timeout, "status of channel %d to show %s" % (channel, expected))
    except Exception:
        print("last status of channel %d: %s" % (channel, last))
        raise
    return last


def tool_ok(tool, *words):
    """Runs qovampctl: it must exit 0 and print nothing."""
    code, out = run_tool(tool, *words)
    check(code == 0, "qovampctl %s exited with %d: %r" % (" ".join(words), code, out))
    check(out == "", "qovampctl %s printed %r" % (" ".join(words), out))


def seq_of(d):
    return struct.unpack("!H", d[2:4])[0]


def new_song_run(recv, since, timeout=10):
    """The packets of the first song started (sequence 0) at or after packet index `since`."""
    def started():
        ds = recv.datagrams()[since:]
        return next((i for i, d in enumerate(ds) if seq_of(d) == 0), None) is not None and len(ds) > 0
    wait_for(started, timeout, "a song to start on port %d" % recv.port)
    ds = recv.datagrams()[since:]
    start = next(i for i, d in enumerate(ds) if seq_of(d) == 0)
    wait_for(lambda: len(recv.datagrams()) >= since + start + 5, timeout, "5 packets of the new song")
    ds = recv.datagrams()[since + start:]
    run = [ds[0]]
    for d in ds[1:]:
        if seq_of(d) == 0:
            break
        run.append(d)
    return run


def stop(service, expected_code=EXIT_NORMAL):
    """SIGTERM: the service must end with expected_code (normally: 666), remove the control block
    and report nothing."""
    code = service.terminate()
    check(code == expected_code, "QovAmp exit status %s, expected %d" % (code, expected_code))
    check(not block_exists(), "the control block is left after the shutdown")
    service.check_clean_stderr()


def print_log_tail():
    tail = log_text().splitlines()[-40:]
    if tail:
        print("--- last entries of %s ---" % LOG_FILE)
        print("\n".join(tail))


def run_scenarios(scenarios, argv, normal_build_only=()):
    """Entry of a test script: argv = [script, binaries..., scenario name]."""
    return qxtest.run_scenarios(scenarios, argv, on_failure=print_log_tail,
                                normal_build_only=normal_build_only)
