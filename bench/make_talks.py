#!/usr/bin/env python3
"""Writes three 1920x1080 talks made like real ones into DIRECTORY, with the pictures they show:
  deck.json     a text-heavy deck: four slides of a title, a subtitle, bullets that slide and fade in one by
                one, a paragraph beside them and a footer with a progress bar;
  code.json     a code walkthrough: highlighted Python with line numbers, a highlight that moves from block
                to block, notes that fade in beside it, and a scroll through the listing;
  diagram.json  a diagram: boxes with labels, arrows that draw themselves, two photos (one fading in) and
                a layered SVG chart whose layers move into place.
The photos (JPEG) are drawn by ImageMagick from a fixed seed and the SVG is written here, so every run makes
the same files. Image paths in the animations are absolute.
Usage: bench/make_talks.py DIRECTORY"""

import json, os, subprocess, sys

W, H = 1920, 1080
INK, ACCENT, MUTED, PAPER = "#1d2433", "#e4572e", "#6b7385", "#fbfaf7"


def keys(*pairs):
    """A key-framed value: a step to the first value, then linear to each next."""
    return {"values": [{"frame": f, "value": v, "tr": "S" if i == 0 else "L"} for i, (f, v) in enumerate(pairs)]}


class Nodes:
    def __init__(self):
        self.nodes, self.next_id = [], 1

    def add(self, node):
        node["id"] = self.next_id
        self.next_id += 1
        self.nodes.append(node)
        return node["id"]

    def span(self, text, font, size, weight, italic, fill, alpha):
        return self.add({"kind": "t_span", "text": text, "font": font, "font_size": size, "font_weight": weight,
                         "italic": italic, "fill_color": fill if fill else {"expr": None}, "stroke_color": None,
                         "stroke_width": 0, "alpha": alpha})

    def text(self, x, y, lines, font="sans-serif", size=40, weight=400, italic=False, fill=INK, alpha=1,
             z=1, language=None):
        """`lines`: one entry per line, each a string or a list of (text, fill or None) spans. A span draws
        with its own alpha, so the node's is handed to its spans."""
        children = []
        for line in lines:
            parts = [(line, None)] if isinstance(line, str) else line
            # A span's null fill draws nothing, unless highlighting colours it by its tokens.
            spans = [self.span(t, font, size, weight, italic, f or (None if language else fill), alpha)
                     for t, f in parts]
            if len(spans) == 1:
                children.append(spans[0])
            else:
                children.append(self.add({"kind": "t_group", "font": font, "font_size": size, "font_weight": weight,
                                          "italic": italic, "fill_color": {"expr": None}, "stroke_color": None,
                                          "stroke_width": 0, "alpha": 1, "children": spans}))
        node = {"kind": "text", "x": x, "y": y, "z_level": z, "font": font, "font_size": size,
                "font_weight": weight, "italic": italic, "fill_color": fill, "stroke_color": None,
                "stroke_width": 0, "alpha": alpha, "children": children}
        if language:
            node["sh_language"] = language
            node["sh_theme"] = "InspiredGitHub"
        return self.add(node)

    def rect(self, x, y, w, h, fill, stroke=None, stroke_width=0, alpha=1, z=0):
        return self.add({"kind": "rect", "x": x, "y": y, "width": w, "height": h, "z_level": z, "fill_color": fill,
                         "stroke_color": stroke, "stroke_width": stroke_width, "alpha": alpha})

    def path(self, commands, stroke, width, crop_end=1, fill=None, z=2):
        children = []
        for c in commands:
            kind, *v = c
            node = {"kind": kind}
            if kind in ("move", "line"):
                node.update(x=v[0], y=v[1])
            elif kind == "cubic":
                node.update(x=v[0], y=v[1], c1_x=v[2], c1_y=v[3], c2_x=v[4], c2_y=v[5])
            children.append(self.add(node))
        return self.add({"kind": "path", "z_level": z, "crop_start": 0, "crop_end": crop_end, "fill_color": fill,
                         "stroke_color": stroke, "stroke_width": width, "alpha": 1, "children": children})

    def clipped(self, x, y, w, h, children, z=0):
        """A group that shows its children inside its own box only."""
        return self.add({"kind": "group", "x": x, "y": y, "width": w, "height": h, "alpha": 1, "rotation": 0,
                         "pivot_x": 0, "pivot_y": 0, "scale_x": 1, "scale_y": 1, "z_level": z, "clip_x": 0,
                         "clip_y": 0, "clip_w": 0.999, "clip_h": 0.999, "layout": {"kind": "center"},
                         "children": children})

    def image(self, path, x, y, w, h, alpha=1, z=1, layers=()):
        children = [self.add({"kind": "layer", "x": lx, "y": ly, "width": 0, "height": 0, "z_level": i,
                              "alpha": la, "layer_name": name}) for i, (name, lx, ly, la) in enumerate(layers)]
        return self.add({"kind": "image", "x": x, "y": y, "width": w, "height": h, "z_level": z, "alpha": alpha,
                         "path": path, "keep_aspect": True, "children": children})

    def scene(self, name, frames, roots):
        return {"scene": {"name": name, "frames": frames, "children": roots, "fill_color": PAPER, "cues": [0],
                          "width": W, "height": H}, "nodes": self.nodes}


