#!/usr/bin/env python3
"""Whole-program tests of the player service QovAmp, run inside the namespace sandbox.

    player_test.py QOVAMP_BINARY SCENARIO

Each scenario lays out its own registry, playlists and song files, starts the real binary, and
receives its RTP on real UDP sockets.
"""
import os
import struct
import sys
import time

from qxplayer import (
    ACTION_ENABLE, ACTION_PAUSE, ACTION_PLAY, ACTION_STOP, AUDIO_DIR, CODECS, EXIT_NORMAL, EXIT_SECOND_INSTANCE, OFF_SRC_PORT, STATE_IDLE, STATE_PAUSED,
    STATE_PLAYING, Block, Service, block_exists, check, check_song_run, log_text, parse_rtp,
    read_calls, receivers, run_scenarios, setup_channel, silence, song_bytes, split_songs, stop, wait_for,
    write_registry)


def check_source_ports(recv):
    for ch, r in recv.items():
        for _, src, _ in r.snapshot():
            check(src == 2218 + 4 * ch, "channel %d sent from port %d, expected %d" % (ch, src, 2218 + 4 * ch))


def stop_cleanly(service, expected_code=EXIT_NORMAL):
    stop(service, expected_code)
    check("Shutdown Complete." in log_text(), "no \"Shutdown Complete.\" entry in the log")


def unreadable_song(name):
    """A song that opens as a regular file but whose every read fails: /proc/self/mem, which the
    service opens as its own memory and cannot read at offset 0 (EIO)."""
    os.makedirs(AUDIO_DIR, exist_ok=True)
    os.symlink("/proc/self/mem", os.path.join(AUDIO_DIR, name))


# ---- scenarios ---------------------------------------------------------------------------------

def streaming(binary):
    """Three channels in three codecs: every packet checked against the song files, songs in
    playlist order with sequence numbers from 0, then the loop back to the first song."""
    songs = {
        # G.711 mu-law: one full fill and a partial one; a short song ending in a padded packet
        0: (2, [("a0.g7u", song_bytes(1, 24000 + 240 * 10 + 17)), ("a1.g7u", song_bytes(2, 1000))]),
        # G.723.1: a song ending exactly on a fill boundary (one more packet of 0xFF follows)
        1: (0, [("b0.g723", song_bytes(3, 2400 + 24 * 3 + 5)), ("b1.g723", song_bytes(4, 2400))]),
        # G.729
        2: (1, [("c0.g729", song_bytes(5, 3000 + 71)), ("c1.g729", song_bytes(6, 50))]),
    }
    write_registry({ch: setup_channel(ch, mode, s) for ch, (mode, s) in songs.items()})
    recv = receivers()
    service = Service(binary)
    service.wait_active()

    def looped():
        return all(len(split_songs(recv[ch].datagrams())) >= 3 and
                   len(split_songs(recv[ch].datagrams())[2]) >= 3 for ch in songs)
    wait_for(looped, 60, "every channel to play its playlist and loop to the first song")

    for ch, (mode, s) in songs.items():
        runs = split_songs(recv[ch].datagrams())
        for i, run in enumerate(runs):
            name, data = s[i % len(s)]
            check_song_run(run, data, mode, complete=i < len(runs) - 1,
                           label="channel %d song %d (%s)" % (ch, i, name))
    check_source_ports(recv)
    log = log_text()
    check("QovAmp version 2.1 has started." in log, "no start event in the log")
    check("   3 channels supported." in log, "no channel count entry in the log")
    stop_cleanly(service)


