#!/usr/bin/env python3
"""Soak of QovAmp under command storms: what still holds after a long run.

    soak.py QOVAMP QOVAMPCTL [--seconds N] [--workers N] [--seed N] [--rss-tolerance-kb N]
            [--storm-seconds N] [--storm-tools N]

Run it inside the namespace sandbox (bench/CMakeLists.txt's target bench_soak does). It lays out
three G.711 channels, each playing one long rest song, starts QovAmp and notes its open files and
RSS once all three play. Then, for --seconds, --workers processes post random valid qovampctl
commands and queries (every option but -cz, random channels, -cP with random tracks), rewrite the
playlists with other songs and mark them changed (-cX), and replace song files under the service
(rename of a new file, truncation and extension in place). Every RTP packet that arrives on the
three destination ports goes through a checker that accepts exactly what the service may send.
Then, for --storm-seconds, rounds of --storm-tools qovampctl runs post at the same moment, and the
posts lost on the control library's semaphore are counted (goal 0). At the end the playlists go
back to the rest songs, every channel is enabled again, and the script
prints what held: the service answers, no malformed packet, the same open files and about the same
RSS as after start-up, and a clean shutdown (SIGTERM: status 154, "Shutdown Complete." logged, no
control block left). It exits 1 when anything did not hold.
"""
import argparse
import collections
import json
import os
import random
import signal
import subprocess
import sys
import time

from qxbench import RtpSockets, open_files, rtp_header, status_value
from qxplayer import (
    AUDIO_DIR, EXIT_NORMAL, LOG_FILE, SANITIZER_MARKS, Service, TestFailure, block_exists,
    dst_port, log_text, run_together, run_tool, write_playlist, write_registry)

CHANNELS = (0, 1, 2)
PAYLOAD = 240                       # G.711: bytes per packet, and timestamp step
SILENCE = b"\xff" * PAYLOAD
POOL = ["soak%d.g7u" % k for k in range(8)]     # the songs the workers play with
REST_SECONDS = 240                  # rest songs outlast any measurement
SONG_MAX = 80000                    # bytes: an extension beyond this truncates instead
CONTROL_WEIGHTS = {"-cD": 1, "-cE": 2, "-cp": 4, "-cP": 3, "-cP#": 3, "-cS": 2, "-csF": 3,
                   "-csB": 3, "-cX": 2}
STATUS_MARKS = ["STATE:", "CONFIG:", "MAX_SONG:"]
RTP_MARKS = ["RTP_SRC:", "RTP_DST:"]
STORM_OPTIONS = ["-cp", "-cP", "-cP#", "-cS", "-csF", "-csB"]
# What the control library logs when a post is lost on its semaphore.
LOST_MARKS = ["Error: Timeout on Mutex", "Wait Failed Code"]
QUERY_FORMS = {"-qS": STATUS_MARKS, "-qR": RTP_MARKS, "-qS -qR": STATUS_MARKS + RTP_MARKS,
               "-qSqR": STATUS_MARKS + RTP_MARKS}


def src_port(channel):
    return 2218 + 4 * channel


def rest_song(channel):
    return "rest%d.g7u" % channel


# ---- the packet checker ------------------------------------------------------------------------

class StreamChecker:
    """Checks the packets of one G.711 channel, in arrival order.

    Accepted: from 127.0.0.1 and the channel's source port, 252 bytes, first byte 0x80, second
    byte 0 (marker 0, payload type 0), SSRC 0; and against the packet before it either the next
    step (sequence + 1, timestamp + 240, modulo their widths), the same sequence and timestamp after
    a silent packet (a paused channel sends silence with both held, and a resume sends the held
    step once more with audio), or both 0 (a song starts). Anything else counts as malformed."""

    def __init__(self, channel):
        self.channel = channel
        self.prev = None            # (seq, timestamp, silent) of the last well-formed packet
        self.packets = 0
        self.malformed = 0
        self.songs = 0
        self.held = 0
        self.faults = collections.Counter()
        self.examples = []

    def feed(self, data, addr):
        self.packets += 1
        fault = self._fault(data, addr)
        if fault:
            self.malformed += 1
            self.faults[fault] += 1
            if len(self.examples) < 5:
                self.examples.append("packet %d: %s (%s)" % (self.packets, fault, data[:12].hex()))

    def _fault(self, data, addr):
        if addr != ("127.0.0.1", src_port(self.channel)):
            return "sent from %s:%d" % addr
        if len(data) != 12 + PAYLOAD:
            return "datagram of %d bytes" % len(data)
        b0, b1, seq, ts, ssrc = rtp_header(data)
        if b0 != 0x80:
            return "first byte 0x%02x" % b0
        if b1 != 0:
            return "second byte 0x%02x" % b1
        if ssrc != 0:
            return "SSRC %d" % ssrc
        prev = self.prev
        self.prev = (seq, ts, data[12:] == SILENCE)
        if seq == 0 and ts == 0:
            if prev is None or prev != (0, 0, True):
                self.songs += 1
            else:
                self.held += 1
            return None
        if prev is None:
            return "stream begins at sequence %d" % seq
        pseq, pts, psilent = prev
        if seq == (pseq + 1) & 0xFFFF and ts == (pts + PAYLOAD) & 0xFFFFFFFF:
            return None
        if seq == pseq and ts == pts:
            if psilent:
                self.held += 1
                return None
            return "sequence and timestamp repeated after audio"
        return "step from %d/%d to %d/%d" % (pseq, pts, seq, ts)


