#!/usr/bin/env bash
# The size of text-heavy PDF decks: render-pdf against the same text drawn by rsvg-convert from SVG, which
# embeds the fonts (tarnivolk writes glyph outlines instead). Decks of 1, 10 and 30 slides of 1280x720,
# each a title, 100 words of body text and a 10-line highlighted code block, the words differing from
# page to page, written as one animation (a frame per slide) for render-pdf and as one SVG per slide,
# combined into one PDF by rsvg-convert. Printed per deck: both sizes, their ratio and render-pdf's
# milliseconds per page (wall time of the whole command over its pages, median of REPEAT runs, default 5)
# and its CPU time per page (user and system), which a busy machine inflates less.
# Goals: 30 pages at most 4x the embedded-font size, one page at most 1.5x.
# Usage: bench/pdf_text_size.sh [TARNIVOLK...]   (default: the release tree's, built when missing;
# several binaries, e.g. a baseline and a candidate, are run interleaved under the same load)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")
command -v rsvg-convert >/dev/null || { echo "pdf_text_size: rsvg-convert is missing (librsvg2-bin)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "${REPEAT:-5}" "${binaries[@]}" <<'PY'
import json, os, random, statistics, subprocess, sys, time
from xml.sax.saxutils import escape

work, repeat, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
WIDTH, HEIGHT = 1280, 720
SANS, MONO = "DejaVu Sans", "DejaVu Sans Mono"
TITLE, BODY, CODE = (48, 700), (24, 400), (20, 400)  # font size and weight
BODY_TOP, BODY_STEP, CODE_TOP, CODE_STEP = 128, 28, 427, 24  # baselines, as render-pdf lays them out
VOCABULARY = """across action animation another answer before between camera change colour corner course
curve decide design detail different document easy effect enough every example figure final follow frame
further general gentle golden graph group handle height history idea image inside keep layer layout light
little measure middle minute moment motion number object often order outline output paper pattern picture
place point present problem public quiet rather reader reason render result return right scene second
section select shape short simple size slide small smooth source space speaker stage start story stroke
style surface system table texture thing through timing title together toward track under until value
vector video visual water while width window within without world""".split()


def slide(page):
    """The title, the body lines and the code lines of one slide; every page has its own words."""
    rng = random.Random(page)
    title = f"Part {page + 1}: the {rng.choice(VOCABULARY)} of {rng.choice(VOCABULARY)}"
    words = [rng.choice(VOCABULARY) for _ in range(100)]
    body = [" ".join(words[i:i + 12]) for i in range(0, 100, 12)]
    a, b = rng.sample(VOCABULARY, 2)
    code = [f"def {a}_{page}(items, limit={rng.randint(2, 99)}):",
            f'    """Every {b} within the limit."""',
            "    found = []",
            "    for item in items:",
            f"        if item.{b} > limit:",
            "            continue",
            f"        found.append(item.{a} * {rng.randint(2, 9)})",
            f"    # {rng.choice(VOCABULARY)} {rng.choice(VOCABULARY)}",
            f"    total = sum(found) + {rng.randint(100, 999)}",
            "    return total"]
    return title, body, code


def animation(pages):
    nodes, roots = [], []

    def text(x, y, lines, family, size_weight, fill, start, language=None):
        size, weight = size_weight
        node_id = len(nodes) + 1
        node = {"id": node_id, "kind": "text", "x": x, "y": y, "z_level": 0, "font": family, "font_size": size,
                "font_weight": weight, "italic": False, "fill_color": fill, "stroke_color": None,
                "stroke_width": 0, "alpha": 1, "start": start, "end": start + 1, "children": []}
        nodes.append(node)
        for line in lines:
            node["children"].append(len(nodes) + 1)
            nodes.append({"id": len(nodes) + 1, "kind": "t_span", "text": line, "font": {"expr": family},
                          "font_size": {"expr": size}, "font_weight": {"expr": weight}, "italic": False,
                          # inherited, so that code lines take their highlighting colours
                          "fill_color": {"expr": None} if language else fill, "stroke_color": None,
                          "stroke_width": 0, "alpha": 1})
        if language:
            node["sh_language"] = language
        roots.append(node_id)

    for page in range(pages):
        title, body, code = slide(page)
        text(60, 40, [title], SANS, TITLE, "#29335c", page)
        text(60, 106, body, SANS, BODY, "#1b1b1b", page)
        text(60, 408, code, MONO, CODE, "#000000", page, "python")
    scene = {"name": "Deck", "frames": pages, "children": roots, "fill_color": "#ffffff", "cues": [0],
             "width": WIDTH, "height": HEIGHT}
    return {"scene": scene, "nodes": nodes}


def svg(page):
    title, body, code = slide(page)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}">', f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#ffffff"/>']

    def line(x, y, content, family, size_weight, fill):
        size, weight = size_weight
        out.append(f'<text x="{x}" y="{y}" font-family="{family}" font-size="{size}" font-weight="{weight}" '
                   f'fill="{fill}" xml:space="preserve">{escape(content)}</text>')

    line(60, 85, title, SANS, TITLE, "#29335c")
    for i, content in enumerate(body):
        line(60, BODY_TOP + i * BODY_STEP, content, SANS, BODY, "#1b1b1b")
    for i, content in enumerate(code):
        line(60, CODE_TOP + i * CODE_STEP, content, MONO, CODE, "#6f42c1" if i == 0 else "#24292e")
    out.append("</svg>")
    return "\n".join(out)


