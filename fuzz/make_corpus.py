#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of small valid inputs per parser.

Standard library only, plus the `zstd` command for the Zstandard OpenRaster entry and ImageMagick's
`convert` for the JPEG seeds (both skipped when absent). The output is committed; rerun this to refresh it.
"""

import base64
import json
import pathlib
import shutil
import struct
import subprocess
import zipfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"
REPO = ROOT.parent


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# ---- PNG ------------------------------------------------------------------------------------------------

def chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def png(width, height, color_type, bit_depth, rows, extra=b""):
    """`rows` are the raw scan lines without the filter byte."""
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def rgba_png(width, height, pixel):
    return png(width, height, 6, 8, [bytes(pixel) * width] * height)


def raster_seeds():
    seeds = {
        "rgba-4x4.png": rgba_png(4, 4, (255, 0, 0, 128)),
        "gray16-2x2.png": png(2, 2, 0, 16, [b"\x00\x00\xff\xff", b"\x80\x00\x40\x00"]),
        "gray-alpha-2x1.png": png(2, 1, 4, 8, [b"\x10\xff\xf0\x40"]),
        "palette-trns-3x1.png": png(3, 1, 3, 8, [b"\x00\x01\x02"],
                                    chunk(b"PLTE", b"\xff\x00\x00\x00\xff\x00\x00\x00\xff")
                                    + chunk(b"tRNS", b"\xff\x80")),
        "rgb-text-1x1.png": png(1, 1, 2, 8, [b"\x01\x02\x03"],
                                chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(b"a seed"))),
    }
    convert = shutil.which("convert-im6.q16") or shutil.which("convert")
    if convert:
        for name, args in (("rgb-8x8.jpg", ["-size", "8x8", "gradient:red-blue"]),
                           ("gray-4x4.jpg", ["-size", "4x4", "gradient:", "-colorspace", "Gray"]),
                           ("progressive-8x4.jpg", ["-seed", "1", "-size", "8x4", "plasma:", "-interlace", "JPEG"])):
            out = subprocess.run([convert, *args, "-quality", "80", "-strip", "jpg:-"], capture_output=True)
            if out.returncode == 0 and out.stdout[:3] == b"\xff\xd8\xff":
                seeds[name] = out.stdout
    return seeds


# ---- ZIP with a method of our choosing (Zstandard, which zipfile cannot write) -----------------------

def raw_zip(entries):
    """`entries`: (name, data, method, stored bytes). A minimal archive, no extra fields."""
    local, central = b"", b""
    for name, data, method, stored in entries:
        name_bytes = name.encode()
        fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0, zlib.crc32(data), len(stored), len(data),
                             len(name_bytes), 0)
        central += (b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(local))
                    + name_bytes)
        local += b"PK\x03\x04" + fields + name_bytes + stored
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(local), 0)
    return local + central + end


def ora_seeds(red):
    stack = ("<?xml version='1.0' encoding='UTF-8'?><image w='4' h='3'><stack>"
             "<layer name='top' src='data/top.png' x='1' y='-1'/>"
             "<layer name='bottom' src='data/bottom.png'/></stack></image>")
    seeds = {}
    for name, method in (("deflate.ora", zipfile.ZIP_DEFLATED), ("stored.ora", zipfile.ZIP_STORED)):
        path = CORPUS / "ora" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(path, "w", method) as archive:
            # Fixed dates keep the files the same from one run to the next.
            archive.writestr(zipfile.ZipInfo("mimetype", (2020, 1, 1, 0, 0, 0)), "image/openraster")
            for entry, data in (("stack.xml", stack), ("data/top.png", red),
                                ("data/bottom.png", rgba_png(2, 2, (0, 0, 255, 255)))):
                archive.writestr(zipfile.ZipInfo(entry, (2020, 1, 1, 0, 0, 0)), data, compress_type=method)
        seeds[name] = path.read_bytes()
    zstd = shutil.which("zstd")
    if zstd:
        entries = []
        for name, data in (("stack.xml", stack.encode()), ("data/top.png", red)):
            packed = subprocess.run([zstd, "-q", "-c"], input=data, capture_output=True, check=True).stdout
            entries.append((name, data, 93, packed))
        seeds["zstd.ora"] = raw_zip(entries)
    return seeds


# ---- Everything else ------------------------------------------------------------------------------------

def main():
    if CORPUS.exists():
        shutil.rmtree(CORPUS)

    example = (REPO / "libs/engine/tests/data/example-animation.json").read_text()
    scene = {"frames": 10, "fill_color": "#102030", "width": 64, "height": 32, "children": [1], "cues": [0, 5]}
    rect = {"id": 1, "kind": "rect", "start": 2, "end": 8, "x": 0, "y": 0, "width": 10,
            "height": {"values": [{"frame": 0, "value": 0, "tr": "S"}, {"frame": 9, "value": 5, "tr": "L"}]},
            "z_level": 0, "fill_color": "red", "stroke_color": None, "stroke_width": 0, "alpha": 1}
    minimal = {"scene": scene, "nodes": [rect], "info": {"title": "seed"}}
    animations = {
        "example.json": example,
        "minimal.json": json.dumps(minimal),
        "sequence.json": json.dumps([minimal, [scene, [rect]]]),
        "empty-scene.json": '{"scene":{"frames":1,"fill_color":null,"width":1,"height":1},"nodes":[]}',
    }
    for name, text in animations.items():
        write("animdef", name, text)
    write("json_reader", "example.json", example)
    write("json_reader", "numbers.json", "[0,-0,1.5e300,-12345678901234567890,18446744073709551615,1E-400,2.5]")
    write("json_reader", "strings.json", r'{"a":"\u00e9\ud83d\ude00\n\t\"\\\/","":[],"a":{"b":[null,true,false]}}')

    for name, text in (("hex", "#1a2B3c80"), ("short", " #abc "), ("rgb", "rgba(0, 128, 255, 0.5)"),
                       ("rgb-space", "rgb(10% 20% 30% / 40%)"), ("hsl", "hsl(120deg 50% 50% / 0.3)"),
                       ("hsla", "HSLA(-30, 100%, 25%, .5)"), ("named", "RebeccaPurple"),
                       ("transparent", "transparent")):
        write("color", name, text)

    write("config", "full.toml", '# project\nfps = 30\nprologue = "prologue.py"\n'
          'font_directories = ["fonts", "/usr/share/fonts"]\n\n[font-aliases]\nsans-serif = "DejaVu Sans"\n'
          'monospace = "DejaVu Sans Mono"\n')
    write("config", "inline.toml", "fps = 0x18\nfont-aliases = { serif = 'DejaVu Serif' }\nother.key = 1.5e3\n"
          "font_directories = [\n  '''a''',\n  \"b\\u00e9\",\n]\n")

    raster = raster_seeds()
    for name, data in raster.items():
        write("raster", name, data)
    for name, data in ora_seeds(raster["rgba-4x4.png"]).items():
        write("ora", name, data)

    layers = (REPO / "tests/fixtures/images/layers.svg").read_bytes()
    write("svg", "layers.svg", layers)
    write("svg", "layers.svgz", zlib.compress(layers, wbits=31))
    write("svg", "shapes.svg",
          '<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" '
          'viewBox="0 0 40 20"><defs><linearGradient id="g"><stop offset="0" stop-color="red"/>'
          '<stop offset="1" stop-color="blue"/></linearGradient></defs>'
          '<g inkscape:label="bg" style="display:inline"><path d="M0 0H40V20z" fill="url(#g)"/></g>'
          '<g inkscape:label="fg"><circle cx="10" cy="10" r="5" stroke="#000" stroke-width="2"/>'
          '<text x="20" y="15" font-family="sans-serif" font-size="8">Hi</text></g></svg>')
    png_url = "data:image/png;base64," + base64.b64encode(raster["rgba-4x4.png"]).decode()
    inner = '<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><rect width="1" height="1"/></svg>'
    write("svg", "embedded.svg",
          '<!DOCTYPE svg [<!ENTITY img "%s">]><svg xmlns="http://www.w3.org/2000/svg" '
          'xmlns:xlink="http://www.w3.org/1999/xlink" width="8" height="8"><filter id="f"><feImage href="&img;"/>'
          '</filter><image width="4" height="4" xlink:href="&img;"/><image x="4" width="4" height="4" '
          'href="data:image/svg+xml;base64,%s" filter="url(#f)"/></svg>'
          % (png_url, base64.b64encode(inner.encode()).decode()))


if __name__ == "__main__":
    main()