# ---- the data tree -----------------------------------------------------------------------------

def write_atomically(path, data):
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def playlist_bytes(names, rng):
    end = rng.choice([b"\n", b"\r\n"])
    return b"".join(b'"Soak %d" "%s"' % (i, n.encode()) + end for i, n in enumerate(names))


def random_song(rng):
    """G.711 data of 0.25 to 6 s; now and then a length on a packet or buffer-fill boundary."""
    size = rng.randint(2000, 48000)
    shape = rng.random()
    if shape < 0.15:
        size -= size % PAYLOAD
    elif shape < 0.25:
        size = rng.choice([24000, 48000])
    return os.urandom(size)


def lay_out(rng):
    os.makedirs(AUDIO_DIR, exist_ok=True)
    for name in POOL:
        write_atomically(os.path.join(AUDIO_DIR, name), random_song(rng))
    for ch in CHANNELS:
        write_atomically(os.path.join(AUDIO_DIR, rest_song(ch)), os.urandom(REST_SECONDS * 8000))
        write_playlist(ch, [rest_song(ch)])
    write_registry({ch: {"start": 1, "Mode": 2} for ch in CHANNELS})


def rest_playlists():
    for ch in CHANNELS:
        write_atomically(os.path.join(AUDIO_DIR, "tracks%02d.cfg" % ch),
                         b'"Rest" "%s"\n' % rest_song(ch).encode())


# ---- a worker process --------------------------------------------------------------------------

class Worker:
    def __init__(self, ctl, rng):
        self.ctl = ctl
        self.rng = rng
        self.counts = collections.Counter()
        self.failures = []
        self.stopping = False       # set by SIGTERM: the soak ends early

    def tool(self, words, marks=()):
        """Runs qovampctl: it must exit 0 and print each of `marks`."""
        self.counts["qovampctl runs"] += 1
        try:
            code, out = run_tool(self.ctl, *words)
        except subprocess.TimeoutExpired:
            code, out = "timeout", ""
        except TestFailure as e:
            code, out = "sanitizer", str(e)
        if code != 0 or not all(m in out for m in marks):
            self.counts["tool failures"] += 1
            if len(self.failures) < 10:
                self.failures.append("qovampctl %s: exit %s, %r"
                                     % (" ".join(words), code, out[:200]))

    def control(self):
        option = self.rng.choices(list(CONTROL_WEIGHTS), list(CONTROL_WEIGHTS.values()))[0]
        self.counts[option] += 1
        word = "-cP%d" % self.rng.randint(0, 20) if option == "-cP#" else option
        words = [word]
        if self.rng.random() < 0.2:
            words.append("-qS")         # a control option turns the queries off
        self.tool(words + [str(self.rng.choice(CHANNELS))])

    def query(self):
        form = self.rng.choice(list(QUERY_FORMS))
        self.counts[form] += 1
        self.tool(form.split() + [str(self.rng.choice(CHANNELS))], QUERY_FORMS[form])

    def edit_playlist(self):
        ch = self.rng.choice(CHANNELS)
        names = [self.rng.choice(POOL) for _ in range(self.rng.randint(1, 5))]
        write_atomically(os.path.join(AUDIO_DIR, "tracks%02d.cfg" % ch),
                         playlist_bytes(names, self.rng))
        self.counts["playlists rewritten"] += 1
        self.counts["-cX"] += 1
        self.tool(["-cX", str(ch)])

    def change_song(self):
        path = os.path.join(AUDIO_DIR, self.rng.choice(POOL))
        size = os.path.getsize(path)
        kind = self.rng.choice(["replaced", "truncated", "extended"])
        if kind == "extended" and size > SONG_MAX:
            kind = "truncated"
        if kind == "replaced":
            write_atomically(path, random_song(self.rng))
        elif kind == "truncated":
            os.truncate(path, self.rng.randint(0, size))
        else:
            with open(path, "ab") as f:
                f.write(os.urandom(self.rng.randint(1, 24000)))
        self.counts["songs " + kind] += 1

    def run(self, until):
        steps = [(self.control, 50), (self.query, 30), (self.edit_playlist, 8),
                 (self.change_song, 12)]
        actions, weights = zip(*steps)
        # Storms (back-to-back requests, several per tick) alternate with calm spells in which
        # songs get to play to their end and pauses last.
        calm, phase_end = False, 0.0
        while time.monotonic() < until and not self.stopping:
            if time.monotonic() >= phase_end:
                calm = self.rng.random() < 0.5
                phase_end = time.monotonic() + self.rng.uniform(1.0, 5.0)
            self.rng.choices(actions, weights)[0]()
            time.sleep(self.rng.uniform(0.05, 0.4) if calm else self.rng.random() * 0.005)


