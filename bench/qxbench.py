"""Shared pieces of the benchmarks in bench/: RTP reception with kernel receive timestamps, and the
figures of a running process read from /proc.
"""
import os
import selectors
import socket
import struct
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
RTP_HEADER_BYTES = 12


class RtpSockets:
    """UDP sockets bound on loopback, one per stream, read together without blocking.

    ports: {stream key: UDP port}. poll() hands back every datagram that has arrived as
    (stream key, kernel receive time in seconds, datagram bytes, source (address, port))."""

    def __init__(self, ports, rcvbuf=4 << 20):
        self.sel = selectors.DefaultSelector()
        self.keys = {}
        for key, port in ports.items():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.bind(("127.0.0.1", port))
            s.setblocking(False)
            self.keys[s] = key
            self.sel.register(s, selectors.EVENT_READ)

    def poll(self, timeout):
        """Waits up to `timeout` seconds for datagrams; returns those that arrived, in arrival
        order per socket."""
        out = []
        for sel_key, _ in self.sel.select(timeout=timeout):
            sock = sel_key.fileobj
            while True:
                try:
                    data, anc, _, addr = sock.recvmsg(2048, 64)
                except BlockingIOError:
                    break
                stamp = None
                for level, kind, cdata in anc:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(cdata) >= 16:
                        sec, nsec = struct.unpack("qq", cdata[:16])
                        stamp = sec + nsec / 1e9
                if stamp is None:
                    stamp = time.time()
                out.append((self.keys[sock], stamp, data, addr))
        return out

    def close(self):
        for sock in list(self.keys):
            self.sel.unregister(sock)
            sock.close()
        self.sel.close()


def rtp_header(data):
    """(first byte, second byte, sequence number, timestamp, SSRC) of a datagram of at least
    12 bytes."""
    return struct.unpack("!BBHII", data[:RTP_HEADER_BYTES])


def cpu_and_rss(pid):
    """(user + system CPU seconds, peak RSS in kB) of a live process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    return cpu, status_value(pid, "VmHWM")


def status_value(pid, name):
    """A number field of /proc/PID/status (VmRSS, VmHWM in kB, Threads); 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def open_files(pid):
    """{descriptor number: what it points to} of a live process."""
    out = {}
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            out[int(name)] = os.readlink(os.path.join(folder, name))
        except OSError:
            pass    # closed between the listing and the read
    return out
