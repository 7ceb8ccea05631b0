"""A `tarnivolk open` whose current animation holds a picture that makes the SVG library abort: its frames
are answered without the picture, and the service answers the frames of a plain animation loaded after it.
Usage: service_picture_crash_test.py TARNIVOLK PYSTUB"""

import http.client, json, os, re, subprocess, sys, tempfile, threading

# The scene run over the WebSocket is the service benchmarks' own client.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from tarnivolk_service import run_scene  # noqa: E402

TOKEN = "crash"

# A filter that tiles a flood lying wholly outside the filter region: the library asserts and aborts.
ABORTING = """<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <filter id="tile"><feFlood flood-color="blue" x="0" y="0" width="4" height="4"/><feTile/></filter>
  <rect x="16" y="16" width="32" height="32" filter="url(#tile)"/>
</svg>"""


def animation(with_picture):
    nodes = [{"id": 1, "kind": "rect", "x": 0, "y": 0, "width": 12, "height": 12, "z_level": 1,
              "fill_color": "#ff0000", "stroke_color": None, "stroke_width": 0, "alpha": 1}]
    if with_picture:
        nodes.append({"id": 2, "kind": "image", "x": 16, "y": 16, "width": 64, "height": 64, "z_level": 0,
                      "alpha": 1, "path": "picture.svg", "keep_aspect": True, "children": []})
    scene = {"name": "Crash", "frames": 2, "children": [n["id"] for n in nodes], "fill_color": "white",
             "cues": [0], "width": 96, "height": 96}
    return {"scene": scene, "nodes": nodes}


def frame(port, n):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", f"/frame/{n}?scale=1&token={TOKEN}")
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def main():
    binary, pystub = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="tarnivolk-picture-crash-") as work:
        project = os.path.join(work, "project")
        os.makedirs(os.path.join(work, "tmp"))
        os.makedirs(project)
        open(os.path.join(project, "tarnivolk.toml"), "w").close()
        with open(os.path.join(project, "picture.svg"), "w") as out:
            out.write(ABORTING)
        with open(os.path.join(project, "scene.py"), "w") as out:
            out.write("import shutil\nshutil.copyfile('animation.json', OUT)\n")
        env = dict(os.environ, TARNIVOLK_LOG="warn", PYTHONPATH=pystub, TMPDIR=os.path.join(work, "tmp"))
        child = subprocess.Popen([binary, "open", project, "--port", "0", "--token", TOKEN],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, text=True)
        try:
            port = None
            for line in child.stdout:
                found = re.search(r"localhost:(\d+)/", line)
                if found:
                    port = int(found.group(1))
                    break
            assert port, "the service did not start"
            log = []
            reader = threading.Thread(target=lambda: log.extend(child.stdout), daemon=True)
            reader.start()

            for with_picture in (True, False):
                with open(os.path.join(project, "animation.json"), "w") as out:
                    json.dump(animation(with_picture), out)
                assert run_scene(port, TOKEN, timeout=60), "the scene run gave no animation"
                for n in (0, 1, 0):
                    status, body = frame(port, n)
                    assert status == 200, f"/frame/{n}: status {status}"
                    assert body.startswith(b"\x89PNG\r\n\x1a\n"), f"/frame/{n}: not a PNG"
                    assert child.poll() is None, "the service ended"
            child.terminate()
            child.wait(timeout=30)
            reader.join(timeout=30)
            assert any("SVG picture picture.svg left out" in line for line in log), "".join(log)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    print("ok")


if __name__ == "__main__":
    main()