def underrun(binary):
    """A song whose reads fail streams silence (0xFF, or the G.723.1 silence frame) with the
    sequence and timestamp advancing, and the underruns are logged every tenth strike."""
    unreadable_song("hole.g722")
    unreadable_song("hole.g723")
    write_registry({
        0: setup_channel(0, 4, [("hole.g722", None)]),
        1: setup_channel(1, 0, [("hole.g723", None)]),
    })
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    for ch in (0, 1):
        recv[ch].wait_count(25, 30)
    for ch, mode in ((0, 4), (1, 0)):
        pt = CODECS[mode][0]
        for k, d in enumerate(recv[ch].datagrams()[:25]):
            b0, b1, seq, ts, ssrc, payload = parse_rtp(d)
            where = "channel %d silence packet %d" % (ch, k)
            check((b0, b1, ssrc) == (0x80, pt, 0), "%s: header %02x %02x ssrc %d" % (where, b0, b1, ssrc))
            check(seq == k and ts == 240 * k, "%s: sequence %d timestamp %d" % (where, seq, ts))
            check(payload == silence(mode), "%s: payload is not silence" % where)
    wait_for(lambda: all("ERROR: Channel (%d) - underrun file input buffers (10 Strikes)" % ch in log_text()
                         for ch in (0, 1)), 20, "the underrun entries at 0 and 10 strikes")
    log = log_text()
    for ch in (0, 1):
        check("ERROR: Channel (%d) - underrun file input buffers (0 Strikes)" % ch in log,
              "no underrun entry at 0 strikes for channel %d" % ch)
        check("ERROR: Channel (%d) - underrun file input buffers (5 Strikes)" % ch not in log,
              "underrun entry between the tenth strikes for channel %d" % ch)
    check(Block().state(0) == STATE_PLAYING, "channel 0 left PLAYING while underrunning")
    stop_cleanly(service)


def pause_resume(binary):
    """A pause past packet 256 sends the held sequence number and timestamp in full with silence
    every tick; the resume carries on with exactly the next packet of the song."""
    mode = 2
    song = song_bytes(7, 24000 * 3 + 240 * 50 + 100)
    write_registry({0: setup_channel(0, mode, [("long.g7u", song)])})
    recv = receivers((0,))[0]
    service = Service(binary)
    block = service.wait_active()
    recv.wait_count(270, 30)
    block.post(0, ACTION_PAUSE)
    wait_for(lambda: block.state(0) == STATE_PAUSED, 5, "channel 0 to be PAUSED")
    paused_from = recv.count()
    recv.wait_count(paused_from + 15, 10)
    block.post(0, ACTION_PAUSE)
    wait_for(lambda: block.state(0) == STATE_PLAYING, 5, "channel 0 to play again")
    wait_for(lambda: len(split_songs(recv.datagrams())) >= 2, 30, "the song to end and start again")

    run = split_songs(recv.datagrams())[0]
    sil = silence(mode)
    first = next((i for i, d in enumerate(run) if d[12:] == sil), None)
    check(first is not None, "no pause packet received")
    last = first
    while last + 1 < len(run) and run[last + 1] == run[first]:
        last += 1
    held = run[first]
    b0, b1, seq, ts, ssrc, _ = parse_rtp(held)
    check(first >= 256, "pause came too early to show the high bytes (packet %d)" % first)
    check((b0, b1, ssrc) == (0x80, 0, 0), "pause packet header %02x %02x ssrc %d" % (b0, b1, ssrc))
    check(seq == first, "pause packets carry sequence %d, expected the held %d" % (seq, first))
    check(ts == 240 * first, "pause packets carry timestamp %d, expected the held %d" % (ts, 240 * first))
    check(last - first + 1 >= 10, "only %d pause packets" % (last - first + 1))
    audio = run[:first] + run[last + 1:]
    check_song_run(audio, song, mode, complete=True, label="song around the pause")
    stop_cleanly(service)


def malformed_playlist(binary):
    """A playlist whose quotes do not pair up leaves its channel without songs, the others play,
    and the service's exit status at shutdown is 1."""
    values = {0: setup_channel(0, 2, [("ok.g7u", song_bytes(8, 24000 * 2))])}
    values[1] = setup_channel(1, 2, [("x.g7u", song_bytes(9, 480))])
    with open(os.path.join(AUDIO_DIR, "tracks01.cfg"), "wb") as f:
        f.write(b'"One" "x.g7u"\r\n"stray"\r\n')
    write_registry(values)
    recv = receivers((0, 1))
    service = Service(binary)
    block = service.wait_active()
    recv[0].wait_count(10, 20)
    log = log_text()
    check("Malformed songs.cfg file at:" in log, "no malformed-playlist entry")
    check("Sonvey Error: Integrated MOH player -malformed songs.cfg file. Unable to proceed, "
          "service shutting down." in log, "no event 771 in the log")
    check(block.song_count(1) == 0, "channel 1 has %d songs" % block.song_count(1))
    check(block.state(1) == STATE_IDLE, "channel 1 is in state %d, expected IDLE" % block.state(1))
    check(service.running(), "the service stopped after a malformed playlist")
    check(recv[1].count() == 0, "channel 1 streamed without a playlist")
    stop_cleanly(service, expected_code=1)


