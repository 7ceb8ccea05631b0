#!/usr/bin/env python3
"""Draws random animations with both renderers and keeps those that show a fault.

The animations stress text layout (tabs, emoji, right-to-left words at extreme sizes), chained path and
transform queries through groups and pivots, values at and beyond the float range, pictures and wide
strokes. Each is drawn by `render-png --write-tree -t 2` and `render-pdf` under a time limit, and each PDF
is checked with `qpdf --check`. A time-out, a crash or sanitizer report, a drawing error, one renderer
refusing what the other draws, or a PDF qpdf rejects is kept as OUT/faultN/anim.json with why.txt.
Counts are printed as JSON every 20 animations and at the end.

Usage: fuzz/generate_scenes.py TARNIVOLK SECONDS OUT [SEED] [--limit SECONDS_PER_DRAWING]
Pictures come from this checkout's tests/fixtures.
"""
import json, os, random, shutil, subprocess, sys, time

args = [a for a in sys.argv[1:]]
limit = 30.0
if "--limit" in args:
    at = args.index("--limit")
    limit = float(args[at + 1])
    del args[at:at + 2]
binary, seconds, out = os.path.abspath(args[0]), float(args[1]), args[2]
fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
fixtures = os.path.normpath(fixtures)
generated = fixtures + "/animations/generated"
os.makedirs(out, exist_ok=True)
rng = random.Random(int(args[3]) if len(args) > 3 else 1)

EXTREME = [0, -0.0, 1e-30, 0.01, 0.6, 1, 3, 18, 100, 1e5, 1e9, 1e15, 1e19, 3e38, 1e39, -1e9, float("nan")]
def num():
    r = rng.random()
    if r < 0.4: return rng.choice(EXTREME)
    if r < 0.7: return rng.uniform(-200, 400)
    return rng.uniform(0, 50)
def jnum(v):
    return v if v == v else {"fn": "/", "a": 0, "b": 0}  # NaN is no JSON number
def colour():
    return rng.choice([None, "black", "red", "#00f8", "#102030"])
def style():
    return {"fill_color": colour(), "stroke_color": colour(), "stroke_width": jnum(num()), "alpha": jnum(num())}
def tstyle():
    return {"font": rng.choice(["Tarni Sans", "Tarni Serif", "sans-serif", "Noto Color Emoji"]),
            "font_size": jnum(rng.choice([0, 0.01, 10, 40, 5000, 10000, 20000, num()])),
            "font_weight": rng.choice([100, 400, 1000, 5000]), "italic": rng.random() < 0.5,
            "fill_color": colour(), "stroke_color": colour(), "stroke_width": jnum(num()), "alpha": jnum(num())}
PIECES = ["\t", "\t\t\t", "😀", "שלום", "abc ", " ", "مرحبا", "\n", "x" * 50]
def text_value():
    return "".join(rng.choice(PIECES) for _ in range(rng.choice([1, 5, 50, 400, 3000])))

def scene():
    nodes, roots = [], []
    next_id = [1]
    def new_id():
        next_id[0] += 1
        return next_id[0]
    ids, path_ids = [], []
    def query():
        if not ids: return jnum(num())
        target = rng.choice(ids)
        kinds = ["node_transform_x", "default_x", "default_width"]
        if path_ids:
            kinds += ["path_x", "path_y", "path_length"] * 2
        kind = rng.choice(kinds)
        if kind.startswith("path"): target = rng.choice(path_ids)
        if kind in ("path_x", "path_y"): return {"fn": kind, "node": target, "t": rng.random()}
        if kind == "path_length": return {"fn": kind, "node": target}
        if kind == "node_transform_x":
            return {"fn": kind, "source": rng.choice(ids), "target": rng.choice(ids), "x": 1, "y": 2}
        return {"fn": kind, "node": target}
    def value():
        r = rng.random()
        if r < 0.3: return query()
        if r < 0.4: return {"fn": "+", "a": query(), "b": query()}
        return jnum(num())
    def leaf():
        kind = rng.choice(["rect", "ellipse", "path", "text", "image"])
        i = new_id()
        if kind in ("rect", "ellipse"):
            n = {"id": i, "kind": kind, "x": value(), "y": value(), "width": value(), "height": value(), "z_level": 0}
            n.update(style())
        elif kind == "path":
            cmds = []
            for _ in range(rng.randint(1, 4)):
                c = new_id()
                ck = rng.choice(["move", "line", "cubic"])
                cn = {"id": c, "kind": ck, "x": value(), "y": value()}
                if ck == "cubic": cn.update({"c1_x": value(), "c1_y": value(), "c2_x": value(), "c2_y": value()})
                nodes.append(cn); cmds.append(c)
            n = {"id": i, "kind": "path", "z_level": 0, "crop_start": 0, "crop_end": 1, "children": cmds}
            n.update(style())
        elif kind == "text":
            s = new_id()
            sp = {"id": s, "kind": "t_span", "text": text_value()}; sp.update(tstyle()); nodes.append(sp)
            n = {"id": i, "kind": "text", "x": value(), "y": value(), "z_level": 0, "children": [s]}
            n.update(tstyle())
        else:
            n = {"id": i, "kind": "image", "x": value(), "y": value(), "width": value(), "height": value(),
                 "z_level": 0, "alpha": jnum(num()), "keep_aspect": rng.random() < 0.5, "children": [],
                 "path": rng.choice([fixtures + "/images/photo.jpg", fixtures + "/images/text.svg",
                                     generated + "/faded.svg",
                                     generated + "/wide-stroke-circle.svg",
                                     generated + "/tiny-svg-text.svg"])}
        nodes.append(n); ids.append(i)
        if kind == "path": path_ids.append(i)
        return i
    def group(depth):
        i = new_id()
        kids = [leaf() if depth > 2 or rng.random() < 0.6 else group(depth + 1) for _ in range(rng.randint(1, 5))]
        g = {"id": i, "kind": "group", "x": value(), "y": value(), "width": value(), "height": value(),
             "alpha": jnum(num()), "rotation": value(), "pivot_x": value(), "pivot_y": value(),
             "scale_x": value(), "scale_y": value(), "z_level": 0, "clip_x": 0, "clip_y": 0,
             "clip_w": rng.choice([1, 0, 0.5, jnum(num())]), "clip_h": rng.choice([1, 0, 0.5]),
             "layout": rng.choice([{"kind": "center"}, {"kind": "row", "gap": jnum(num()), "align": 0}, {"kind": "column", "gap": 1, "align": 0.5}]), "children": kids}
        nodes.append(g); ids.append(i)
        return i
    for _ in range(rng.randint(1, 4)):
        roots.append(group(0) if rng.random() < 0.5 else leaf())
    # Fix up JSON: NaN-free everywhere (json.dumps would write NaN).
    return {"scene": {"frames": 2, "fill_color": "white", "width": 120, "height": 80, "children": roots},
            "nodes": nodes}

