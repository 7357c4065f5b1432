#!/usr/bin/env python3
"""The soak's packet checker accepts exactly what QovAmp may send on a G.711 channel."""
import struct
import unittest

from soak import PAYLOAD, SILENCE, StreamChecker, src_port

AUDIO = bytes(range(PAYLOAD))
CH = 1
FROM = ("127.0.0.1", src_port(CH))


def pkt(seq, ts, payload=AUDIO, b0=0x80, b1=0, ssrc=0):
    return struct.pack("!BBHII", b0, b1, seq, ts, ssrc) + payload


def audio(step):
    """The packet `step` packets into a song, sequence and timestamp kept to their widths."""
    return pkt(step & 0xFFFF, (PAYLOAD * step) & 0xFFFFFFFF)


def silent(step):
    return pkt(step & 0xFFFF, (PAYLOAD * step) & 0xFFFFFFFF, SILENCE)


TS_WRAP_STEP = (1 << 32) // PAYLOAD      # the timestamp passes 2^32 after this step

# (what, packets, malformed, songs)
CASES = [
    ("a song played through", [audio(0), audio(1), audio(2)], 0, 1),
    ("pause holds the next step, resume sends it with audio",
     [audio(0), audio(1), silent(2), silent(2), silent(2), audio(2), audio(3)], 0, 1),
    ("paused at the start of a song", [silent(0), silent(0), audio(0), audio(1)], 0, 1),
    ("a new song after any step",
     [audio(0), audio(1), audio(2), audio(0), silent(1), audio(0)], 0, 3),
    ("the sequence number wraps", [audio(k) for k in range(65540)], 0, 1),
    ("a jump to the end of the sequence space", [audio(0), audio(65535), audio(65536)], 1, 1),
    ("a repeat after an audio packet", [audio(0), audio(1), audio(1)], 1, 1),
    ("a lost packet", [audio(0), audio(1), audio(3)], 1, 1),
    ("timestamp step of 241", [audio(0), pkt(1, 241)], 1, 1),
    ("sequence held, timestamp advanced", [audio(0), silent(1), pkt(1, 2 * PAYLOAD)], 1, 1),
    ("a stream that does not begin at a song", [audio(5), audio(6)], 1, 0),
    ("version bits", [audio(0), pkt(1, PAYLOAD, b0=0x90)], 1, 1),
    ("marker bit", [audio(0), pkt(1, PAYLOAD, b1=0x80)], 1, 1),
    ("payload type 8", [audio(0), pkt(1, PAYLOAD, b1=8)], 1, 1),
    ("SSRC", [audio(0), pkt(1, PAYLOAD, ssrc=1)], 1, 1),
    ("short payload", [audio(0), pkt(1, PAYLOAD, AUDIO[:-1])], 1, 1),
    ("header only", [audio(0), pkt(1, PAYLOAD, b"")], 1, 1),
]


class CheckerTest(unittest.TestCase):
    def test_cases(self):
        for what, packets, malformed, songs in CASES:
            with self.subTest(what):
                c = StreamChecker(CH)
                for p in packets:
                    c.feed(p, FROM)
                self.assertEqual((c.packets, c.malformed, c.songs),
                                 (len(packets), malformed, songs), c.examples)

    def test_source(self):
        for addr in [("127.0.0.1", src_port(CH) + 4), ("127.0.0.2", src_port(CH))]:
            with self.subTest(addr):
                c = StreamChecker(CH)
                c.feed(audio(0), addr)
                self.assertEqual(c.malformed, 1)

    def test_timestamp_wrap(self):
        c = StreamChecker(CH)
        c.feed(audio(0), FROM)
        c.prev = (TS_WRAP_STEP & 0xFFFF, TS_WRAP_STEP * PAYLOAD, False)
        c.feed(audio(TS_WRAP_STEP + 1), FROM)
        c.feed(silent(TS_WRAP_STEP + 2), FROM)
        c.feed(silent(TS_WRAP_STEP + 2), FROM)
        self.assertEqual(c.malformed, 0, c.examples)
        self.assertEqual(c.held, 1)


if __name__ == "__main__":
    unittest.main()
