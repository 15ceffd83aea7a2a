#!/usr/bin/python3
"""Checks tickprobe's HTML report in a real browser, Debian's
chromium-headless-shell, run in a network namespace without interfaces
(unshare -n), so that any request the page made would fail:

- a real run's page, and `render` of its saved JSON gives the same bytes;
- the golden report, rendered from its JSON: its DOM holds each section,
  each rule id, the largest gaps' causes and a timeline per kept window,
  and nothing that loads or runs anything;
- a screenshot of it is made and is not blank; with KESTREL_UPDATE_GOLDENS=1
  it is the README's image of the page (docs/images/page.png), beside the
  hash of the page it was made from, which the README's test holds;
- at 1280 px, nothing in it or in the real run's page is wider than the
  window, and no table cell breaks a word over two lines, nor in the
  golden page at 800 px (a copy of each page gets a script that measures
  its boxes and words);
- a host name and a task name holding markup show as text, and the DOM
  has no element made from them;
- a host of 256 CPUs, widened from the golden report: its page is under
  5 MB, the browser draws it, every CPU has its row, and no CPU is drawn
  in detail twice nor more than eight of them.

Usage: html_browser_test.py TICKPROBE GOLDEN_DIR
Exit status 77 (skipped) where the browser or a network namespace is missing.
"""
import copy
import hashlib
import html
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

tickprobe, golden_dir = sys.argv[1:3]
DOCS_IMAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "images")
BROWSER = shutil.which("chromium-headless-shell")
HOSTILE = "<script>alert(1)</script>"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def isolated():
    """The prefix that runs a command without any network, or None."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return None


class Dom(html.parser.HTMLParser):
    """The elements of a dumped DOM, with their attributes, and its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)