def run(cmd, limit):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=limit)
        return p.returncode, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", ""

counts = {"animations": 0, "png_ok": 0, "pdf_ok": 0, "png_frames": 0, "png_valid": 0, "pdf_pages": 0, "qpdf_ok": 0, "timeouts": 0,
          "build_errors": 0, "faults": 0}
end = time.time() + seconds
work = os.path.join(out, "work")
while time.time() < end:
    os.makedirs(work, exist_ok=True)
    anim = scene()
    path = os.path.join(work, "anim.json")
    with open(path, "w") as f: json.dump(anim, f, allow_nan=False)
    counts["animations"] += 1
    fault = None
    png, png_err = run([binary, "render-png", "--write-tree", "-t", "2", path, os.path.join(work, "png")], limit)
    pdf, pdf_err = run([binary, "render-pdf", path, os.path.join(work, "doc.pdf")], limit)
    for name, status, err in (("png", png, png_err), ("pdf", pdf, pdf_err)):
        if status == 0:
            counts[name + "_ok"] += 1
            if err.strip(): fault = f"{name} wrote to stderr: {err[:300]}"
        elif status == "timeout":
            counts["timeouts"] += 1
            fault = f"{name} timed out"
        elif "Sanitizer" in err or "runtime error" in err or status not in (0, 1): fault = f"{name} status {status}: {err[-500:]}"
        elif "drawing failed" in err or "cairo" in err.lower() or "freetype" in err.lower() or "saved group" in err or "out of memory" in err: fault = f"{name}: {err.strip()}"
        else: counts["build_errors"] += 1
    if png == 0 and pdf != 0: fault = fault or f"pdf refused what png drew: {pdf_err.strip()}"
    if pdf == 0 and png != 0: fault = fault or f"png refused what pdf drew: {png_err.strip()}"
    if png == 0:
        frames = sorted(f for f in os.listdir(os.path.join(work, "png")) if f.endswith(".png"))
        counts["png_frames"] += len(frames)
        for f in frames:
            c = subprocess.run(["pngcheck", "-q", os.path.join(work, "png", f)], capture_output=True, text=True)
            if c.returncode == 0: counts["png_valid"] += 1
            else: fault = fault or f"pngcheck: {c.stdout[-300:]}"
    if pdf == 0:
        q = subprocess.run(["qpdf", "--check", os.path.join(work, "doc.pdf")], capture_output=True, text=True)
        if q.returncode != 0: fault = fault or f"qpdf: {q.stdout[-300:]}{q.stderr[-300:]}"
        else: counts["qpdf_ok"] += 1
        n = subprocess.run(["qpdf", "--show-npages", os.path.join(work, "doc.pdf")], capture_output=True, text=True)
        if n.returncode == 0: counts["pdf_pages"] += int(n.stdout.strip() or 0)
    if fault:
        counts["faults"] += 1
        keep = os.path.join(out, f"fault{counts['faults']}")
        os.makedirs(keep, exist_ok=True)
        shutil.copy(path, keep)
        with open(os.path.join(keep, "why.txt"), "w") as f: f.write(fault + "\n")
    shutil.rmtree(work)
    if counts["animations"] % 20 == 0:
        print(json.dumps(counts), flush=True)
print(json.dumps(counts), flush=True)
