#!/usr/bin/env python3
"""Pacing benchmark of QovAmp against a bare absolute-deadline reference pacer, in one run.

    pacing_bench.py QOVAMP REF_PACER [QOVAMPCTL] [--seconds N] [--storm-seconds N]

Run it inside the namespace sandbox (bench/CMakeLists.txt's target bench_pacing does): it lays out
three G.711 channels whose songs outlast the run, starts QovAmp and the reference pacer side by
side, receives all six streams with kernel receive timestamps, and prints per stream: packets,
sequence and timestamp errors, |inter-arrival - 30 ms| mean/p50/p99/max, RFC 3550 interarrival
jitter, and drift (packets expected from the elapsed time minus packets received); then each
sender's CPU time and peak RSS. After that it prints the largest gap between packets of channel 0
of each sender, in the same seconds, while channel 1:
  - is enabled again --enables times, one a second, with its playlist of 3,000 songs;
  - holds one empty song and 16,382 missing ones, for --missing-seconds: it moves through the
    missing songs a few per tick, each with a log entry;
  - is enabled --enables times, one a second, with a 20 MB file in its playlist's place.
Then, for --storm-seconds each, the largest gap on the channels the storm leaves alone, of each
sender, while (the largest valid playlist, 4,275,963 bytes, on all three channels):
  - enable requests are posted on channels 1 and 2 every millisecond;
  - qovampctl -cE 1 and -cE 2 run in loops;
  - qovampctl -cX 1, -cS 1, -cP 1 run in a loop (channels 0 and 2 measured);
  - with a registry file just under 4 MB, edited once a second, enable requests are posted on
    channel 1 every millisecond and qovampctl -qS 1 runs in a loop (channels 0 and 2 measured).
It asserts nothing.
"""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time

from qxbench import RtpSockets, cpu_and_rss, rtp_header
from qxplayer import ACTION_ENABLE, AUDIO_DIR, OFF_ACTION, RECORD_SIZE, Block, write_registry
import qxtest

SERVICE_PORTS = [2216, 2220, 2224]
REF_FIRST_PORT = 3216
REF_PORTS = [3216, 3220, 3224]
PERIOD = 0.030
PLAYLIST_SONGS = 3000           # channel 1's playlist, read again at every enable
MISSING_SONGS = 16382           # after one empty song: the most entries a playlist holds
BIG_PLAYLIST_BYTES = 20 << 20   # a song saved under the playlist's name
LARGEST_ENTRIES = 16383         # the largest valid playlist: entries of 261 bytes
REGISTRY_BYTES = (4 << 20) - 4096   # just under what the registry reader takes


def lay_out(seconds):
    os.makedirs(AUDIO_DIR, exist_ok=True)
    size = int((seconds + 20) * 8000) // 240 * 240 + 100   # longer than the run: no song change
    for ch in range(3):
        name = "bench%d.g7u" % ch
        with open(os.path.join(AUDIO_DIR, name), "wb") as f:
            f.write(os.urandom(size))
        with open(os.path.join(AUDIO_DIR, "tracks%02d.cfg" % ch), "w") as f:
            f.write('"Bench %d" "%s"\n' % (ch, name))
            if ch == 1:   # then songs that are never reached
                f.writelines('"Song %d" "song%04d-%s.g7u"\r\n' % (i, i, "x" * (i % 40))
                             for i in range(1, PLAYLIST_SONGS))
    write_registry({ch: {"start": 1, "Mode": 2} for ch in range(3)})


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def stream_stats(packets):
    """packets: [(arrival seconds, seq, timestamp)] in arrival order."""
    n = len(packets)
    out = {"packets": n, "seq_err": 0, "ts_err": 0}
    if n < 2:
        return out
    devs = []
    jitter = 0.0
    for (t0, s0, ts0), (t1, s1, ts1) in zip(packets, packets[1:]):
        if s1 != (s0 + 1) & 0xFFFF:
            out["seq_err"] += 1
        if ts1 != (ts0 + 240) & 0xFFFFFFFF:
            out["ts_err"] += 1
        devs.append(abs((t1 - t0) - PERIOD) * 1000.0)
        d = (t1 - t0) * 8000.0 - ((ts1 - ts0) & 0xFFFFFFFF)
        jitter += (abs(d) - jitter) / 16.0
    devs.sort()
    elapsed = packets[-1][0] - packets[0][0]
    out.update(mean=sum(devs) / len(devs), p50=percentile(devs, 50), p99=percentile(devs, 99),
               max=devs[-1], jitter=jitter / 8.0, drift=int(round(elapsed / PERIOD)) + 1 - n,
               elapsed=elapsed)
    return out