def browse(prefix, work, page, *mode):
    command = prefix + [BROWSER, "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-dev-shm-usage",
                        f"--user-data-dir={os.path.join(work, 'profile')}", *mode,
                        "file://" + page]
    try:
        done = subprocess.run(command, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        failures.append(f"{' '.join(mode)}: the page kept the browser waiting (a script's dialog?)")
        return ""
    if done.returncode != 0:
        failures.append(f"{' '.join(mode)}: exit {done.returncode}: {done.stderr[-2000:]!r}")
    return done.stdout.decode("utf-8", "replace")


def dom_of(prefix, work, page):
    dom = Dom()
    dom.feed(browse(prefix, work, page, "--dump-dom"))
    return dom


# Measures every box of the page it is added to, and writes those whose
# right edge is past the window's into the DOM, for --dump-dom.
MEASURE = """<script>
const limit = document.documentElement.clientWidth;
const wide = [];
for (const e of document.querySelectorAll('body *')) {
  const r = e.getBoundingClientRect();
  if (r.width > 0 && r.right > limit + 0.5)
    wide.push(e.tagName + (e.id ? '#' + e.id : '') + ' to ' + Math.round(r.right) + ' px');
}
// A word in a table cell split over two lines: a column squeezed below
// its words' width.
const broken = [];
for (const cell of document.querySelectorAll('td, th')) {
  const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    for (const m of n.data.matchAll(/[\p{L}\p{N}_]{2,24}/gu)) {
      const r = document.createRange();
      r.setStart(n, m.index);
      r.setEnd(n, m.index + m[0].length);
      if (new Set([...r.getClientRects()].map(x => Math.round(x.top))).size > 1)
        broken.push(m[0]);
    }
  }
}
const out = document.createElement('pre');
out.id = 'layout-check';
out.textContent = JSON.stringify({limit: limit, wide: wide.slice(0, 10),
                                  broken: broken.slice(0, 10)});
document.body.appendChild(out);
</script>"""


def layout_faults(prefix, work, page, width=1280):
    """The boxes of `page` that end past a window `width` px wide, and the
    words its table cells break over two lines."""
    measured = os.path.join(work, "measured.html")
    with open(page, encoding="utf-8") as f:
        text = f.read()
    with open(measured, "w", encoding="utf-8") as f:
        f.write(text.replace("</body>", MEASURE + "</body>"))
    dumped = browse(prefix, work, measured, f"--window-size={width},1000", "--dump-dom")
    start = dumped.find('<pre id="layout-check">')
    if start < 0:
        return ["the page could not be measured"], []
    end = dumped.find("</pre>", start)
    found = json.loads(html.unescape(dumped[start + len('<pre id="layout-check">'):end]))
    return found["wide"], found["broken"]


def png_rows_vary(path):
    """Whether a PNG's pixels are not all one colour: its raw rows hold more
    than a handful of byte values."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return False
    at, idat = 8, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    return len(set(zlib.decompress(idat))) > 16


def render(work, report, name):
    path = os.path.join(work, name)
    with open(path + ".json", "w", encoding="utf-8") as f:
        json.dump(report, f)
    done = subprocess.run([tickprobe, "render", path + ".json", "--html", path + ".html"],
                          capture_output=True, text=True)
    check(done.returncode == 0, f"render {name}: exit {done.returncode}: {done.stderr}")
    return path + ".html"


def main():
    if BROWSER is None:
        print("chromium-headless-shell is not installed")
        return 77
    prefix = isolated()
    if prefix is None:
        print("no network namespace can be made here")
        return 77
    with open(os.path.join(golden_dir, "report_cpus.json"), encoding="utf-8") as f:
        golden = json.load(f)
    with open(os.path.join(golden_dir, "report.html"), encoding="utf-8") as f:
        golden_page = f.read()
    with tempfile.TemporaryDirectory() as work:
        # A real run, and its saved JSON drawn again.
        run_page = os.path.join(work, "run.html")
        run_json = os.path.join(work, "run.json")
        done = subprocess.run([tickprobe, "--duration", "1", "--no-progress", "--html", run_page,
                               "--json", run_json], capture_output=True, text=True, timeout=120)
        check(done.returncode in (0, 1), f"the run: exit {done.returncode}: {done.stderr}")
        again = os.path.join(work, "again.html")
        done = subprocess.run([tickprobe, "render", run_json, "--html", again],
                              capture_output=True, text=True)
        check(done.returncode == 0, f"render of the run: {done.stderr}")
        if done.returncode == 0 and os.path.exists(run_page):
            with open(run_page, "rb") as a, open(again, "rb") as b:
                check(a.read() == b.read(),
                      "render of the saved report differs from the run's page")
        elif os.path.exists(run_json):
            shutil.copy(run_json, os.path.join(tempfile.gettempdir(), "tickprobe-unrendered.json"))
            print("the report render refused is kept in "
                  + os.path.join(tempfile.gettempdir(), "tickprobe-unrendered.json"))
        check(len(dom_of(prefix, work, run_page).elements) > 100, "the run's page has no DOM")
        wide, broken = layout_faults(prefix, work, run_page)
        check(not wide, f"the run's page is wider than 1280 px: {wide}")
        check(not broken, f"the run's page breaks words in its tables: {broken}")

        # The golden report, from its JSON.
        page = render(work, golden, "golden")
        with open(page, encoding="utf-8") as f:
            check(f.read() == golden_page, "render of report_cpus.json is not report.html")
        dom = dom_of(prefix, work, page)
        ids = {attrs.get("id") for _, attrs in dom.elements}
        for section in ("verdict", "cpus", "cpu-3", "cpu-11", "settings", "host", "clocks", "run"):
            check(section in ids, f"no section {section}")
        text = "".join(dom.text)
        for cpu in golden["cpus"]:
            for rule in cpu["verdict"]["rules"]:
                check(rule["id"] in text, f"rule {rule['id']} not shown")
            for gap in cpu["causes"]["largest_gaps"]:
                check(gap["cause"] in text, f"cause {gap['cause']} not shown")
        kept = sum(len(c["causes"]["largest_gaps"]) + len(c["causes"]["late_wakeups"]["latest"])
                   for c in golden["cpus"])
        timelines = [a for tag, a in dom.elements
                     if tag == "figure" and "timeline" in a.get("class", "")]
        check(len(timelines) == kept, f"{len(timelines)} timelines for {kept} kept windows")
        tags = {tag for tag, _ in dom.elements}
        for loader in ("script", "img", "iframe", "object", "embed", "link", "image"):
            check(loader not in tags, f"the page has a <{loader}>")
        for tag, attrs in dom.elements:
            for name in ("src", "href", "xlink:href"):
                value = attrs.get(name, "")
                check(not value or value.startswith("#"), f"<{tag} {name}={value!r}> loads")
        shot = os.path.join(work, "shot.png")
        browse(prefix, work, page, "--window-size=1200,3000", f"--screenshot={shot}")
        check(os.path.exists(shot) and png_rows_vary(shot), "the screenshot is blank or missing")
        if os.environ.get("KESTREL_UPDATE_GOLDENS") == "1":
            # The README's image of the page: its top, and the page it was made from.
            image = os.path.join(DOCS_IMAGES, "page.png")
            browse(prefix, work, page, "--window-size=1200,1500", f"--screenshot={image}")
            check(png_rows_vary(image), "the README's image of the page is blank")
            with open(image + ".source", "w", encoding="utf-8") as f:
                f.write(hashlib.sha256(golden_page.encode("utf-8")).hexdigest() + "\n")
        wide, broken = layout_faults(prefix, work, page)
        check(not wide, f"the golden page is wider than 1280 px: {wide}")
        check(not broken, f"the golden page breaks words in its tables: {broken}")
        # Narrower, a table of figures may scroll, but no word breaks.
        broken = layout_faults(prefix, work, page, 800)[1]
        check(not broken, f"at 800 px the golden page breaks words in its tables: {broken}")

        # A host of 256 CPUs, widened from the golden report: its page is
        # small, the browser draws it whole, and every CPU is a row.
        big = copy.deepcopy(golden)
        big.pop("runs", None)
        big["cpus"] = []
        for n in range(256):
            cpu = copy.deepcopy(golden["cpus"][n % len(golden["cpus"])])
            cpu["cpu"] = n
            big["cpus"].append(cpu)
        big["detail_cpu"] = 0
        big_page = render(work, big, "big")
        check(os.path.getsize(big_page) < 5_000_000,
              f"the page of 256 CPUs is {os.path.getsize(big_page)} bytes")
        dom = dom_of(prefix, work, big_page)
        rows = {attrs.get("href") for tag, attrs in dom.elements
                if tag == "a" and attrs.get("href", "").startswith("#cpu-")}
        check(rows == {f"#cpu-{n}" for n in range(256)}, f"{len(rows)} CPUs link to their rows")
        drawn = [a.get("id") for _, a in dom.elements if a.get("id", "").startswith("cpu-")]
        check(len(drawn) == len(set(drawn)) and len(drawn) <= 8,
              f"{len(drawn)} CPUs drawn in detail: {drawn[:10]}")
        big_shot = os.path.join(work, "big.png")
        browse(prefix, work, big_page, "--window-size=1200,3000", f"--screenshot={big_shot}")
        check(os.path.exists(big_shot) and png_rows_vary(big_shot),
              "the screenshot of 256 CPUs is blank or missing")

        # Markup in host texts.
        hostile = copy.deepcopy(golden)
        hostile["host"]["hostname"] = HOSTILE
        hostile["cpus"][0]["causes"]["largest_gaps"][1]["cause"] = HOSTILE
        hostile["cpus"][0]["causes"]["largest_gaps"][1]["timeline"]["spans"][4]["name"] = HOSTILE
        dom = dom_of(prefix, work, render(work, hostile, "hostile"))
        check("script" not in {tag for tag, _ in dom.elements}, "markup became an element")
        check(HOSTILE in "".join(dom.text), "the host name is not shown as text")
        check(any(HOSTILE in t for t in dom.text if t.startswith("tickprobe report: ")),
              "the heading does not show the host name")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
