#!/usr/bin/env python3
"""Writes rotating_groups.json: 150 groups of translucent rectangles and ellipses, each group turning about
its centre and fading, 1920x1080, 240 frames. A fixed seed keeps the committed file reproducible.
Usage: bench/data/make_rotating_groups.py > bench/data/rotating_groups.json"""
import json
import random
import sys

FRAMES = 240
GROUPS = 150
SHAPES_PER_GROUP = 4
PALETTE = ["#e4572e", "#29335c", "#f3a712", "#669bbc", "#a8c686", "#8e44ad", "#16a085", "#c0392b"]


def keys(*pairs):
    return {"values": [{"frame": f, "value": v, "tr": "S" if i == 0 else "L"} for i, (f, v) in enumerate(pairs)]}


def main():
    rng = random.Random(21)
    nodes, roots = [], []
    next_id = 1
    for g in range(GROUPS):
        gid = next_id
        next_id += 1
        size = rng.uniform(120, 320)
        x, y = rng.uniform(-60, 1920 - size + 60), rng.uniform(-60, 1080 - size + 60)
        turn = rng.choice([-1, 1]) * rng.uniform(90, 720)
        children = []
        for s in range(SHAPES_PER_GROUP):
            w, h = rng.uniform(30, size * 0.7), rng.uniform(30, size * 0.7)
            nodes.append({"id": next_id, "kind": "rect" if s % 2 == 0 else "ellipse",
                          "x": round(rng.uniform(0, size - w), 2), "y": round(rng.uniform(0, size - h), 2),
                          "width": round(w, 2), "height": round(h, 2), "z_level": s,
                          "fill_color": rng.choice(PALETTE),
                          "stroke_color": "#202020" if s == 0 else None, "stroke_width": 2 if s == 0 else 0,
                          "alpha": round(rng.uniform(0.35, 0.8), 3)})
            children.append(next_id)
            next_id += 1
        nodes.append({"id": gid, "kind": "group", "x": round(x, 2), "y": round(y, 2),
                      "width": round(size, 2), "height": round(size, 2),
                      "alpha": keys((0, 0.5), (FRAMES // 2, 0.9), (FRAMES - 1, 0.6)),
                      "rotation": keys((0, 0), (FRAMES - 1, round(turn, 1))),
                      "pivot_x": 0.5, "pivot_y": 0.5, "scale_x": 1, "scale_y": 1, "z_level": g % 5,
                      "clip_x": 0, "clip_y": 0, "clip_w": 1, "clip_h": 1, "layout": {"kind": "center"},
                      "children": children})
        roots.append(gid)
    scene = {"name": "RotatingGroups", "frames": FRAMES, "children": roots, "fill_color": "#f4f1ea",
             "cues": [0], "width": 1920, "height": 1080}
    json.dump({"scene": scene, "nodes": nodes}, sys.stdout, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