def chrome(n, title, index, count, frames):
    """What every slide shows: the title band, the footer and the progress bar."""
    return [n.rect(0, 0, W, 8, ACCENT, z=0),
            n.text(120, 80, [title], size=72, weight=700, fill=INK),
            n.text(120, 1010, [[("tarnivolk", ACCENT), ("  ·  rendering talks at preview speed", None)]],
                   size=22, fill=MUTED),
            n.text(1720, 1010, [f"{index + 1} / {count}"], size=22, fill=MUTED),
            n.rect(0, 1072, keys((0, W * index / count), (frames - 1, W * (index + 1) / count)), 8, INK, z=0)]


def deck():
    slides = [
        ("Why previews stall", "what a frame costs today", [
            "Every glyph is filled from its outline in every frame",
            "The same letters recur on every slide, at the same sizes",
            "Pictures are decoded again for every request",
            "Vector pictures are drawn from their tree each time",
            "Scrubbing wants a frame in well under 17 milliseconds",
            "Talks are mostly text: that is where the time goes"]),
        ("Coverage, once", "keep what the rasteriser already worked out", [
            "A glyph at one size and transform has one shape",
            "Its coverage depends on where it lands inside a pixel",
            "Quarter pixels are enough: an eighth of a pixel at most",
            "The mask is composited in the span's own colour",
            "Fading and clipping apply to the mask as to the fill",
            "Strokes and colour glyphs take the usual road"]),
        ("Bounded and shared", "many threads, one budget", [
            "Workers read the cache under a shared lock",
            "A miss builds its mask outside of the lock",
            "Entries whose shapes are gone are let go at the prune",
            "The budget caps the bytes that masks may hold",
            "Glyphs that would be too large are filled directly",
            "Nothing about the picture depends on the thread"]),
        ("What we measured", "three talks, one thread, side by side", [
            "A text-heavy deck like this one, slide after slide",
            "A code walkthrough with moving highlights",
            "A diagram with arrows, photos and a layered chart",
            "Each against the build before, in the same run",
            "And the preview's frame route at full resolution",
            "Every figure is a median of several runs"]),
    ]
    paragraph = ["Text is drawn glyph by glyph from",
                 "outlines laid out once per line and",
                 "kept in the line cache; what stays",
                 "is the filling of every outline in",
                 "every frame, at every position."]
    frames = 45
    scenes = []
    for index, (title, subtitle, bullets) in enumerate(slides):
        n = Nodes()
        roots = chrome(n, title, index, len(slides), frames)
        roots.append(n.text(120, 180, [subtitle], size=36, italic=True, fill=MUTED))
        for i, bullet in enumerate(bullets):
            start = 4 + i * 5
            x = keys((start, 200.0), (start + 8, 170.0))
            alpha = keys((start, 0.0), (start + 8, 1.0))
            roots.append(n.rect(keys((start, 170.0), (start + 8, 140.0)), 318 + i * 96, 12, 12, ACCENT, alpha=alpha))
            roots.append(n.text(x, 300 + i * 96, [bullet], size=40, alpha=alpha))
        roots.append(n.rect(1340, 290, 460, 420, "#eef1f6", stroke="#d5dae3", stroke_width=2, z=0))
        roots.append(n.text(1370, 320, paragraph, size=24, fill=INK))
        roots.append(n.text(1370, 560, [[("Note: ", ACCENT), ("the same glyphs", None)], "return on every slide."],
                            size=26, italic=True, fill=MUTED))
        scenes.append(n.scene(f"slide{index + 1}", frames, roots))
    return scenes


