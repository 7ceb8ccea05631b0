"""What the browser tests and the screenshot script share: a `tarnivolk init` project served by `tarnivolk open`
with the Python stand-in, and Debian's Chromium driven through chromedriver.

Standard library and Debian's python3-selenium only; run with /usr/bin/python3.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PYSTUB = ROOT / "tests" / "fixtures" / "pystub"
WEB_DIST = ROOT / "web" / "dist"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
TOKEN = "page-test-token"


def wait_for(condition, timeout=15.0, what="condition", interval=0.05):
    """Polls until `condition()` is truthy and returns its value; fails with `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # a page element may be replaced between two looks
            last_error = error
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}"
                                 + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


class Service:
    """`tarnivolk open` on a fresh `tarnivolk init` project in a temporary directory."""

    def __init__(self, tarnivolk, web_dist=None):
        self.tarnivolk = str(Path(tarnivolk).resolve())
        self.web_dist = web_dist
        self.home = Path(tempfile.mkdtemp(prefix="tarnivolk-page-"))
        self.project = self.home / "talk"
        self.log_path = self.home / "service.log"
        self.process = None
        self.port = 0
        self.bin = self.home / "bin"
        self.bin.mkdir()
        (self.bin / "python3").symlink_to(sys.executable)
        subprocess.run([self.tarnivolk, "init", str(self.project)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=self.home, env=self.env())

    def env(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = str(PYSTUB) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        env["TARNIVOLK_LOG"] = "info"
        env["TMPDIR"] = str(self.home)
        # The scene runs' `python3` is this interpreter: a version manager's shim first on PATH would add
        # a second or more to every run.
        env["PATH"] = str(self.bin) + os.pathsep + env.get("PATH", "")
        # The sanitizer build's fontconfig and GLib keep their caches on purpose.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.pop("TARNIVOLK_WEB_DIST", None)
        if self.web_dist:
            env["TARNIVOLK_WEB_DIST"] = str(self.web_dist)
        return env

    def start(self, port=0):
        """Starts the service (port 0: a free one) and waits for its banner."""
        log = open(self.log_path, "ab")
        offset = self.log_path.stat().st_size
        self.process = subprocess.Popen(
            [self.tarnivolk, "open", "--port", str(port), "--token", TOKEN, str(self.project)],
            cwd=self.home, env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        log.close()

        def banner():
            if self.process.poll() is not None:
                raise AssertionError("tarnivolk open ended: " + self.log_path.read_text(errors="replace"))
            text = self.log_path.read_bytes()[offset:].decode(errors="replace")
            text = re.sub(r"\x1b\[[0-9;]*m", "", text)
            found = re.search(r"http://localhost:(\d+)/\?token=", text)
            return found and int(found.group(1))

        self.port = wait_for(banner, timeout=30, what="the service's banner")
        return self

    def stop(self):
        """Stops the service and its scene runs (their process group)."""
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    @property
    def url(self):
        return f"http://localhost:{self.port}/?token={TOKEN}"

    def path(self, name):
        return self.project / name

    def write(self, name, text):
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")

    def read(self, name):
        return self.path(name).read_text(encoding="utf-8")

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


def web_dist_without_editor(into):
    """A copy of the page without the vendored editor, as on a machine without libjs-codemirror."""
    target = Path(into) / "dist"
    shutil.copytree(WEB_DIST, target, ignore=shutil.ignore_patterns("vendor"))
    return target


def browser(width=1280, height=800, factor=1.0):
    """Headless Debian Chromium with a fresh profile, at the given window size. A zoom `factor` of 2 is the page
    at 200 %: the layout sees half the window's width and height in CSS pixels, each drawn 2 x 2."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    profile = tempfile.mkdtemp(prefix="tarnivolk-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--hide-scrollbars", "--force-device-scale-factor=1",
                 f"--window-size={width},{height}", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    # Everything the page logs, for the tests that look for console errors.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER), options=options)
    # The window's size includes what a headless window keeps for its frame: fix the page's own size.
    zoom(driver, width, height, factor)
    driver.profile_dir = profile
    return driver


def zoom(driver, width, height, factor):
    """The page in a `width` x `height` window at `factor` zoom (see `browser`), without a new browser."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": round(width / factor), "height": round(height / factor),
                            "deviceScaleFactor": factor, "mobile": False})


def quit_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.profile_dir, ignore_errors=True)