def largest_gaps(rx, seconds, each_second=None, channels=(0,)):
    """Receives for `seconds`, calling each_second() at the start of every second; the largest gap
    between packets of any of the channels of each sender over that time, in ms."""
    stamps = {(sender, ch): [] for sender in ("QovAmp", "reference") for ch in channels}
    for _ in range(seconds):
        if each_second is not None:
            each_second()
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            for key, stamp, _, _ in rx.poll(0.05):
                if key in stamps:
                    stamps[key].append(stamp)
    gaps = {}
    for (sender, _), t in stamps.items():
        gap = max(((b - a) * 1000.0 for a, b in zip(t, t[1:])), default=float("nan"))
        gaps[sender] = max(gaps.get(sender, gap), gap)
    return gaps


def write_playlist_file(channel, data):
    """Replaces the channel's playlist file (a new file renamed over the old)."""
    path = os.path.join(AUDIO_DIR, "tracks%02d.cfg" % channel)
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def channel1_figures(rx, enables, missing_seconds):
    """The largest gaps on channel 0 while channel 1 is enabled with its 3,000 songs, holds a
    playlist of missing songs, and is enabled with a 20 MB playlist file: [(label, gaps)]."""
    block = Block()

    def enable():
        block.post(1, ACTION_ENABLE)
    figures = []
    if enables > 0:
        figures.append(("%d enables of channel 1 with %d songs, one a second" % (enables, PLAYLIST_SONGS),
                        largest_gaps(rx, enables, enable)))
    if missing_seconds > 0:
        with open(os.path.join(AUDIO_DIR, "empty.g7u"), "wb"):
            pass
        write_playlist_file(1, b'"Empty" "empty.g7u"\r\n' + b"".join(
            b'"Missing %d" "missing%05d.g7u"\r\n' % (i, i) for i in range(MISSING_SONGS)))
        block.post(1, ACTION_ENABLE)   # loads it and plays: the empty song, then the missing ones
        figures.append(("%d s of channel 1 with 1 empty and %d missing songs"
                        % (missing_seconds, MISSING_SONGS), largest_gaps(rx, missing_seconds)))
    if enables > 0:
        write_playlist_file(1, os.urandom(BIG_PLAYLIST_BYTES))
        figures.append(("%d enables of channel 1 with a %d MB playlist file, one a second"
                        % (enables, BIG_PLAYLIST_BYTES >> 20), largest_gaps(rx, enables, enable)))
    return figures


def largest_playlist(channel):
    """The largest valid playlist: 16,383 entries of a 24-character title and a 230-character name,
    the first naming the channel's song (a link of that length to it), the others songs never
    reached."""
    first = ("bench%d" % channel).ljust(226, "_") + ".g7u"
    link = os.path.join(AUDIO_DIR, first)
    if not os.path.exists(link):
        os.link(os.path.join(AUDIO_DIR, "bench%d.g7u" % channel), link)
    names = [first.encode()] + [str(i).encode().ljust(230, b"n") for i in range(1, LARGEST_ENTRIES)]
    return b"".join(b'"%s" "%s"\r\n' % (b"t" * 24, n) for n in names)


class Storm:
    """Runs step() again and again on a thread of its own until stopped."""

    def __init__(self, step):
        self.running = True
        self.thread = threading.Thread(target=self._run, args=(step,), daemon=True)
        self.thread.start()

    def _run(self, step):
        while self.running:
            step()

    def stop(self):
        self.running = False
        self.thread.join(30)