env = dict(os.environ, TARNIVOLK_LOG="warn")
decks = (1, 10, 30)
for pages in decks:
    with open(os.path.join(work, f"deck{pages}.json"), "w") as f:
        json.dump(animation(pages), f)
    slides = []
    for page in range(pages):
        slides.append(os.path.join(work, f"deck{pages}-{page:02}.svg"))
        with open(slides[-1], "w") as f:
            f.write(svg(page))
    embedded = os.path.join(work, f"deck{pages}-rsvg.pdf")
    # At 72 dpi a pixel is a point, so both decks have pages of 1280x720 points.
    subprocess.run(["rsvg-convert", "-f", "pdf", "-d", "72", "-p", "72", "-o", embedded] + slides, check=True)


def render(binary, pages):
    """The file's size, and the wall and CPU milliseconds (user and system) per page."""
    out = os.path.join(work, "out.pdf")
    start = time.monotonic()
    child = subprocess.Popen([binary, "render-pdf", os.path.join(work, f"deck{pages}.json"), out],
                             stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        sys.exit(f"{binary} failed on the {pages}-page deck")
    return os.path.getsize(out), seconds * 1000 / pages, (usage.ru_utime + usage.ru_stime) * 1000 / pages


print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}, {os.cpu_count()} processors")
for i, binary in enumerate(binaries):
    print(f"[{i + 1}] {binary}")
print(f"{'pages':>5}  {'rsvg-convert':>12}  {'build':>5}  {'render-pdf':>10}  {'ratio':>6}  {'ms/page':>8}  "
      f"{'cpu ms/page':>11}  runs (ms/page)")
for pages in decks:
    embedded = os.path.getsize(os.path.join(work, f"deck{pages}-rsvg.pdf"))
    sizes = {b: set() for b in binaries}
    times = {b: [] for b in binaries}
    cpu = {b: [] for b in binaries}
    for _ in range(repeat):  # interleaved, so every build meets the same machine load
        for binary in binaries:
            size, ms, cpu_ms = render(binary, pages)
            sizes[binary].add(size)
            times[binary].append(ms)
            cpu[binary].append(cpu_ms)
    for i, binary in enumerate(binaries):
        size = max(sizes[binary])
        varies = "" if len(sizes[binary]) == 1 else f" (sizes vary: {sorted(sizes[binary])})"
        print(f"{pages:>5}  {embedded:>12,}  {f'[{i + 1}]':>5}  {size:>10,}  {size / embedded:>5.2f}x  "
              f"{statistics.median(times[binary]):>8.1f}  {statistics.median(cpu[binary]):>11.1f}  "
              f"{', '.join(f'{t:.0f}' for t in times[binary])}{varies}")
print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
print("goals: 30 pages at most 4x rsvg-convert's size, 1 page at most 1.5x")
PY
