#!/usr/bin/python3
"""Makes docs/authoring-page.png: the authoring page at 1280x800 with a scene loaded, run and previewed.

    /usr/bin/python3 scripts/page_screenshot.py [--tarnivolk build/release/libs/server/tarnivolk] [--out PNG]
                                                [--size 1920x1080] [--zoom 2] [--forced-colors]

Uses what the page tests use: `tarnivolk init` and `tarnivolk open` with the Python stand-in of the tests,
and Debian's Chromium driven through chromium-driver and python3-selenium.
"""

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "browser"))

import harness  # noqa: E402
from harness import wait_for  # noqa: E402

PROLOGUE = '''from tarnivolk import *

set_default_scene(width=640, height=360, color="#fdfbf4", cue_at_start=True)
'''

SCENE = '''# Each scene starts on a cue (prologue.py)
print("building the title and the details")

with Scene("Title"):
    stext("Tarnivolk", size=72, x=40, y=120).fade_out(frames=24)

with Scene("Details"):
    stext("Scenes are Python", size=48, x=40, y=60, color="#2457c5")
    stext("Frames come from the service", size=30, x=40, y=170).fade_out(frames=36)
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarnivolk", default=str(ROOT / "build" / "release" / "libs" / "server" / "tarnivolk"))
    parser.add_argument("--out", default=str(ROOT / "docs" / "authoring-page.png"))
    parser.add_argument("--size", default="1280x800", help="the window's width and height, WxH")
    parser.add_argument("--zoom", type=float, default=1.0, help="the page's zoom: 2 for 200 %%")
    parser.add_argument("--forced-colors", action="store_true", help="as in a high-contrast theme")
    args = parser.parse_args()
    width, height = (int(part) for part in args.size.split("x"))

    service = harness.Service(args.tarnivolk)
    service.write("prologue.py", PROLOGUE)
    service.write("scenes/scene1.tvpy", SCENE)
    driver = None
    try:
        service.start()
        driver = harness.browser(width, height, args.zoom)
        if args.forced_colors:
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                   {"features": [{"name": "forced-colors", "value": "active"}]})
        driver.get(service.url)
        js = driver.execute_script
        wait_for(lambda: js("return document.body.dataset.connection") == "online", 20, "the page online")
        wait_for(lambda: js("return !!document.querySelector(\"[data-path='scenes/scene1.tvpy']\")"), what="the tree")
        driver.find_element("css selector", "[data-path='scenes/scene1.tvpy'] > .row").click()
        wait_for(lambda: js("return document.getElementById('file-name').textContent") == "scenes/scene1.tvpy",
                 what="the scene open")
        driver.find_element("id", "run").click()
        wait_for(lambda: js("return document.querySelector('#output [data-outcome=ok]')"), 60, "the run")
        # A frame inside the second scene, with its title drawn and the text below it fading.
        driver.find_element("id", "stage").click()
        js("document.getElementById('scrub').value = 70; document.getElementById('scrub')"
           ".dispatchEvent(new Event('input'))")
        wait_for(lambda: js("return document.getElementById('stage').dataset.frame") == "70", what="frame 70")
        js("document.activeElement.blur(); window.scrollTo(0, 0)")
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(args.out)
        print(args.out)
    finally:
        if driver:
            harness.quit_browser(driver)
        service.close()


if __name__ == "__main__":
    main()
