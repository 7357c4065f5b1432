#!/usr/bin/env python3
"""Pacing benchmark of QovAmp against a bare absolute-deadline reference pacer, in one run.

    pacing_bench.py QOVAMP REF_PACER [--seconds N]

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
It asserts nothing.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

from qxbench import RtpSockets, cpu_and_rss, rtp_header
from qxplayer import ACTION_ENABLE, AUDIO_DIR, Block, write_registry

SERVICE_PORTS = [2216, 2220, 2224]
REF_FIRST_PORT = 3216
REF_PORTS = [3216, 3220, 3224]
PERIOD = 0.030
PLAYLIST_SONGS = 3000           # channel 1's playlist, read again at every enable
MISSING_SONGS = 16382           # after one empty song: the most entries a playlist holds
BIG_PLAYLIST_BYTES = 20 << 20   # a song saved under the playlist's name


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


def largest_gaps(rx, seconds, each_second=None):
    """Receives for `seconds`, calling each_second() at the start of every second; the largest gap
    between packets of channel 0 of each sender over that time, in ms."""
    stamps = {"QovAmp": [], "reference": []}
    for _ in range(seconds):
        if each_second is not None:
            each_second()
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            for (sender, ch), stamp, _, _ in rx.poll(0.05):
                if ch == 0:
                    stamps[sender].append(stamp)
    return {sender: max(((b - a) * 1000.0 for a, b in zip(t, t[1:])), default=float("nan"))
            for sender, t in stamps.items()}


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qovamp")
    ap.add_argument("ref_pacer")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--enables", type=int, default=10)
    ap.add_argument("--missing-seconds", type=int, default=10)
    args = ap.parse_args()
    extra = 2 * args.enables + args.missing_seconds   # seconds after the pacing measurement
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
        print("largest gap between packets of channel 0, in the same seconds:")
        for label, gaps in figures:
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
