#!/usr/bin/env python3
"""Synthesises the sample songs of the QovAmp demo and writes them as raw G.711 mu-law.

    make_audio.py AUDIO_DIR

Each song is a public-domain tune played by a small additive synthesiser at 8000 samples per
second, encoded sample by sample with the G.711 mu-law rule into a headerless *.g7u file, the form
the player streams (240 bytes per 30 ms packet). Only G.711 is produced: the other codecs the
player knows (G.723.1, G.729, G.722) need real encoders, which this project does not have.
"""
import math
import os
import sys

RATE = 8000

# Note names to MIDI numbers; "r" is a rest.
NOTE_BASE = {"c": 0, "d": 2, "e": 4, "f": 5, "g": 7, "a": 9, "b": 11}


def midi(note):
    """'e4', 'f#4', 'bb3' -> MIDI number."""
    name, rest = note[0], note[1:]
    shift = 0
    while rest and rest[0] in "#b":
        shift += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + NOTE_BASE[name] + shift


def freq(note):
    return 440.0 * 2 ** ((midi(note) - 69) / 12.0)


def render(melody, bpm, bass=None):
    """melody: list of (note or 'r', beats). Returns float samples in -1..1."""
    beat = 60.0 / bpm
    voices = [(melody, 0.28, 1.0)]
    if bass:
        voices.append((bass, 0.16, 0.5))
    total = max(sum(b for _, b in line) for line, _, _ in voices) * beat
    out = [0.0] * int(total * RATE + RATE // 2)
    for line, level, bright in voices:
        t0 = 0.0
        for note, beats in line:
            dur = beats * beat
            if note != "r":
                f = freq(note)
                start = int(t0 * RATE)
                n = int(dur * RATE * 0.95)
                for i in range(n):
                    t = i / RATE
                    env = min(1.0, t / 0.012) * math.exp(-2.8 * t / max(dur, 0.2))
                    w = 2 * math.pi * f * t
                    s = math.sin(w) + 0.35 * bright * math.sin(2 * w) + 0.12 * bright * math.sin(3 * w)
                    out[start + i] += level * env * s
            t0 += dur
    return out


def ulaw(sample):
    """One 16-bit linear sample to its G.711 mu-law byte."""
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    magnitude = min(-sample if sample < 0 else sample, clip) + bias
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not magnitude & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def encode(samples):
    return bytes(ulaw(int(max(-1.0, min(1.0, s)) * 32767)) for s in samples)


def seq(text, beats=1):
    """'e4 e4 f4 g4:2' -> [(note, beats)], a ':n' suffix giving the length in beats."""
    out = []
    for word in text.split():
        note, _, length = word.partition(":")
        out.append((note, float(length) if length else beats))
    return out


SONGS = {
    "ode.g7u": (seq("e4 e4 f4 g4 g4 f4 e4 d4 c4 c4 d4 e4 e4:1.5 d4:0.5 d4:2 "
                    "e4 e4 f4 g4 g4 f4 e4 d4 c4 c4 d4 e4 d4:1.5 c4:0.5 c4:2"), 132,
                seq("c3:2 g2:2 c3:2 g2:2 c3:2 g2:2 c3:2 g2:2 c3:2 g2:2 c3:2 g2:2 c3:2 g2:2 g2:2 c3:2")),
    "twinkle.g7u": (seq("c4 c4 g4 g4 a4 a4 g4:2 f4 f4 e4 e4 d4 d4 c4:2 "
                        "g4 g4 f4 f4 e4 e4 d4:2 g4 g4 f4 f4 e4 e4 d4:2"), 120,
                    seq("c3:4 f3:2 c3:2 f3:2 c3:2 g2:2 c3:2 c3:2 f3:2 c3:2 g2:2 c3:2 f3:2 c3:2 g2:2")),
    "jacques.g7u": (seq("f4 g4 a4 f4 f4 g4 a4 f4 a4 bb4 c5:2 a4 bb4 c5:2 "
                        "c5:0.5 d5:0.5 c5:0.5 bb4:0.5 a4 f4 c5:0.5 d5:0.5 c5:0.5 bb4:0.5 a4 f4 "
                        "f4 c4 f4:2 f4 c4 f4:2"), 126,
                    seq("f2:4 f2:4 f2:4 f2:4 f2:4 f2:4 f2:4 f2:4")),
    "chimes.g7u": (seq("e4:1 c4:1 d4:1 g3:2 r:1 g3:1 d4:1 e4:1 c4:2 r:1 "
                       "e4:1 d4:1 c4:1 g3:2 r:1 g3:1 d4:1 e4:1 c4:3"), 84, None),
    "scale.g7u": (seq("c4:0.5 d4:0.5 e4:0.5 f4:0.5 g4:0.5 a4:0.5 b4:0.5 c5:1.5 "
                      "c5:0.5 b4:0.5 a4:0.5 g4:0.5 f4:0.5 e4:0.5 d4:0.5 c4:1.5"), 100,
                  seq("c3:4 g2:4")),
    "greensleeves.g7u": (seq("a4 c5:2 d5 e5:1.5 f5:0.5 e5 d5:2 b4 g4:1.5 a4:0.5 b4 c5:2 a4 "
                             "a4:1.5 g#4:0.5 a4 b4:2 g#4 e4:2 a4 c5:2 d5 e5:1.5 f5:0.5 e5 "
                             "d5:2 b4 g4:1.5 a4:0.5 b4 c5:1.5 b4:0.5 a4 g#4:1.5 f#4:0.5 g#4 a4:3"), 150,
                         seq("a2:3 a2:3 g2:3 g2:3 a2:3 a2:3 e2:3 e2:3 a2:3 a2:3 g2:3 g2:3 "
                             "a2:3 e2:3 a2:3")),
}


def main(argv):
    if len(argv) != 2:
        print("usage: make_audio.py AUDIO_DIR", file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, (melody, bpm, bass) in SONGS.items():
        data = encode(render(melody, bpm, bass))
        with open(os.path.join(argv[1], name), "wb") as f:
            f.write(data)
        print("  %-18s %6d bytes, %4.1f s of G.711 mu-law" % (name, len(data), len(data) / RATE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