def worker_main(argv):
    ap = argparse.ArgumentParser(prog="soak.py --worker")
    ap.add_argument("ctl")
    ap.add_argument("--until", type=float, required=True, help="end, on the monotonic clock")
    ap.add_argument("--seed", type=int, required=True)
    args = ap.parse_args(argv)
    w = Worker(args.ctl, random.Random(args.seed))
    signal.signal(signal.SIGTERM, lambda *_: setattr(w, "stopping", True))
    w.run(args.until)
    print(json.dumps({"counts": w.counts, "failures": w.failures}))
    return 0


# ---- the run -----------------------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.ctl = os.path.abspath(args.qovampctl)
        self.rx = RtpSockets({ch: dst_port(ch) for ch in CHANNELS})
        self.checkers = {ch: StreamChecker(ch) for ch in CHANNELS}
        self.failed = []
        self.service = None
        self.workers = []

    def pump(self, seconds):
        """Receives and checks packets for `seconds`."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            for ch, _, data, addr in self.rx.poll(max(0.0, min(left, 0.2))):
                self.checkers[ch].feed(data, addr)
            if left <= 0:
                return

    def statuses(self):
        """{channel: (exit status, {field: value})} from qovampctl -qS."""
        out = {}
        for ch in CHANNELS:
            try:
                code, text = run_tool(self.ctl, "-qS", str(ch))
            except (subprocess.TimeoutExpired, TestFailure) as e:
                code, text = "failed", str(e)
            fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
            out[ch] = (code, {k: v.strip() for k, v in fields.items()})
        return out

    def settle(self):
        """Enables every channel until each plays its one rest song; True when they all do."""
        for _ in range(10):
            pending = [ch for ch, (code, f) in self.statuses().items()
                       if code != 0 or f.get("STATE") != "PLAYING" or f.get("MAX_SONG") != "01"]
            if not pending:
                return True
            for ch in pending:
                try:
                    run_tool(self.ctl, "-cE", str(ch))
                except (subprocess.TimeoutExpired, TestFailure):
                    pass    # the status is looked at again
            self.pump(1.0)
        return False

    def figures(self):
        pid = self.service.proc.pid
        return {"files": open_files(pid), "rss": status_value(pid, "VmRSS"),
                "threads": status_value(pid, "Threads")}

    def expect(self, cond, what):
        if not cond:
            self.failed.append(what)
        return cond

    def run(self):
        args = self.args
        rng = random.Random(args.seed)
        lay_out(rng)
        self.service = Service(args.qovamp)
        self.service.wait_active()
        if not self.settle():
            self.failed.append("the channels did not all play after start-up")
        self.pump(1.0)
        start = self.figures()
        print("soak: %d s, %d workers, seed %d; after start-up: %d open files, RSS %d kB, "
              "%d threads" % (args.seconds, args.workers, args.seed, len(start["files"]),
                              start["rss"], start["threads"]), flush=True)

        until = time.monotonic() + args.seconds
        me = os.path.abspath(__file__)
        workers = [subprocess.Popen([sys.executable, me, "--worker", self.ctl, "--until",
                                     repr(until), "--seed", str(args.seed * 1000 + k)],
                                    stdout=subprocess.PIPE)
                   for k in range(args.workers)]
        self.workers = workers
        peak_rss, peak_files, next_look = start["rss"], len(start["files"]), time.monotonic() + 10
        begun = time.monotonic()
        while time.monotonic() < until and self.service.running():
            self.pump(min(1.0, max(0.0, until - time.monotonic())))
            if time.monotonic() >= next_look and self.service.running():
                next_look += 10
                now = self.figures()
                peak_rss = max(peak_rss, now["rss"])
                peak_files = max(peak_files, len(now["files"]))
                answered = all(code == 0 and "STATE" in f for code, f in self.statuses().values())
                print("  %5.0f s: packets %s, malformed %d, RSS %d kB, %d open files, answers %s"
                      % (time.monotonic() - begun,
                         "/".join(str(c.packets) for c in self.checkers.values()),
                         sum(c.malformed for c in self.checkers.values()), now["rss"],
                         len(now["files"]), "yes" if answered else "NO"), flush=True)
        if not self.service.running():
            for w in workers:
                w.send_signal(signal.SIGTERM)
        counts, failures = collections.Counter(), []
        for w in workers:
            try:
                out, _ = w.communicate(timeout=max(60, until - time.monotonic() + 60))
                report = json.loads(out.decode() or "{}")
                counts.update(report.get("counts", {}))
                failures += report.get("failures", [])
                self.expect(w.returncode == 0, "a worker ended with status %s" % w.returncode)
            except (subprocess.TimeoutExpired, ValueError):
                w.kill()
                w.wait()
                self.failed.append("a worker hung or reported nothing")
        alive = self.expect(self.service.running(), "QovAmp ended during the storm with status %s"
                            % self.service.proc.returncode)
        print("\nstorm: %d qovampctl runs, %d failed; %d playlists rewritten; song files %d "
              "replaced, %d truncated, %d extended"
              % (counts["qovampctl runs"], counts["tool failures"], counts["playlists rewritten"],
                 counts["songs replaced"], counts["songs truncated"], counts["songs extended"]))
        print("  per option: " + ", ".join("%s %d" % (o, counts[o]) for o in
                                           list(CONTROL_WEIGHTS) + list(QUERY_FORMS)))
        for f in failures:
            print("  " + f)
        failed_runs = counts["tool failures"]
        self.expect(failed_runs == 0, "%d qovampctl runs failed" % failed_runs)

        if alive and args.storm_seconds > 0:
            self.storm(rng)
        end = None
        if alive:
            rest_playlists()
            self.expect(self.settle(), "the channels did not all play their rest songs at the end")
            before = [c.packets for c in self.checkers.values()]
            self.pump(2.0)
            streamed = [c.packets - b for c, b in zip(self.checkers.values(), before)]
            print("still streaming: %s packets per channel in 2 s" % "/".join(map(str, streamed)))
            self.expect(min(streamed) >= 30, "not every channel streams after the storm")
            end = self.figures()
            answers = self.statuses()
            ok = all(code == 0 and "STATE" in f for code, f in answers.values())
            self.expect(ok, "qovampctl -qS did not answer with a STATE line: %r" % answers)
            print("service answers: qovampctl -qS 0, 1, 2 %s"
                  % ("exit 0 with a STATE line" if ok else "FAILED"))
        self.shut_down()
        self.report(start, end, peak_rss, peak_files)
        return 1 if self.failed else 0

    def storm(self, rng):
        """Rounds of --storm-tools control runs released at the same moment, for --storm-seconds:
        every run must exit 0 and print nothing, and no post may be lost on the semaphore."""
        args = self.args
        since = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
        end = time.monotonic() + args.storm_seconds
        rounds, failed, slowest, examples = 0, 0, 0.0, []
        while time.monotonic() < end and self.service.running():
            words = []
            for _ in range(args.storm_tools):
                option = rng.choice(STORM_OPTIONS)
                word = "-cP%d" % rng.randint(0, 20) if option == "-cP#" else option
                words.append([word, str(rng.choice(CHANNELS))])
            t0 = time.monotonic()
            for w, code, out, err in run_together(self.ctl, words):
                if (code, out, err) != (0, "", ""):
                    failed += 1
                    if len(examples) < 5:
                        examples.append("qovampctl %s: exit %s, %r, %r" % (" ".join(w), code, out,
                                                                          err[:200]))
            slowest = max(slowest, time.monotonic() - t0)
            rounds += 1
            self.pump(0.0)
        lost = 0
        for path in (LOG_FILE + ".1", LOG_FILE):
            try:
                with open(path, errors="replace") as f:
                    lost += sum(1 for line in f if line[:19] >= since
                                and any(m in line for m in LOST_MARKS))
            except FileNotFoundError:
                pass
        posts = rounds * args.storm_tools
        print("\nstorm of %d concurrent qovampctl, %d s: %d rounds, %d posts, %d lost on the "
              "semaphore (goal 0), %d runs failed; slowest round %.0f ms"
              % (args.storm_tools, args.storm_seconds, rounds, posts, lost, failed,
                 slowest * 1000))
        for e in examples:
            print("  " + e)
        self.expect(lost == 0, "%d of %d posts of the storm were lost on the semaphore"
                    % (lost, posts))
        self.expect(failed == 0, "%d qovampctl runs of the storm failed" % failed)

    def shut_down(self):
        if not self.service.running():
            code = self.service.proc.returncode
        else:
            t0 = time.monotonic()
            try:
                code = self.service.terminate(timeout=30)
            except TestFailure:
                self.service.kill()
                code = "hung"
            print("shutdown: SIGTERM -> exit status %s after %.1f s"
                  % (code, time.monotonic() - t0))
        self.pump(0.5)
        log = log_text()
        err = self.service.stderr()
        self.expect(code == EXIT_NORMAL, "exit status %s, expected %d" % (code, EXIT_NORMAL))
        self.expect("Shutdown Complete." in log, 'no "Shutdown Complete." in the log')
        self.expect(not block_exists(), "the control block is left after the stop")
        self.expect(not any(m in err for m in SANITIZER_MARKS), "sanitizer report:\n" + err)
        print('  "Shutdown Complete." logged: %s; control block left: %s'
              % ("Shutdown Complete." in log, block_exists()))
        # "Timeout on Mutex": qovampctl found the semaphore busy for 10 ms and posted nothing.
        notable = ["Timeout on Mutex", "underrun file input buffers", "failed to open file",
                   "Unable to open any files", "Failed to bind socket", "failed to open socket",
                   "Malformed songs.cfg", "Task policy not set"]
        seen = ["%s x%d" % (n, log.count(n)) for n in notable if n in log]
        print("  log: %d lines, %d requests taken (\"Action:\")%s"
              % (log.count("\n"), log.count("] Action:"), "; " + ", ".join(seen) if seen else ""))

    def report(self, start, end, peak_rss, peak_files):
        print("\n%2s %9s %9s %6s %6s" % ("ch", "packets", "malformed", "songs", "held"))
        for ch, c in self.checkers.items():
            print("%2d %9d %9d %6d %6d" % (ch, c.packets, c.malformed, c.songs, c.held))
            for e in c.examples:
                print("     " + e)
            self.expect(c.malformed == 0, "channel %d: %d malformed packets (%s)"
                        % (ch, c.malformed, dict(c.faults)))
            self.expect(c.packets > 0, "channel %d: no packets" % ch)
        if end is not None:
            nf0, nf1 = len(start["files"]), len(end["files"])
            print("\nopen files: %d after start-up, %d at the end (peak %d during the storm)"
                  % (nf0, nf1, peak_files))
            if not self.expect(nf0 == nf1, "open files: %d after start-up, %d at the end"
                               % (nf0, nf1)):
                gone = sorted(set(start["files"].values()) - set(end["files"].values()))
                new = sorted(set(end["files"].values()) - set(start["files"].values()))
                print("  only at start-up: %s\n  only at the end: %s" % (gone, new))
            delta = end["rss"] - start["rss"]
            print("RSS: %d kB after start-up, %d kB at the end (%+d kB; tolerance %d kB;\n"
                  "     largest sample during the storm %d kB); threads %d / %d"
                  % (start["rss"], end["rss"], delta, self.args.rss_tolerance_kb, peak_rss,
                     start["threads"], end["threads"]))
            self.expect(abs(delta) <= self.args.rss_tolerance_kb, "RSS grew by %d kB" % delta)
            self.expect(start["threads"] == end["threads"], "thread count changed")
        print()
        if self.failed:
            print("SOAK FAILED:")
            for f in self.failed:
                print("  - " + f)
        else:
            print("SOAK PASSED: everything held")


def main(argv):
    if len(argv) > 1 and argv[1] == "--worker":
        return worker_main(argv[2:])
    ap = argparse.ArgumentParser()
    ap.add_argument("qovamp")
    ap.add_argument("qovampctl")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    ap.add_argument("--rss-tolerance-kb", type=int, default=512)
    ap.add_argument("--storm-seconds", type=int, default=30)
    ap.add_argument("--storm-tools", type=int, default=48)
    args = ap.parse_args(argv[1:])
    soak = Soak(args)
    try:
        return soak.run()
    finally:
        for w in soak.workers:
            if w.poll() is None:
                w.kill()
        if soak.service is not None:
            soak.service.kill()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