CODE = '''import heapq
from dataclasses import dataclass, field


@dataclass(order=True)
class Job:
    """A frame to draw, ordered by when it is due."""
    due: float
    frame: int = field(compare=False)
    scale: float = field(default=1.0, compare=False)


class Scheduler:
    def __init__(self, workers: int, lookahead: int = 8):
        self.workers = workers
        self.lookahead = lookahead
        self.queue: list[Job] = []
        self.done: dict[int, bytes] = {}

    def want(self, frame: int, now: float) -> None:
        """Asks for `frame` and the frames after it."""
        for ahead in range(self.lookahead):
            if frame + ahead not in self.done:
                due = now + ahead / 30
                heapq.heappush(self.queue, Job(due, frame + ahead))

    def next_job(self) -> Job | None:
        while self.queue:
            job = heapq.heappop(self.queue)
            if job.frame not in self.done:
                return job
        return None

    def finish(self, job: Job, png: bytes) -> int:
        self.done[job.frame] = png
        return len(self.done)
'''.splitlines()


def code():
    steps = [  # (first line, last line, notes) of each block the highlight visits
        (5, 10, ["A job is a frame and", "the time it is due;", "ordering compares `due`."]),
        (13, 18, ["The scheduler keeps", "a heap of jobs and", "the frames drawn."]),
        (20, 25, ["Asking for a frame", "asks for the lookahead", "after it as well."]),
        (20, 25, ["Each job is due one", "frame later than the", "one before it."]),
    ]
    line_height = 30.0  # the monospace line at 26 px
    top = 200
    frames = 50
    scenes = []
    for index in range(3):
        n = Nodes()
        roots = chrome(n, ["Reading the scheduler", "Where the frames go", "The whole listing"][index], index, 3, frames)
        roots.append(n.rect(100, 180, 1120, 800, "#ffffff", stroke="#d5dae3", stroke_width=2, z=-1))
        # An empty line would take no room: blank lines hold a space.
        listing = [line or " " for line in CODE]
        numbers = [f"{i + 1:>2}" for i in range(len(listing))]
        if index < 2:
            roots.append(n.text(120, top, numbers[:25], font="monospace", size=26, fill="#9aa3b5", z=1))
            roots.append(n.text(180, top, listing[:25], font="monospace", size=26, fill=INK, z=1, language="python"))
        else:  # the whole listing scrolls by half pixels inside the box
            scroll = keys((0, 20.0), (frames - 1, 20.0 - 0.5 * (frames - 1) * 9))
            roots.append(n.clipped(100, 180, 1120, 800, [
                n.text(20, scroll, numbers, font="monospace", size=26, fill="#9aa3b5", z=1),
                n.text(80, scroll, listing, font="monospace", size=26, fill=INK, z=1, language="python")], z=1))
        if index < 2:
            visit = steps[index * 2:index * 2 + 2]
            (a0, b0, notes0), (a1, b1, notes1) = visit
            y0, h0 = top + (a0 - 1) * line_height, (b0 - a0 + 1) * line_height
            y1, h1 = top + (a1 - 1) * line_height, (b1 - a1 + 1) * line_height
            roots.append(n.rect(110, keys((0, y0), (20, y0), (32, y1)), 1100, keys((0, h0), (20, h0), (32, h1)),
                                "#f3a712", alpha=0.22, z=0))
            roots.append(n.rect(104, keys((0, y0), (20, y0), (32, y1)), 6, keys((0, h0), (20, h0), (32, h1)),
                                ACCENT, z=0))
            roots.append(n.text(1280, 260, notes0, size=30, alpha=keys((0, 0.0), (10, 1.0), (20, 1.0), (26, 0.0))))
            roots.append(n.text(1280, 260, notes1, size=30, alpha=keys((26, 0.0), (36, 1.0))))
        else:
            roots.append(n.text(1280, 260, ["The listing scrolls by", "half pixels at a time."], size=30))
        roots.append(n.rect(1280, 700, 520, 200, "#1d2433", z=0))
        roots.append(n.text(1310, 730, ["$ tarnivolk render-png talk.json out", "rendered 150 frames"],
                            font="monospace", size=22, fill="#e6e9ef", z=1))
        scenes.append(n.scene(f"code{index + 1}", frames, roots))
    return scenes


CHART_SVG = '''<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
     width="640" height="420" viewBox="0 0 640 420">
  <defs>
    <linearGradient id="panel" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffffff"/><stop offset="1" stop-color="#e9edf4"/>
    </linearGradient>
    <linearGradient id="bar" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#e4572e"/><stop offset="1" stop-color="#b23a1c"/>
    </linearGradient>
  </defs>
  <g inkscape:label="panel" inkscape:groupmode="layer">
    <rect x="4" y="4" width="632" height="412" rx="18" fill="url(#panel)" stroke="#c9d1de" stroke-width="3"/>
    <path d="M60 360 H600 M60 60 V360" stroke="#8a94a6" stroke-width="3" fill="none"/>
    <path d="M60 300 H600 M60 240 H600 M60 180 H600 M60 120 H600" stroke="#d9dee8" stroke-width="1.5"
          stroke-dasharray="6 6" fill="none"/>
  </g>
  <g inkscape:label="bars" inkscape:groupmode="layer">
    BARS
  </g>
  <g inkscape:label="trend" inkscape:groupmode="layer">
    <path d="M90 330 C160 300 200 250 260 240 S380 170 440 150 S540 100 590 80" stroke="#29335c"
          stroke-width="6" fill="none" stroke-linecap="round"/>
    DOTS
  </g>
</svg>
'''


