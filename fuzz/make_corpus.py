#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of small valid inputs per parser.

The service's seeds are taken from its tests: the query strings and JSON bodies they send, the browser
messages they parse. Record-driven targets take a leading byte that picks the record.

Standard library only, plus the `zstd` command for the Zstandard OpenRaster entry and ImageMagick's
`convert` for the JPEG seeds (both skipped when absent). The output is committed; rerun this to refresh it.
"""

import base64
import hashlib
import json
import pathlib
import re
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


# ---- The service ---------------------------------------------------------------------------------------

SERVER_TESTS = REPO / "libs/server/tests"

# The order of the records in fuzz/records.hpp.
QUERY_RECORDS = {"token": 0, "/file": 1, "/frame/": 2, "/tree/": 3, "/frames": 4, "/trees": 5, "/node-bounds": 6}
BODY_RECORDS = {"NewItemBody": 0, "ExportParams": 1, "ExportSeqVideoParams": 2, "ExportPlayerParams": 3,
                "ExportPdfParams": 4}


def write_hashed(target, data):
    data = data if isinstance(data, bytes) else data.encode()
    write(target, hashlib.sha1(data).hexdigest()[:12], data)


def raw_strings(path):
    """The raw string literals R"(...)" of a test source, each within one line."""
    return re.findall(r'R"\((.*?)\)"', path.read_text())


def query_seeds():
    for source in sorted(SERVER_TESTS.glob("*.cpp")):
        for target in re.findall(r'"(/[a-z-]+(?:/[^"?]*)?\?[^"]*)"', source.read_text()):
            path, query = target.split("?", 1)
            record = next((index for prefix, index in QUERY_RECORDS.items()
                           if path == prefix or (prefix.endswith("/") and path.startswith(prefix))), None)
            for index in {0, record} - {None}:
                write_hashed("query", bytes([index]) + query.encode())


def body_seeds():
    owners = {"service_files_test.cpp": ["NewItemBody"], "export_package_test.cpp": ["ExportPlayerParams"],
              "export_pdf_test.cpp": ["ExportPdfParams"], "export_shared_test.cpp": ["ExportPlayerParams"],
              "export_video_test.cpp": ["ExportParams", "ExportSeqVideoParams"]}
    for name, records in owners.items():
        for text in raw_strings(SERVER_TESTS / name):
            if not text.lstrip().startswith(("{", "[")) or '"scene"' in text:
                continue
            chosen = records if len(records) == 1 else [records[1] if "seq_path" in text else records[0]]
            for record in chosen:
                write_hashed("body", bytes([BODY_RECORDS[record]]) + text.encode())
    write("body", "pdf-array", b"\x04" + b'["seq.tvsq","doc",0,"all_frames"]')
    write("body", "video-array", b"\x01" + b'[640,360,"v.mp4",30,"vp9",20,null,10]')


def request_seeds():
    """Raw connection input. The leading byte picks the read size (its low four bits are a power of two)
    and, with 0x10, limits small enough for the input to pass them."""
    chunked = ("POST /new-file?token=tok HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n")
    requests = {
        "get": "GET /ls?token=tok HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "get-http10": "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "put-length": "PUT /file?token=tok&path=a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
        "chunked-trailers": chunked + '4;ext=1;q="a b"\r\n{"pa\r\nc\r\nth":"a.txt"}\r\n0;end\r\n'
                                      "X-Checksum: 1\r\nX-More: two\r\n\r\n",
        "trailer-over-small-cap": chunked + "0\r\nX-T: " + "a" * 300 + "\r\n\r\n",
        "pipelined": "GET / HTTP/1.1\r\nHost: a\r\n\r\nPOST /new-dir?token=tok HTTP/1.1\r\nContent-Length: 2\r\n"
                     "Connection: close\r\n\r\n{}",
        "websocket-upgrade": "GET /ws?token=tok HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "obs-fold": "GET / HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
        # refused with 501: a transfer coding before the final chunked
        "transfer-coding": "POST /new-file?token=tok HTTP/1.1\r\nHost: localhost\r\n"
                           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    }
    for name, text in requests.items():
        for mode in (0x0f, 0x00, 0x13):  # at once, byte by byte, 8-byte pieces under the small limits
            write("request", "%s-%02x" % (name, mode), bytes([mode]) + text.encode())


def client_msg_seeds():
    for text in raw_strings(SERVER_TESTS / "lancher_messages_test.cpp"):
        if '"type"' in text:
            write_hashed("client_msg", text)


def package_seeds(png_bytes):
    """Packages as the package writer lays them out, plus one with an entry that tries to leave."""
    def scene(nodes):
        return json.dumps({"scene": {"name": "A", "frames": 10, "width": 32, "height": 24, "fill_color": "#ffffff",
                                     "children": [node["id"] for node in nodes]}, "nodes": nodes})

    image = {"id": 1, "kind": "image", "x": 0, "y": 0, "width": 16, "height": 16, "z_level": 0, "alpha": 1,
             "path": "img/a.png", "keep_aspect": True}
    rect = {"id": 1, "kind": "rect", "x": 0, "y": 0, "width": 10, "height": 5, "z_level": 0, "fill_color": "red",
            "stroke_color": None, "stroke_width": 0, "alpha": 1}
    packages = {
        "one-image.tvpkg": ({"scenes": ["scenes/s0.json"], "fps": 24, "image_map": {"img/a.png": "images/0.png"}},
                            {"scenes/s0.json": scene([image]), "images/0.png": png_bytes}),
        "two-scenes.tvpkg": ({"scenes": ["scenes/s0.json", "scenes/s1.json"], "fps": 30, "image_map": {}},
                             {"scenes/s0.json": scene([rect]), "scenes/s1.json": scene([rect])}),
        "escaping-entry.tvpkg": ({"scenes": ["scenes/s0.json"], "fps": 1, "image_map": {}},
                                 {"scenes/s0.json": scene([rect]), "images/../../escaped.png": png_bytes,
                                  "images/sub/1.png": png_bytes}),
    }
    for name, (manifest, entries) in packages.items():
        path = CORPUS / "package" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for entry, data in [("tvpackage.json", json.dumps(manifest)), *entries.items()]:
                archive.writestr(zipfile.ZipInfo(entry, (2020, 1, 1, 0, 0, 0)), data,
                                 compress_type=zipfile.ZIP_STORED if entry.endswith(".png") else zipfile.ZIP_DEFLATED)


def path_seeds():
    """Route byte (0 read, 1 save, 2 new file, 3 new directory), then the path; the creating routes take a
    byte that splits the rest into directory and name. The links are those of the fuzzer's project."""
    paths = ["scenes/s.tvpy", "tarnivolk.toml", "inside/s.tvpy", "out/secret.txt", "out_abs/x", "leak.txt",
             "dangling", "scenes/deep_dangling", "loop/x", "../outside/secret.txt", "scenes/../../x",
             "/etc/passwd", "scenes/./s.tvpy", "a\0b", "out/new.txt", "scenes/new.txt"]
    for source in ("service_files_test.cpp",):
        for query in re.findall(r'"/file\?path=([^"&]*)"', (SERVER_TESTS / source).read_text()):
            paths.append(re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), query))
    for path in sorted(set(paths)):
        for route in (0, 1):
            write_hashed("paths", bytes([route]) + path.encode())
    for directory, name in (("", "new.tvpy"), ("scenes", "x"), ("out", "x"), ("inside", "x"), ("..", "x"),
                            ("", ".."), ("scenes", "a/b"), ("scenes/deep_dangling", "x"), ("dangling", "x"),
                            ("out_abs", "y"), ("", "dangling")):
        for route in (2, 3):
            write_hashed("paths", bytes([route, len(directory)]) + directory.encode() + name.encode())