def second_instance(binary):
    """A second start ends with 1242 and leaves the running instance and its block untouched."""
    song = song_bytes(10, 24000 * 3)
    write_registry({0: setup_channel(0, 2, [("s.g7u", song)])})
    recv = receivers((0,))[0]
    first = Service(binary)
    block = first.wait_active()
    recv.wait_count(10, 20)
    second = Service(binary, name="QovAmp-second")
    code = second.wait_exit(30)
    check(code == EXIT_SECOND_INSTANCE, "second instance exit status %s, expected %d (1242)"
          % (code, EXIT_SECOND_INSTANCE))
    check(second.stdout() == "QovAmp already running\n", "second instance printed %r" % second.stdout())
    check("QovAmp already running - second instance terminated" in log_text(), "no second-instance entry")
    check(first.running(), "the first instance ended")
    check(block_exists() and block.server_active() == 1, "the block was changed by the second start")
    after = recv.count()
    recv.wait_count(after + 10, 10, "the first instance to keep streaming")
    runs = split_songs(recv.datagrams())
    check(len(runs) == 1, "the stream restarted while the second instance ran")
    check_song_run(runs[0], song, 2, complete=False, label="first instance's stream")
    second.check_clean_stderr()
    stop_cleanly(first)


def refused_registration(binary):
    """With the service manager refusing, the service ends with 0, removes the block and never
    streams."""
    write_registry({0: setup_channel(0, 2, [("s.g7u", song_bytes(11, 4800))])})
    recv = receivers((0,))[0]
    service = Service(binary, env_extra={"QX_SERVICE_MANAGER": "refuse"})
    code = service.wait_exit(30)
    check(code == 0, "exit status %s, expected 0" % code)
    check(not block_exists(), "the control block was left behind")
    check("Sonvey Error: Integrated MOH player - initialization error. Unable to proceed. "
          "Service shutting down." in log_text(), "no event 773 in the log")
    time.sleep(0.2)  # time passes on purpose: no packet may come in it
    check(recv.count() == 0, "%d packets were sent" % recv.count())
    service.check_clean_stderr()


def sigterm(binary):
    """SIGTERM stops the streams and shuts the service down in order, well within the wait step
    of 5 seconds plus the shutdown."""
    write_registry({ch: setup_channel(ch, 2, [("t%d.g7u" % ch, song_bytes(12 + ch, 24000 * 2))])
                    for ch in (0, 1, 2)})
    recv = receivers()
    service = Service(binary)
    service.wait_active()
    for r in recv.values():
        r.wait_count(5, 20)
    started = time.monotonic()
    stop_cleanly(service)
    elapsed = time.monotonic() - started
    print("shutdown took %.1f s" % elapsed)
    check(elapsed < 15, "shutdown took %.1f s" % elapsed)
    log = log_text()
    order = ["*** Stoping service QovAmp", "QovAmp server is shutting down.", "Shutdown Complete."]
    positions = [log.find(t) for t in order]
    check(all(p >= 0 for p in positions) and positions == sorted(positions),
          "shutdown entries missing or out of order: %s" % positions)
    counts = [r.count() for r in recv.values()]
    time.sleep(0.3)  # time passes on purpose: no packet may come in it
    check([r.count() for r in recv.values()] == counts, "packets arrived after the shutdown")