def chart_svg():
    heights = [60, 110, 90, 160, 200, 170, 250, 270]
    bars = "\n    ".join(f'<rect x="{80 + i * 64}" y="{360 - h}" width="40" height="{h}" rx="4" fill="url(#bar)"/>'
                       for i, h in enumerate(heights))
    dots = "\n    ".join(f'<circle cx="{x}" cy="{y}" r="9" fill="#ffffff" stroke="#29335c" stroke-width="4"/>'
                       for x, y in [(90, 330), (260, 240), (440, 150), (590, 80)])
    return CHART_SVG.replace("BARS", bars).replace("DOTS", dots)


def diagram(images):
    frames = 60
    boxes = [("Animation", 140, 300), ("Engine", 560, 300), ("Scene tree", 980, 300),
             ("Raster", 1400, 200), ("PDF", 1400, 420)]
    scenes = []
    for index in range(2):
        n = Nodes()
        roots = chrome(n, ["From animation to pixels", "What a frame shows"][index], index, 2, frames)
        for i, (label, x, y) in enumerate(boxes):
            roots.append(n.rect(x, y, 300, 120, "#ffffff", stroke=INK, stroke_width=3, z=1))
            roots.append(n.text(x + 30, y + 38, [label], size=36, weight=700, z=2))
        arrows = [((440, 360), (560, 360)), ((860, 360), (980, 360)), ((1280, 340), (1400, 260)),
                  ((1280, 380), (1400, 480))]
        for i, ((x0, y0), (x1, y1)) in enumerate(arrows):
            start = 5 + i * 8
            roots.append(n.path([("move", x0, y0), ("cubic", x1, y1, (x1 - x0) * 0.5, 0, -(x1 - x0) * 0.5, 0)],
                                ACCENT, 5, crop_end=keys((start, 0.0), (start + 10, 1.0))))
            roots.append(n.path([("move", x1 - 16, y1 - 10), ("line", x1, y1), ("line", x1 - 16, y1 + 10)], ACCENT, 5))
        roots.append(n.image(images["photo1"], 140, 560, 560, 380, z=1))
        roots.append(n.image(images["photo2"], 740, 560, 380, 380, alpha=keys((10, 0.0), (30, 1.0)), z=1))
        roots.append(n.image(images["chart"], 1160, 560, 640, 420, z=1,
                             layers=[("panel", 0, 0, 1), ("bars", 0, keys((0, 40.0), (30, 0.0)), keys((0, 0.0), (30, 1.0))),
                                     ("trend", keys((20, -30.0), (50, 0.0)), 0, keys((20, 0.0), (50, 1.0)))]))
        roots.append(n.text(140, 200, ["Each stage reads the one before; both renderers share the scene."],
                            size=30, italic=True, fill=MUTED))
        roots.append(n.path([("move", 130, 540), ("line", 1810, 540)], "#c9d1de", 2, z=0))
        scenes.append(n.scene(f"diagram{index + 1}", frames, roots))
    return scenes


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = os.path.abspath(sys.argv[1])
    pictures = os.path.join(out, "images")
    os.makedirs(pictures, exist_ok=True)
    images = {"photo1": os.path.join(pictures, "photo1.jpg"), "photo2": os.path.join(pictures, "photo2.jpg"),
              "chart": os.path.join(pictures, "chart.svg")}
    for name, size, colours, seed in (("photo1", "960x640", "#3a6ea5-#f4d35e", 7),
                                      ("photo2", "640x640", "#2d6a4f-#d8f3dc", 11)):
        subprocess.run(["convert", "-seed", str(seed), "-size", size, f"plasma:{colours}", "-blur", "0x1.5",
                        "-quality", "88", images[name]], check=True)
    with open(images["chart"], "w") as f:
        f.write(chart_svg())
    for name, talk in (("deck", deck()), ("code", code()), ("diagram", diagram(images))):
        with open(os.path.join(out, f"{name}.json"), "w") as f:
            json.dump(talk, f)


if __name__ == "__main__":
    main()
