#!/usr/bin/env python3
"""Records the RTP streams of the QovAmp demo into WAV files you can play anywhere.

    rtp_record.py OUT_DIR SECONDS PORT...

Listens on each UDP port for SECONDS (or until SIGTERM/SIGINT), decodes the G.711 mu-law payloads
(payload type 0) to 16-bit PCM and writes OUT_DIR/channelN.wav for the Nth port given, then prints
how many packets and songs (runs starting at sequence number 0) each stream had.
"""
import os
import selectors
import signal
import socket
import struct
import sys
import time
import wave


def ulaw_to_linear(byte):
    u = ~byte & 0xFF
    exponent = (u >> 4) & 0x07
    magnitude = (((u & 0x0F) << 3) + 0x84) << exponent
    magnitude -= 0x84
    return -magnitude if u & 0x80 else magnitude


DECODE = [struct.pack("<h", ulaw_to_linear(b)) for b in range(256)]


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out_dir, seconds, ports = argv[1], float(argv[2]), [int(p) for p in argv[3:]]
    os.makedirs(out_dir, exist_ok=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    sel = selectors.DefaultSelector()
    streams = {}
    for index, port in enumerate(ports):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("0.0.0.0", port))
        sock.setblocking(False)
        path = os.path.join(out_dir, "channel%d.wav" % index)
        wav = wave.open(path, "wb")
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(8000)
        streams[sock] = {"port": port, "path": path, "wav": wav, "packets": 0, "songs": 0,
                         "other": 0}
        sel.register(sock, selectors.EVENT_READ)
    # Tells the caller that every port is bound, so no packet of the first song is missed.
    with open(os.path.join(out_dir, ".recorder-ready"), "w"):
        pass
    deadline = time.monotonic() + seconds
    while not stop and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = streams[key.fileobj]
            while True:
                try:
                    data = key.fileobj.recv(2048)
                except BlockingIOError:
                    break
                if len(data) < 12 or data[0] != 0x80 or (data[1] & 0x7F) != 0:
                    s["other"] += 1
                    continue
                if struct.unpack("!H", data[2:4])[0] == 0:
                    s["songs"] += 1
                s["packets"] += 1
                s["wav"].writeframes(b"".join(DECODE[b] for b in data[12:]))
    for s in streams.values():
        s["wav"].close()
        print("  port %d: %d packets (%.1f s of audio), %d song starts%s -> %s"
              % (s["port"], s["packets"], s["packets"] * 0.03, s["songs"],
                 ", %d packets not G.711" % s["other"] if s["other"] else "", s["path"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