# ---- Everything else ------------------------------------------------------------------------------------

def deflate_seeds():
    # Three bytes of settings (row length less 1, big-endian; piece spacing), then the data.
    rows = b"".join(bytes([y % 3]) + bytes([(x // 16 + y // 4) * 40 % 256 for x in range(64)]) for y in range(48))
    write("deflate", "rows-of-65", bytes([0, 64, 3]) + rows)
    write("deflate", "flat", bytes([0, 3, 0]) + bytes([7, 8, 9, 10]) * 1500)
    write("deflate", "one-byte-rows", bytes([0, 0, 255]) + bytes(range(256)) * 8)
    write("deflate", "noise", bytes([1, 0, 9]) + hashlib.sha512(b"noise").digest() * 3 + bytes(range(200)))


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
    # A closed array extended by a dotted key: it crashed an earlier TOML reader.
    write("config", "array-then-dotted-key.toml", "a = []\na.b = 1\n")

    raster = raster_seeds()
    for name, data in raster.items():
        write("raster", name, data)
    for name, data in ora_seeds(raster["rgba-4x4.png"]).items():
        write("ora", name, data)

    request_seeds()
    query_seeds()
    body_seeds()
    client_msg_seeds()
    package_seeds(raster["rgba-4x4.png"])
    path_seeds()
    deflate_seeds()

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