def hostile_playlists(binary):
    """Song names that leave the audio directory are never opened, a Mode without a codec
    disables its channel, and a playlist of thousands of missing files halts without harm."""
    good = song_bytes(20, 24000 + 480)
    outside = song_bytes(21, 4800)
    os.makedirs(AUDIO_DIR, exist_ok=True)
    with open("/var/qx/QovAmp/outside.g7u", "wb") as f:
        f.write(outside)
    values = {0: setup_channel(0, 2, [("../outside.g7u", None), ("/var/qx/QovAmp/outside.g7u", None),
                                      ("sub/../ok.g7u", None), ("ok.g7u", good)])}
    values[1] = setup_channel(1, 3, [("ok.g7u", None)])
    missing = 2000    # tried 8 a tick: about 8 s (tick_bounds_test.py tries 16,382)
    values[2] = setup_channel(2, 2, [("missing%05d.g7u" % i, None) for i in range(missing)], start=0)
    write_registry(values)
    recv = receivers((0, 1, 2))
    service = Service(binary)
    block = service.wait_active()
    recv[0].wait_count(5, 20)
    run = split_songs(recv[0].datagrams())[0]
    check_song_run(run, good, 2, complete=False, label="channel 0's first song (ok.g7u)")
    log = log_text()
    for k in range(3):
        check("Error: Channel [0] failed to open file (%d)" % k in log,
              "no failed-to-open entry for unsafe song %d" % k)
    check(block.state(1) == 0, "channel 1 with Mode 3 is in state %d, expected DISABLED" % block.state(1))
    check(any("Channel [1]" in line and "Mode 3" in line and "id=0xC0FF0BB8" in line
              for line in log.splitlines()), "no level-2 entry naming channel 1 and Mode 3")
    block.post(2, 2)   # play: every song fails to open
    wait_for(lambda: "Error: Channel [2] Unable to open any files from playlist. Playback halted" in log_text(),
             60, "channel 2 to give its playlist up")
    check(service.running(), "the service ended while trying %d missing songs" % missing)
    check(block.state(2) == STATE_IDLE, "channel 2 is in state %d, expected IDLE" % block.state(2))
    check(recv[1].count() == 0 and recv[2].count() == 0, "a refused channel streamed")
    before = recv[0].count()
    recv[0].wait_count(before + 5, 10, "channel 0 to stream on")
    stop_cleanly(service)


def neighbours_of_a_short_song(binary, length):
    """Channel 0 plays one song of `length` bytes over and over, so that it moves to its next song
    every tick (empty song) or every other tick (10 bytes). Channels 1 and 2 still send one packet
    every tick and take their requests at once."""
    long_song = song_bytes(30, 24000 * 4)
    write_registry({0: setup_channel(0, 2, [("short.g7u", song_bytes(31, length))]),
                    1: setup_channel(1, 2, [("one.g7u", long_song)]),
                    2: setup_channel(2, 2, [("two.g7u", long_song)])})
    recv = receivers()
    service = Service(binary)
    block = service.wait_active()
    for ch in (1, 2):
        recv[ch].wait_count(5, 10, "channel %d to stream beside channel 0's %d-byte song" % (ch, length))
    marks = {ch: recv[ch].count() for ch in range(3)}
    time.sleep(3)  # time passes on purpose: the packets in it are counted
    sent = {ch: recv[ch].count() - marks[ch] for ch in range(3)}
    print("packets in 3 s: %s" % sent)
    if length == 0:
        check(sent[0] == 0, "channel 0 sent %d packets of an empty song" % sent[0])
        for ch in (1, 2):
            check(sent[ch] >= 60, "channel %d sent only %d packets in 3 s" % (ch, sent[ch]))
    else:
        # channel 0 sends in every other tick; the others in every tick
        for ch in (1, 2):
            check(sent[ch] >= 1.7 * sent[0], "channel %d sent %d packets while channel 0 sent %d"
                  % (ch, sent[ch], sent[0]))
    block.post(1, ACTION_PAUSE)
    wait_for(lambda: block.state(1) == STATE_PAUSED, 5, "channel 1 to pause")
    block.post(2, ACTION_STOP)
    wait_for(lambda: block.state(2) == STATE_IDLE, 5, "channel 2 to stop")
    for ch in (1, 2):
        runs = split_songs(recv[ch].datagrams())
        check(len(runs) == 1, "channel %d restarted its song" % ch)
        audio = [d for d in runs[0] if d[12:] != silence(2)]
        check_song_run(audio, long_song, 2, complete=False, label="channel %d" % ch)
    check(service.running(), "QovAmp ended")
    stop_cleanly(service)


