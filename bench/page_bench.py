#!/usr/bin/python3
"""Figures of the page beside the native program, printed as a table: the site's transfer size
(gzip), and for recordings of 1 M, 10 M and 50 M 16-bit samples the time from choosing the file
to the summary, to the whole plot and to the saved table, the native program's time for the same
table on one thread (pinned to the last processor) and on all, the redraw time while zooming and
the renderer processes' peak memory; then the summary and plot of a recording of about 1 GB.

  bench/page_bench.py [--site build-web/site] [--native build] [--sizes 1e6,10e6,50e6]
"""
import argparse
import gzip
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "web" / "tests"))
import page_test  # noqa: E402  (the browser, server and download helpers)


def transfer_bytes(site):
    return sum(len(gzip.compress(path.read_bytes(), 9)) for path in site.iterdir())


def native_seconds(native, recording, table, processors):
    """The best of three runs: the machine is shared."""
    command = [native, str(recording), str(table)]
    if processors:
        command = ["taskset", "-c", processors] + command
    best = float("inf")
    for _ in range(3):
        started = time.monotonic()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.monotonic() - started)
        table.unlink()
    return best


def redraw_ms(driver):
    """Zooms in step by step to 200 samples wide, pans, zooms out; the draws' own times."""
    return driver.execute_script("""
        const plot = window.gronfel_plot;
        const times = [];
        for (let i = 0; i < 40; ++i) { plot.zoom(0.7, 0.37); plot.draw(); times.push(plot.last_draw_ms); }
        for (let i = 0; i < 40; ++i) { plot.pan(0.03); plot.draw(); times.push(plot.last_draw_ms); }
        for (let i = 0; i < 40; ++i) { plot.zoom(1.4, 0.5); plot.draw(); times.push(plot.last_draw_ms); }
        return times;""")


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", type=pathlib.Path, default=root / "build-web" / "site")
    parser.add_argument("--native", type=pathlib.Path, default=root / "build")
    parser.add_argument("--sizes", default="1e6,10e6,50e6")
    parser.add_argument("--large", type=float, default=5e8, help="samples of the 1 GB recording")
    args = parser.parse_args()
    native = str(args.native / "gronfel")
    fixture = str(args.native / "tests" / "make_fixture")
    last = str(os.cpu_count() - 1)
    print(f"site: {transfer_bytes(args.site) / 1024:.0f} KiB gzip (goal 200 KB)")
    with tempfile.TemporaryDirectory(prefix="gronfel-page-bench.") as work:
        work = pathlib.Path(work)
        downloads = work / "downloads"
        downloads.mkdir()
        server = page_test.serve(args.site)
        driver = page_test.browser(downloads, work / "profile")
        try:
            driver.get(f"http://127.0.0.1:{server.server_port}/index.html")
            page_test.wait_for(lambda: driver.find_element(
                page_test.By.CSS_SELECTOR, "input[type=file]").is_enabled(), 30, "the page")
            print("samples     summary  whole plot  table saved  native 1 thread  native all"
                  "  page/native1  redraw median/max  renderer peak")
            for count in (int(float(size)) for size in args.sizes.split(",")):
                recording = work / f"r{count}.dat"
                subprocess.run([fixture, "--generate", "i16", str(count), recording], check=True)
                table = work / "native.txt"
                one = native_seconds(native, recording, table, last)
                page_test.choose(driver, recording)
                plot_ms = page_test.wait_for_plot(driver, 600)
                draws = redraw_ms(driver)
                saved = page_test.save(driver, downloads, recording.name + ".txt", 1800)
                figures = driver.execute_script("return window.gronfel_figures")
                peak = page_test.renderer_peak_kib() // 1024
                saved.unlink()
                every = native_seconds(native, recording, table, None)
                recording.unlink()
                save_s = figures["save_ms"] / 1000
                print(f"{count:>10}  {figures['summary_ms']:5.0f} ms  {plot_ms:7.0f} ms"
                      f"  {save_s:9.2f} s  {one:13.2f} s  {every:8.2f} s  {one / save_s:10.2f}"
                      f"  {statistics.median(draws):6.2f}/{max(draws):5.2f} ms  {peak:8} MiB")
            if args.large:
                count = int(args.large)
                recording = work / "large.dat"
                subprocess.run([fixture, "--generate", "i16", str(count), recording], check=True)
                page_test.choose(driver, recording)
                plot_ms = page_test.wait_for_plot(driver, 1200)
                figures = driver.execute_script("return window.gronfel_figures")
                print(f"{recording.stat().st_size / 1e9:.2f} GB recording ({count} samples): summary"
                      f" {figures['summary_ms']:.0f} ms, whole plot {plot_ms / 1000:.1f} s,"
                      f" renderer peak {page_test.renderer_peak_kib() // 1024} MiB")
        finally:
            driver.quit()
            server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
