#!/usr/bin/python3
"""The page in headless Chromium through its real file input: the summary's values, the saved
table equal to the native program's (a small recording and one of 10 M samples), rows of a
range, the plot drawn, a damaged file's diagnostic, no page errors and no request once the page
has loaded; prints the renderer processes' peak memory for the 10 M-sample recording.
Exit status 77 (skipped) without Chromium, its driver, selenium or the native build."""
import argparse
import functools
import hashlib
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

BIG_SAMPLES = 10_000_000
# The names in the origin's private file system, for execute_async_script.
STORED_FILES = """
    const done = arguments[arguments.length - 1];
    (async () => {
      const names = [];
      for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
      done(names);
    })();"""


class request_log(http.server.SimpleHTTPRequestHandler):
    paths = []

    def log_message(self, format, *args):
        request_log.paths.append(self.path)


def serve(site):
    handler = functools.partial(request_log, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browser(downloads, profile):
    options = webdriver.ChromeOptions()
    chromium = os.environ.get("GRONFEL_CHROMIUM") or shutil.which("chromium")
    options.binary_location = chromium
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--window-size=1200,900"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = os.environ.get("GRONFEL_CHROMEDRIVER") or shutil.which("chromedriver")
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def native_run(native, recording, folder):
    # As `gronfel NAME NAME.txt` in the recording's folder, so that the report echoes those words.
    result = subprocess.run(["gronfel", recording.name, recording.name + ".txt"], executable=native,
                            cwd=folder, capture_output=True)
    table = folder / (recording.name + ".txt")
    return result, table


def summary_of(driver):
    terms = driver.find_elements(By.CSS_SELECTOR, "#summary dt")
    texts = driver.find_elements(By.CSS_SELECTOR, "#summary dd")
    return {t.get_attribute("textContent"): d.get_attribute("textContent")
            for t, d in zip(terms, texts)}


def choose(driver, recording):
    driver.execute_script("window.gronfel_figures = null;")
    driver.find_element(By.CSS_SELECTOR, "input[type=file]").send_keys(str(recording))


def wait_for_plot(driver, seconds):
    return wait_for(lambda: driver.execute_script(
        "return window.gronfel_figures && window.gronfel_figures.plot_ms"), seconds, "the plot")


def plotted_pixels(driver):
    return driver.execute_script("""
        const canvas = document.querySelector('canvas');
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let count = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i + 2] > 150 && data[i] < 80) ++count;
        return count;""")


def save(driver, downloads, name, seconds):
    target = downloads / name
    if target.exists():
        target.unlink()
    button = next(b for b in driver.find_elements(By.TAG_NAME, "button")
                  if b.text == "Save table")
    button.click()
    wait_for(lambda: target.exists() and not list(downloads.glob("*.crdownload")), seconds,
             f"the download of {name}")
    # The size settles once the browser has moved the file in place.
    wait_for(lambda: driver.execute_script(
        "return window.gronfel_figures.saved_bytes") == target.stat().st_size, seconds,
        "the whole download")
    return target


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def renderer_peak_kib():
    peak = 0
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes()
            if b"--type=renderer" not in command:
                continue
            for line in (entry / "status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            continue
    return peak


def check(condition, what, failures):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def run(args, work):
    failures = []
    recordings = work / "recordings"
    recordings.mkdir()
    small = recordings / "Druck Zyl.1.dat"
    (work / "small.txt").write_text(
        "typical i16\nelement |CN 6 Zylinder\u00a01 \u00fcber\n|CN,1,@len,0,0,0,6,Second,0,\n"
        "generate i16 3000 pressure 600\ntail \\x00\n")
    subprocess.run([args.fixture, work / "small.txt", small], check=True)
    damaged = recordings / "damaged.dat"
    (work / "damaged.txt").write_text("typical i16\nelement |CP 4 9\ngenerate i16 10 ramp\n")
    subprocess.run([args.fixture, work / "damaged.txt", damaged], check=True)
    big = recordings / "big.dat"
    subprocess.run([args.fixture, "--generate", "i16", str(BIG_SAMPLES), big], check=True)
    native_folder = work / "native"
    native_folder.mkdir()
    for recording in (small, damaged, big):
        shutil.copy(recording, native_folder / recording.name)

    downloads = work / "downloads"
    downloads.mkdir()
    server = serve(args.site)
    driver = browser(downloads, work / "profile")
    try:
        driver.get(f"http://127.0.0.1:{server.server_port}/index.html")
        wait_for(lambda: driver.find_element(By.CSS_SELECTOR, "input[type=file]").is_enabled(),
                 30, "the page to load its reader")
        loaded = len(request_log.paths)

        # A small recording cut short: summary, warning, rows, plot and the saved table.
        result, table = native_run(args.native, small, native_folder)
        choose(driver, small)
        wait_for_plot(driver, 30)
        summary = summary_of(driver)
        check(summary.get("channel") == "Zylinder\u00a01 \u00fcber", f"channel {summary}", failures)
        check(summary.get("samples") == "3000", "sample count", failures)
        check(summary.get("element type") == "signed 16-bit integer (code 4)", "type", failures)
        warnings = [w.get_attribute("textContent")
                    for w in driver.find_elements(By.CSS_SELECTOR, "#warning_list li")]
        # Cut short, and a second channel name.
        check(len(warnings) == 2 and warnings == result.stderr.decode().splitlines(),
              f"warnings {warnings} != {result.stderr!r}", failures)
        check(plotted_pixels(driver) > 500, "the plot has no line", failures)
        saved = save(driver, downloads, small.name + ".txt", 30)
        check(saved.read_bytes() == table.read_bytes(), "the small table differs", failures)
        driver.find_element(By.ID, "first_row").clear()
        driver.find_element(By.ID, "first_row").send_keys("2990")
        driver.find_element(By.ID, "row_count").clear()
        driver.find_element(By.ID, "row_count").send_keys("50")
        driver.find_element(By.ID, "show_rows").click()
        expected_rows = b"".join(table.read_bytes().splitlines(keepends=True)[2 + 2990:])
        wait_for(lambda: driver.find_element(By.ID, "rows").get_attribute("textContent")
                 .encode() == expected_rows, 10, "rows 2990 to 2999")
        # The console report, on demand.
        driver.find_element(By.CSS_SELECTOR, "#report_part summary").click()
        wait_for(lambda: driver.find_element(By.ID, "report").get_attribute("textContent")
                 .encode() == result.stdout, 10, "the console report")

        # A damaged file: the program's diagnostic and nothing else.
        result, _ = native_run(args.native, damaged, native_folder)
        choose(driver, damaged)
        shown = wait_for(lambda: driver.find_element(By.ID, "diagnostic").text, 30, "diagnostic")
        check(shown + "\n" == result.stderr.decode(), f"diagnostic {shown!r}", failures)
        check(not driver.find_element(By.ID, "recording").is_displayed(), "more than the "
              "diagnostic shows", failures)

        # 10 M samples: the plot, then the saved table, and the renderer's peak memory.
        result, table = native_run(args.native, big, native_folder)
        choose(driver, big)
        plot_ms = wait_for_plot(driver, 120)
        check(summary_of(driver).get("samples") == str(BIG_SAMPLES), "10 M sample count", failures)
        saved = save(driver, downloads, big.name + ".txt", 240)
        figures = driver.execute_script("return window.gronfel_figures")
        check(digest(saved) == digest(table), "the 10 M-sample table differs", failures)
        peak = renderer_peak_kib()
        print(f"10 M samples: summary {figures['summary_ms']:.0f} ms, whole plot {plot_ms:.0f} ms,"
              f" table of {saved.stat().st_size} bytes saved in {figures['save_ms']:.0f} ms;"
              f" renderer peak {peak // 1024} MiB")

        # The 10 M-sample table went through the private file system; the next load clears it.
        stored = driver.execute_async_script(STORED_FILES)
        check(any(name.startswith("gronfel-table-") for name in stored),
              f"the large table was not saved through the private file system: {stored}", failures)
        check(len(request_log.paths) == loaded,
              f"requests after load: {request_log.paths[loaded:]}", failures)
        driver.refresh()
        wait_for(lambda: driver.find_element(By.CSS_SELECTOR, "input[type=file]").is_enabled(),
                 30, "the page to load again")
        wait_for(lambda: not driver.execute_async_script(STORED_FILES), 10,
                 "the leftovers of the last load to be removed")
        loaded = len(request_log.paths)

        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        check(not errors, f"page errors: {errors}", failures)
        check(len(request_log.paths) == loaded,
              f"requests after load: {request_log.paths[loaded:]}", failures)
    finally:
        driver.quit()
        server.shutdown()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True, type=pathlib.Path)
    parser.add_argument("--native", required=True)
    parser.add_argument("--fixture", required=True)
    args = parser.parse_args()
    args.native = os.path.abspath(args.native)
    args.fixture = os.path.abspath(args.fixture)
    missing = [what for what, present in (
        ("selenium", webdriver is not None),
        ("chromium", os.environ.get("GRONFEL_CHROMIUM") or shutil.which("chromium")),
        ("chromedriver", os.environ.get("GRONFEL_CHROMEDRIVER") or shutil.which("chromedriver")),
        ("the native program", os.access(args.native, os.X_OK)),
        ("make_fixture", os.access(args.fixture, os.X_OK))) if not present]
    if missing:
        print("skipped: no " + ", no ".join(missing))
        return 77
    with tempfile.TemporaryDirectory(prefix="gronfel-page.") as work:
        failures = run(args, pathlib.Path(work))
    print("page test:", "passed" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
