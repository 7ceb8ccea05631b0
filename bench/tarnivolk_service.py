"""A `tarnivolk open` of its own for the service benchmarks, its current animation loaded by a scene run
as the browser would load it. Imported by the bench/service_*.sh scripts, which put the stand-in Python
package (tests/fixtures/pystub) on PYTHONPATH for the scene runs."""

import base64, json, os, re, shutil, socket, subprocess, sys, threading

TOKEN = "bench"


def read_frame(stream):
    """One WebSocket frame from the server (unmasked): (fin, opcode, payload), or None at the end."""
    head = stream.read(2)
    if len(head) < 2:
        return None
    length = head[1] & 0x7F
    if length == 126:
        length = int.from_bytes(stream.read(2), "big")
    elif length == 127:
        length = int.from_bytes(stream.read(8), "big")
    payload = stream.read(length)
    if len(payload) < length:
        return None
    return bool(head[0] & 0x80), head[0] & 0x0F, payload


def read_text_message(stream):
    """The next whole text message, its fragments joined (control frames between them are passed over); None
    once the connection closes."""
    parts, text = [], False
    while True:
        frame = read_frame(stream)
        if frame is None:
            return None
        fin, opcode, payload = frame
        if opcode == 0x8:
            return None
        if opcode >= 0x8:
            continue  # ping, pong
        if opcode != 0:  # a new message begins
            parts, text = [], opcode == 1
        parts.append(payload)
        if fin:
            if text:
                return b"".join(parts)
            parts = []


def run_scene(port, token=TOKEN, timeout=None):
    """Runs scene.py over the WebSocket as the page does, until the run's `done`: whether a `tree` came
    before it, or None when the connection closed first."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws?token={token} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    stream = sock.makefile("rb")
    if b" 101 " not in stream.readline():
        sock.close()
        return None
    while stream.readline() not in (b"\r\n", b""):
        pass
    payload = json.dumps({"type": "run", "path": "scene.py"}).encode()
    mask = os.urandom(4)
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    seen_tree = False
    try:
        while True:
            message = read_text_message(stream)
            if message is None:
                return None
            kind = json.loads(message)["type"]
            seen_tree |= kind == "tree"
            if kind == "done":
                return seen_tree
    finally:
        sock.close()


class Service:
    """Serves a project made under `work` whose scene.py gives `animation`; `port` and `child` (the serving
    process) are set once it listens, and the animation is the current one once the constructor returns."""

    def __init__(self, binary, work, index, animation):
        self.binary = binary
        project = os.path.join(work, f"project{index}")
        os.makedirs(project)
        self.project = project
        shutil.copy(animation, os.path.join(project, "animation.json"))
        with open(os.path.join(project, "scene.py"), "w") as out:
            out.write("import shutil\nshutil.copyfile('animation.json', OUT)\n")
        open(os.path.join(project, "tarnivolk.toml"), "w").close()
        env = dict(os.environ, TARNIVOLK_LOG="warn")
        self.child = subprocess.Popen([binary, "open", project, "--port", "0", "--token", TOKEN],
                                      stdout=subprocess.PIPE, stderr=open(os.path.join(project, "log"), "w"), env=env, text=True)
        for line in self.child.stdout:
            found = re.search(r"localhost:(\d+)/", line)
            if found:
                self.port = int(found.group(1))
                break
        else:
            sys.exit(f"{binary}: the service did not start: {open(os.path.join(project, 'log')).read()}")
        threading.Thread(target=self.child.stdout.read, daemon=True).start()  # keeps its pipe drained
        self.load()

    def load(self):
        """Runs scene.py over the WebSocket until the run's `done`, which must follow a `tree`."""
        seen_tree = run_scene(self.port)
        if seen_tree is None:
            sys.exit(f"{self.binary}: the WebSocket closed before the run was done")
        if not seen_tree:
            sys.exit(f"{self.binary}: the scene run gave no animation")

    def rss_mib(self):
        with open(f"/proc/{self.child.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024

    def minor_faults(self):
        """The serving process's own minor page faults so far (its children's not included)."""
        with open(f"/proc/{self.child.pid}/stat") as stat:
            # The command name, in parentheses, may hold spaces: the fields are counted after it.
            return int(stat.read().rsplit(")", 1)[1].split()[7])

    def stop(self):
        self.child.terminate()
        self.child.wait()
