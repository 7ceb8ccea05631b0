#!/usr/bin/env bash
# The frame routes of the real service over loopback, on bench/data/rotating_groups.json (150 rotating
# translucent groups, 1920x1080, 240 frames), loaded through a scene run as the browser would:
#   memory      RSS of the service after the 5th and the 40th of 40 /frames batches of 100 frames
#               (goal: 40th <= 1.25x 5th);
#   batch       wall time of one /frames batch of 100 frames at 1080p against the same 100 frames fetched
#               with /frame by 8 parallel keep-alive clients (goal: batch <= 1.1x), median of REPEAT runs;
#   throughput  /frame at 1080p with 8 clients against 1 client, in frames per second (goal: >= 5x).
# Several binaries (e.g. a baseline and a candidate) each serve from a service of their own and are measured
# interleaved, so they meet the same machine load; the load average before the run is printed, since other
# work on the machine skews every figure.
# Usage: bench/service_frame_routes.sh [TARNIVOLK...]   (default: the release tree's, built when missing;
#        REPEAT (default 3), BATCHES (default 40) may be set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$root/tests/fixtures/pystub:$root/bench" python3 - "$work" "$root/bench/data/rotating_groups.json" \
  "${REPEAT:-3}" "${BATCHES:-40}" "${binaries[@]}" <<'PY'
import os, re, socket, statistics, sys, threading, time

import tarnivolk_service

work, animation, repeat, batches, binaries = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
TOKEN = tarnivolk_service.TOKEN
FRAMES = 100


class Service(tarnivolk_service.Service):
    """The shared service, with the keep-alive connections of the figures."""

    def __init__(self, binary, index):
        super().__init__(binary, work, index, animation)
        self.batch_client = Client(self.port)
        self.frame_clients = [Client(self.port) for _ in range(8)]


class Client:
    """One keep-alive connection. A body is read straight into the client's buffer, which is kept from
    request to request, so the client's own cost (new memory for a 150 MB batch answer) stays out of the
    figures."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buffer = bytearray()

    def connect(self):
        if self.sock:
            self.sock.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.used = time.monotonic()

    def get(self, target):
        """The body's length; the body is self.buffer[:length]."""
        # The service closes a connection idle for 60 s, as while another service is measured.
        if not self.sock or time.monotonic() - self.used > 20:
            self.connect()
        self.used = time.monotonic()
        self.sock.sendall(f"GET {target}&token={TOKEN} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        head = self.pending
        while b"\r\n\r\n" not in head:
            more = self.sock.recv(65536)
            if not more:
                sys.exit(f"{target}: connection closed")
            head += more
        head, rest = head.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        self.pending = rest
        found = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        if found:
            length = self.read_into(0, int(found.group(1)), target)
        else:  # chunked: each chunk's data read straight into the buffer after the last
            length = 0
            while True:
                size_line = self.read_line(target)
                size = int(size_line.split(b";", 1)[0], 16)
                if size == 0:
                    while self.read_line(target):  # trailers, up to the blank line
                        pass
                    break
                length = self.read_into(length, size, target)
                self.read_line(target)
        if status != 200:
            sys.exit(f"{target}: {status} {bytes(self.buffer[:min(length, 200)])!r}")
        self.used = time.monotonic()
        return length

    def read_line(self, target):
        while b"\r\n" not in self.pending:
            more = self.sock.recv(65536)
            if not more:
                sys.exit(f"{target}: connection closed")
            self.pending += more
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line

    def read_into(self, at, size, target):
        """Reads `size` body bytes into self.buffer[at:]; returns at + size."""
        end = at + size
        if len(self.buffer) < end:
            grown = bytearray(end * 5 // 4)
            grown[:at] = self.buffer[:at]
            self.buffer = grown
        view = memoryview(self.buffer)
        got = min(len(self.pending), size)
        view[at:at + got] = self.pending[:got]
        self.pending = self.pending[got:]
        while got < size:
            n = self.sock.recv_into(view[at + got:end])
            if n == 0:
                sys.exit(f"{target}: connection closed")
            got += n
        return end


def batch(service, first=0):
    length = service.batch_client.get(f"/frames?from={first}&to={first + FRAMES - 1}")
    if service.batch_client.buffer.count(b'"n":', 0, length) != FRAMES:
        sys.exit("a batch came back short")


def parallel_frames(service, clients, frames):
    """Fetches `frames` with /frame by `clients` of the service's connections, each taking the next frame
    not yet asked for; returns the wall time."""
    pending = iter(frames)
    lock = threading.Lock()

    def run(client):
        while True:
            with lock:
                frame = next(pending, None)
            if frame is None:
                return
            client.get(f"/frame/{frame}?scale=1")

    threads = [threading.Thread(target=run, args=(c,)) for c in service.frame_clients[:clients]]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def timed(step):
    start = time.monotonic()
    step()
    return time.monotonic() - start


print(f"{os.cpu_count()} processors, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} before the run")
services = [Service(binary, i) for i, binary in enumerate(binaries)]
try:
    # Memory first, on fresh services; each batch starts elsewhere in the animation.
    rss = {}
    for service in services:
        after = []
        for k in range(batches):
            batch(service, (k * 37) % (240 - FRAMES))
            after.append(service.rss_mib())
        rss[service] = after

    for service in services:  # every connection's buffer has its size before anything is timed
        parallel_frames(service, 8, range(16))
    batch_times, parallel_times, one_rate, eight_rate = ({s: [] for s in services} for _ in range(4))
    for _ in range(repeat):  # interleaved, so every binary meets the same load
        for service in services:
            batch_times[service].append(timed(lambda: batch(service)))
            parallel_times[service].append(parallel_frames(service, 8, range(FRAMES)))
            one_rate[service].append(24 / parallel_frames(service, 1, range(24)))
            eight_rate[service].append(96 / parallel_frames(service, 8, range(96)))

    for service in services:
        after = rss[service]
        fifth, last = after[min(4, len(after) - 1)], after[-1]
        b, p = statistics.median(batch_times[service]), statistics.median(parallel_times[service])
        one, eight = statistics.median(one_rate[service]), statistics.median(eight_rate[service])
        print(f"{service.binary}")
        print(f"  memory: RSS {fifth:.0f} MiB after batch 5, {last:.0f} MiB after batch {len(after)}: "
              f"{last / fifth:.2f}x (goal <= 1.25x); every batch: {' '.join(f'{x:.0f}' for x in after)}")
        print(f"  batch: /frames of {FRAMES} frames {b:.2f} s, 8 parallel /frame clients {p:.2f} s: "
              f"{b / p:.2f}x (goal <= 1.1x)")
        print(f"  throughput: /frame 1 client {one:.1f} frames/s, 8 clients {eight:.1f} frames/s: "
              f"{eight / one:.2f}x (goal >= 5x)")
finally:
    for service in services:
        service.stop()
PY