def post_every_ms(block, channels):
    """Writes an enable request into the channels' records every millisecond, taken or not."""
    def step():
        for ch in channels:
            block.mem[ch * RECORD_SIZE + OFF_ACTION] = ACTION_ENABLE
        time.sleep(0.001)
    return step


def tool_loop(tool, *word_lists):
    def step():
        for words in word_lists:
            subprocess.run([tool] + list(words), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=20)
    return step


def big_registry(edit):
    """The bench's registry values, then comment lines up to just under 4 MB; `edit` changes a
    value that nothing reads, so that the file must be parsed again."""
    write_registry({ch: {"start": 1, "Mode": 2} for ch in range(3)})
    with open(qxtest.REGISTRY, "a") as f:
        f.write("\n[Bench]\nEdit = %d\n" % edit)
        line = "; " + "r" * 97 + "\n"
        f.write(line * ((REGISTRY_BYTES - f.tell()) // len(line)))


def storm_figures(rx, seconds, tool):
    """The largest gaps on the channels each storm leaves alone: [(label, gaps)]."""
    block = Block()
    for ch in range(3):
        data = largest_playlist(ch)
        assert len(data) == 4275963, len(data)
        write_playlist_file(ch, data)
        block.post(ch, ACTION_ENABLE)
    # The packets of the seconds the channels took their playlists are not part of any storm.
    until = time.monotonic() + 1.0
    while time.monotonic() < until:
        rx.poll(0.05)
    figures = []
    storms = [
        ("enables of channels 1 and 2 every ms", post_every_ms(block, (1, 2)), (0,)),
        ("qovampctl -cE 1 and -cE 2 in loops", tool_loop(tool, ["-cE", "1"], ["-cE", "2"]), (0,)),
        ("qovampctl -cX 1, -cS 1, -cP 1 in a loop",
         tool_loop(tool, ["-cX", "1"], ["-cS", "1"], ["-cP", "1"]), (0, 2)),
    ]
    for label, step, measured in storms:
        rx.poll(0)
        storm = Storm(step)
        figures.append(("%s, largest playlists on all channels, channels %s (%d s)"
                        % (label, " and ".join(map(str, measured)), seconds),
                        largest_gaps(rx, seconds, channels=measured)))
        storm.stop()
    edits = [0]

    def edit_registry():
        edits[0] += 1
        big_registry(edits[0])
    big_registry(0)
    posts = Storm(post_every_ms(block, (1,)))
    queries = Storm(tool_loop(tool, ["-qS", "1"]))
    figures.append(("enables of channel 1 every ms and qovampctl -qS 1 in a loop, a %.1f MB registry "
                    "edited once a second, channels 0 and 2 (%d s)" % (REGISTRY_BYTES / 1048576.0, seconds),
                    largest_gaps(rx, seconds, edit_registry, channels=(0, 2))))
    posts.stop()
    queries.stop()
    started = time.monotonic()
    subprocess.run([tool, "-qS", "1"], stdout=subprocess.DEVNULL, timeout=20)
    figures.append(("one qovampctl -qS 1 with that registry: %.1f ms"
                    % ((time.monotonic() - started) * 1000.0), None))
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qovamp")
    ap.add_argument("ref_pacer")
    ap.add_argument("qovampctl", nargs="?", help="for the storms; default: next to QOVAMP's build")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--enables", type=int, default=10)
    ap.add_argument("--missing-seconds", type=int, default=10)
    ap.add_argument("--storm-seconds", type=int, default=10)
    args = ap.parse_args()
    # seconds after the pacing measurement
    extra = 2 * args.enables + args.missing_seconds + 4 * args.storm_seconds + 10
    lay_out(args.seconds + extra)

    ports = {}
    for sender, sender_ports in (("QovAmp", SERVICE_PORTS), ("reference", REF_PORTS)):
        for ch, port in enumerate(sender_ports):
            ports[(sender, ch)] = port
    rx = RtpSockets(ports, rcvbuf=1 << 20)
    streams = {key: [] for key in ports}

    os.makedirs("/run/qx", exist_ok=True)
    service = subprocess.Popen([os.path.abspath(args.qovamp)], stdout=subprocess.DEVNULL,
                               stderr=open("/run/qx/bench-QovAmp.err", "wb"), cwd="/run/qx")
    ref = subprocess.Popen([os.path.abspath(args.ref_pacer), str(args.seconds + extra + 30),
                            str(REF_FIRST_PORT)],
                           stderr=open("/run/qx/bench-ref.err", "wb"))
    started = time.monotonic()
    end = started + args.seconds
    print("pacing benchmark: %d s, three G.711 channels (12 + 240 bytes every 30 ms) from QovAmp "
          "and from the reference pacer, received on loopback" % args.seconds, flush=True)
    while time.monotonic() < end:
        for key, stamp, data, _ in rx.poll(0.5):
            if len(data) >= 12:
                _, _, seq, ts, _ = rtp_header(data)
                streams[key].append((stamp, seq, ts))
    wall = time.monotonic() - started
    usage = {"QovAmp": cpu_and_rss(service.pid), "reference": cpu_and_rss(ref.pid)}
    figures = channel1_figures(rx, args.enables, args.missing_seconds)
    if args.storm_seconds > 0:
        tool = args.qovampctl or os.path.join(os.path.dirname(os.path.abspath(args.qovamp)), "..",
                                              "playerctl", "qovampctl")
        figures += storm_figures(rx, args.storm_seconds, os.path.abspath(tool))
    service.send_signal(signal.SIGTERM)
    ref.send_signal(signal.SIGTERM)
    service_code = service.wait(30)
    ref.wait(30)

    header = ("%-9s %2s %7s %7s %6s | %7s %7s %7s %7s | %8s %6s"
              % ("sender", "ch", "packets", "seq_err", "ts_err", "mean", "p50", "p99", "max",
                 "jitter", "drift"))
    print()
    print("|inter-arrival - 30 ms| and RFC 3550 jitter in ms; drift = expected - received packets")
    print(header)
    print("-" * len(header))
    p99 = {"QovAmp": [], "reference": []}
    order = sorted(streams, key=lambda key: (key[0] != "QovAmp", key[1]))
    for sender, ch in order:
        packets = streams[(sender, ch)]
        st = stream_stats(packets)
        if st["packets"] < 2:
            print("%-9s %2d %7d (too few packets)" % (sender, ch, st["packets"]))
            continue
        p99[sender].append(st["p99"])
        print("%-9s %2d %7d %7d %6d | %7.3f %7.3f %7.3f %7.3f | %8.3f %6d"
              % (sender, ch, st["packets"], st["seq_err"], st["ts_err"], st["mean"], st["p50"],
                 st["p99"], st["max"], st["jitter"], st["drift"]))
    print()
    for sender in ("QovAmp", "reference"):
        cpu, hwm = usage[sender]
        print("%-9s CPU %.2f s in %.0f s = %.3f%% of one core; peak RSS %.1f MB"
              % (sender, cpu, wall, 100.0 * cpu / wall, hwm / 1024.0))
    if p99["QovAmp"] and p99["reference"]:
        ratio = max(p99["QovAmp"]) / max(max(p99["reference"]), 1e-9)
        print("worst p99 QovAmp / reference: %.2f" % ratio)
    if figures:
        print()
        print("largest gap between packets of the channels left alone (channel 0 unless said), "
              "in the same seconds:")
        for label, gaps in figures:
            if gaps is None:
                print("  %s" % label)
                continue
            print("  %s: QovAmp %.3f ms, reference %.3f ms, QovAmp / reference %.2f"
                  % (label, gaps["QovAmp"], gaps["reference"], gaps["QovAmp"] / gaps["reference"]))
    print("QovAmp exit status %s (154 = normal shutdown)" % service_code)
    for path in ("/run/qx/bench-QovAmp.err", "/run/qx/bench-ref.err"):
        with open(path, errors="replace") as f:
            text = f.read().strip()
        if text:
            print("%s: %s" % (os.path.basename(path), text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