def long_playlist_enable(binary):
    """Enabling a channel with a playlist of 3,000 songs reads it with a read system call per
    buffer, not per byte, and loads every entry: the first and the last song play as written.
    Channel 0 streams on meanwhile."""
    song0 = song_bytes(40, 24000 * 8)
    first = song_bytes(41, 24000 + 480)
    last = song_bytes(42, 24000 + 720)
    names = ["entry%04d-%s.g7u" % (i, "x" * (i % 40)) for i in range(3000)]
    values = {0: setup_channel(0, 2, [("zero.g7u", song0)]),
              1: setup_channel(1, 2, [(names[0], first)] + [(n, None) for n in names[1:-1]]
                               + [(names[-1], last)], start=0)}
    write_registry(values)
    recv = receivers((0, 1))
    service = Service(binary)
    block = service.wait_active()
    recv[0].wait_count(10, 10)
    check(block.song_count(1) == 3000, "channel 1 loaded %d songs" % block.song_count(1))
    size = os.path.getsize(os.path.join(AUDIO_DIR, "tracks01.cfg"))
    before = read_calls(service)
    block.post(1, ACTION_ENABLE)
    block.post(1, ACTION_PLAY)   # taken once the enable has been carried out
    wait_for(lambda: block.state(1) == STATE_PLAYING, 10, "channel 1 to play")
    calls = read_calls(service) - before
    print("re-enable of a %d-byte playlist and a play: %d read calls" % (size, calls))
    check(calls < 3000, "%d read calls to re-enable with a playlist of %d bytes" % (calls, size))
    recv[1].wait_count(3, 10)
    block.post(1, 8)   # previous: from the first song to the last
    wait_for(lambda: len(split_songs(recv[1].datagrams())) >= 2 and
             len(split_songs(recv[1].datagrams())[1]) >= 3, 10, "the last song to play")
    runs = split_songs(recv[1].datagrams())
    check_song_run(runs[0], first, 2, complete=False, label="channel 1's first song")
    check_song_run(runs[1], last, 2, complete=False, label="channel 1's last song (entry 2999)")
    runs = split_songs(recv[0].datagrams())
    check(len(runs) == 1, "channel 0 restarted its song")
    check_song_run(runs[0], song0, 2, complete=False, label="channel 0")
    stop_cleanly(service)


def source_port_zero(binary):
    """A source port of 0 leaves the choice to the system: the channel streams from the port the
    kernel chose, and its record shows that port, not 0."""
    song = song_bytes(13, 24000 * 4)
    write_registry({0: setup_channel(0, 2, [("z.g7u", song)], extra={"SourcePort": 0})})
    recv = receivers((0,))
    service = Service(binary)
    block = service.wait_active()
    recv[0].wait_count(5, 20)
    ports = {src for _, src, _ in recv[0].snapshot()}
    check(len(ports) == 1 and 0 not in ports, "channel 0 sent from ports %r" % sorted(ports))
    shown = struct.unpack_from("!H", block.mem, OFF_SRC_PORT)[0]
    check(shown in ports, "the record shows source port %d, the packets came from %r"
          % (shown, sorted(ports)))
    stop_cleanly(service)


SCENARIOS = {
    "source_port_zero": source_port_zero,
    "empty_song_neighbours": lambda b: neighbours_of_a_short_song(b, 0),
    "short_song_neighbours": lambda b: neighbours_of_a_short_song(b, 10),
    "long_playlist_enable": long_playlist_enable,
    "hostile_playlists": hostile_playlists,
    "streaming": streaming,
    "underrun": underrun,
    "pause_resume": pause_resume,
    "malformed_playlist": malformed_playlist,
    "second_instance": second_instance,
    "refused_registration": refused_registration,
    "sigterm": sigterm,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
