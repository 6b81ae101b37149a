#!/usr/bin/python3
"""The console in a real browser: headless Chromium is refused the page without logging in, opens the login
address that the reference backend printed, sees the agent appear by its host name with its version, its
telemetry and its charts drawn, and its row and commands kept in place while the telemetry changes, starts a
job from the form, sees the run's output lines, its timing and its outcome written one way, opens each run's
own page (every line with its time, the outcome, the uploaded files, the output to download), kills the
agent's latest run from its page while an older run's page says why its kill is off, sees the killed run
grey as "killed" and a timed-out run as "timed out", finds every time written in the browser's zone,
reaches the commands and the run's page at 1280x800, a laptop's 900 px and a phone's 412x900, disables the
agent with its button, and saves screenshots: SCREENSHOT_PATH (the overview at 1280x800) and beside it
NAME-run.png (a run's page at 1280x800) and NAME-phone.png, NAME-run-phone.png (at 412x900).

Usage: console_browser_test.py BUILD_DIR SCREENSHOT_PATH  (BUILD_DIR holds velto-agent and velto-backend)
"""
import datetime
import json
import os
import re
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib"))
from velto_run import api, console_login, start_agent, start_backend, stop  # noqa: E402

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TOKEN = "browser-secret"
# The browser's zone, which every time on the page is written in: one without summer time, half an hour off
# the hour, so that a time left in UTC or written in another zone shows.
ZONE, ZONE_OFFSET = "Asia/Kolkata", datetime.timedelta(hours=5, minutes=30)
CLOCK = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+)")
# Every element of the agents' table that the page took out: none may go while its values stay as they were
# (the charts are drawn afresh when their points change).
WATCH_REPLACED = """
window.replaced = [];
new MutationObserver((changes) => changes.forEach((change) => change.removedNodes.forEach((node) => {
  if (node.nodeType === Node.ELEMENT_NODE && !(node instanceof SVGElement)) {
    window.replaced.push(`${node.nodeName}.${node.className}`);
  }
}))).observe(document.querySelector('#agents tbody'), {childList: true, subtree: true});
"""
# Where each command is, and how wide the page is (without a scroll bar), at the browser's present width.
COMMAND_PLACES = """
const width = document.documentElement.clientWidth;
return {width, scrolls: document.documentElement.scrollWidth > width,
        places: [...document.querySelectorAll('#agents .commands > *, #job-start')].map((node) => {
          const box = node.getBoundingClientRect();
          return [node.className || node.id, box.left, box.right, box.width];
        })};
"""


# The run page's controls and lines, as COMMAND_PLACES finds the overview's.
RUN_PAGE_PLACES = """
const width = document.documentElement.clientWidth;
return {width, scrolls: document.documentElement.scrollWidth > width,
        places: [...document.querySelectorAll('.run-actions > *:not([hidden]), .output td, .files a')]
                .filter((node) => node.textContent !== '').map((node) => {
          const box = node.getBoundingClientRect();
          return [node.className || node.nodeName, box.left, box.right, box.width];
        })};
"""
# The answer to a fetch of the page's own, with the session's cookie: its status, a header and its text.
FETCH = """
const [url, header, done] = arguments;
fetch(url).then(async (r) => done([r.status, r.headers.get(header), await r.text()]));
"""
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
    VERSION = re.search(r"project\(velto_agent VERSION ([0-9.]+)", cmake.read()).group(1)


def size(driver, width, height, mobile):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def check_reachable(driver, width, mobile, places=COMMAND_PLACES, height=900):
    """At width CSS pixels, every command is on the page, whole, and the page needs no sideways scrolling."""
    size(driver, width, height, mobile)
    seen = driver.execute_script(places)
    assert not seen["scrolls"], f"the page scrolls sideways at {width} px: {seen}"
    for name, left, right, extent in seen["places"]:
        assert extent > 0 and left >= 0 and right <= seen["width"] + 0.5, \
            f"{name} is off the page at {width} px: {seen}"
SCRIPT = ("sh -c 'for i in 1 2 3; do echo line-$i; done; echo warn >&2; "
          "echo \"<testsuite tests=\\\"1\\\"/>\" > junit.xml'")


def main():
    tree, screenshot = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as folder:
        backend, port = start_backend(tree, folder, TOKEN)
        agent = start_agent(tree, os.path.join(folder, "agent"), port, TOKEN, client="browser")
        timing_out = None
        os.environ["TZ"] = ZONE  # the browser's zone, which chromedriver hands on
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900",
                         "--no-proxy-server"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            # The page redraws the agents' table on every change, so an element found may be gone when read.
            wait = WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException])

            def text(selector):
                return wait.until(lambda d: [d.find_element(By.CSS_SELECTOR, selector).text])[0]

            driver.get(f"http://127.0.0.1:{port}/")
            assert "open the login address printed by velto-backend" in driver.page_source, driver.page_source
            driver.get(console_login(port))
            wait.until(lambda d: d.current_url == f"http://127.0.0.1:{port}/")
            wait.until(lambda d: d.find_element(By.ID, "link-state").text == "live")
            agent_id = wait.until(lambda d: next((a["agent-id"] for a in api(port, "/api/agents")["agents"]), None))
            row = f"#agents tbody tr[data-agent-id='{agent_id}']"
            wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, row)
                       and "%" in d.find_element(By.CSS_SELECTOR, row + " .cpu").text
                       and d.find_element(By.CSS_SELECTOR, row + " .connected").text == "yes")
            assert text(row + " .client-id") == "browser"
            # The agent by its host, as its telemetry names it, with its id and its version.
            assert text(row + " .host") == socket.gethostname(), text(row + " .host")
            assert text(row + " .agent-id") == agent_id, text(row + " .agent-id")
            assert text(row + " .version") == VERSION, text(row + " .version")
            assert "%" in text(row + " .memory")
            # Telemetry every two seconds: a few points on each chart.
            WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: all(int(d.find_element(By.CSS_SELECTOR, f"{row} .{cell} svg.chart").get_attribute(
                    "data-points")) >= 3 for cell in ("cpu", "memory")))

            # Two more ticks change the figures and charts; the row, its cells and its commands stay, and what
            # was typed into the row is still there.
            kept = {name: driver.find_element(By.CSS_SELECTOR, f"{row} {name}")
                    for name in (".agent-id", ".kill", ".toggle", ".client-input", ".set-client")}
            kept["row"] = driver.find_element(By.CSS_SELECTOR, row)
            kept[".client-input"].send_keys("typed")
            driver.execute_script(WATCH_REPLACED)
            points = int(driver.find_element(By.CSS_SELECTOR, f"{row} .cpu svg.chart").get_attribute("data-points"))
            WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: int(d.find_element(By.CSS_SELECTOR, f"{row} .cpu svg.chart").get_attribute(
                    "data-points")) >= points + 2)
            for name, handle in kept.items():
                selector = row if name == "row" else f"{row} {name}"
                assert driver.execute_script("return arguments[0] === document.querySelector(arguments[1])",
                                             handle, selector), f"{name} was replaced"
            assert kept[".client-input"].get_attribute("value") == "typed"
            assert kept[".kill"].text == "Kill the latest run", kept[".kill"].text
            assert driver.execute_script("return window.replaced") == [], driver.execute_script("return window.replaced")
            kept[".client-input"].clear()

            # Times are written one way: the browser's local time, its zone named.
            last_seen = CLOCK.fullmatch(text(row + " .last-seen"))
            assert last_seen, text(row + " .last-seen")
            reported = next(a["last-seen"] for a in api(port, "/api/agents")["agents"])
            shown = datetime.datetime.strptime(last_seen.group(1), "%Y-%m-%d %H:%M:%S") - ZONE_OFFSET
            utc = datetime.datetime.strptime(reported, "%Y-%m-%dT%H:%M:%SZ")
            assert abs((utc - shown).total_seconds()) <= 10, (last_seen.group(0), reported)

            driver.find_element(By.ID, "job-script").send_keys(SCRIPT)
            driver.find_element(By.ID, "job-results").send_keys("junit.xml")
            driver.find_element(By.ID, "job-run").send_keys("browser-run")
            driver.find_element(By.ID, "job-start").click()
            run = ".run"
            wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, run + " .state.success")
                       and d.find_elements(By.CSS_SELECTOR, run + " .files a"))
            assert text(run + " .run-id") == "browser-run"
            lines = driver.find_elements(By.CSS_SELECTOR, run + " .lines div")
            stdout = [line.text for line in lines if line.get_attribute("class") == "stdout"]
            stderr = [line.text for line in lines if line.get_attribute("class") == "stderr"]
            assert stdout == ["line-1", "line-2", "line-3"], stdout
            assert stderr == ["warn"], stderr
            link = wait.until(lambda d: [(a.text, a.get_attribute("href"))
                                         for a in d.find_elements(By.CSS_SELECTOR, run + " .files a")])
            assert link[0][0] == "junit.xml" and link[0][1].endswith("/files/1/junit.xml"), link
            assert text(run + " .final") == "Succeeded (exit status 0)", text(run + " .final")
            started = CLOCK.search(text(run + " .timing"))
            assert text(run + " .timing").startswith("started ") and started, text(run + " .timing")
            assert started.group(2) == last_seen.group(2), (started.group(0), last_seen.group(0))
            # The run's own page: every line with its time in the browser's zone, the outcome, the uploaded
            # file, and the output to download as it came.
            assert driver.find_element(By.CSS_SELECTOR, run + " a.run-id").get_attribute("href").endswith("/runs/1")
            driver.get(f"http://127.0.0.1:{port}/runs/1")
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".output tbody tr")) == 4)
            assert text(".run-page .run-id") == "Run browser-run", text(".run-page .run-id")
            assert text(".run-page .state") == "success"
            assert text(".run-page .final") == "Succeeded (exit status 0)", text(".run-page .final")
            rows = [(r.find_element(By.CSS_SELECTOR, ".time").text, r.find_element(By.CSS_SELECTOR, ".text").text,
                     r.get_attribute("class")) for r in driver.find_elements(By.CSS_SELECTOR, ".output tbody tr")]
            assert sorted(t for _, t, kind in rows if kind == "stdout") == ["line-1", "line-2", "line-3"], rows
            assert [t for _, t, kind in rows if kind == "stderr"] == ["warn"], rows
            for at, _, _ in rows:
                match = CLOCK.fullmatch(at)
                assert match and match.group(2) == last_seen.group(2), (at, last_seen.group(0))
            link = [(a.text, a.get_attribute("href"))
                    for a in driver.find_elements(By.CSS_SELECTOR, ".run-page .files a")]
            assert link[0][0] == "junit.xml" and link[0][1].endswith("/files/1/junit.xml"), link
            assert not driver.find_element(By.CSS_SELECTOR, ".kill-run").is_displayed(), "an ended run has no kill"
            download = driver.find_element(By.CSS_SELECTOR, ".download").get_attribute("href")
            status, disposition, output = driver.execute_async_script(FETCH, download, "Content-Disposition")
            assert status == 200 and disposition == 'attachment; filename="browser-run.txt"', (status, disposition)
            assert sorted(output.splitlines()) == ["line-1", "line-2", "line-3", "warn"], output
            check_reachable(driver, 1280, False, RUN_PAGE_PLACES, 800)
            driver.save_screenshot(screenshot.replace(".png", "-run.png"))
            check_reachable(driver, 412, True, RUN_PAGE_PLACES)
            driver.save_screenshot(screenshot.replace(".png", "-run-phone.png"))
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

            # Two runs that go on: the older one's page says that its kill is off, since the agent kills only
            # the run it started last; the latest one's page kills it, and it shows grey as "killed".
            for run_id, script in (("older", "sleep 8"), ("sleeper", "sleep 60")):
                api(port, "/api/jobs", {"agent-id": agent_id, "script_path": script, "run_id": run_id})
                wait.until(lambda d: api(port, f"/api/run?agent-id={agent_id}&run-id={run_id}")["state"] == "running")
            driver.get(f"http://127.0.0.1:{port}/runs/2")
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".run-page .state").text == "running"
                       and "sleeper" in d.find_element(By.CSS_SELECTOR, ".kill-note").text)
            assert not driver.find_element(By.CSS_SELECTOR, ".kill-run").is_enabled()
            assert "kills only the run it started last" in text(".kill-note"), text(".kill-note")
            driver.get(f"http://127.0.0.1:{port}/runs/3")
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".kill-run").is_enabled())
            assert text(".kill-note") == ""
            driver.find_element(By.CSS_SELECTOR, ".kill-run").click()
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".run-page .state").text == "killed")
            assert text(".run-page .final") == "Killed", text(".run-page .final")
            grey = driver.execute_script("return getComputedStyle(document.querySelector('.run-page .state')).color")
            assert grey == "rgb(75, 85, 99)", grey

            # A run that its agent timed out: an agent whose time-out is a minute, a minute being 2 s here.
            timing_dir = os.path.join(folder, "timing-out")
            os.makedirs(timing_dir)
            with open(os.path.join(timing_dir, ".config"), "w") as config:
                json.dump({"agent-id": "timing-out", "backend-url": f"ws://127.0.0.1:{port}", "api-token": TOKEN,
                           "client-id": "timeouts", "default-timeout": 1, "enabled": True}, config)
            os.environ["VELTO_TEST_TIMEOUT_MINUTE_S"] = "2"
            timing_out = start_agent(tree, timing_dir, port, TOKEN, client="timeouts")
            del os.environ["VELTO_TEST_TIMEOUT_MINUTE_S"]
            wait.until(lambda d: any(a["agent-id"] == "timing-out" and a["connected"]
                                     for a in api(port, "/api/agents")["agents"]))
            api(port, "/api/jobs", {"agent-id": "timing-out", "script_path": "sleep 30", "run_id": "slow"})
            driver.get(f"http://127.0.0.1:{port}/")
            wait.until(lambda d: d.find_element(By.ID, "link-state").text == "live")
            timed_out = ".run[data-serial='4'] .state"
            WebDriverWait(driver, 60, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: d.find_element(By.CSS_SELECTOR, timed_out).text == "timed out")
            assert text(".run[data-serial='3'] .state") == "killed"
            killed_state = driver.find_element(By.CSS_SELECTOR, ".run[data-serial='3'] .state")
            assert "killed" in killed_state.get_attribute("class"), killed_state.get_attribute("class")
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".run[data-serial='2'] .state").text == "success")
            body = driver.find_element(By.TAG_NAME, "body").text
            assert "exit code" not in body and "Z " not in body, body

            # The commands at 1280x800, a laptop's 900 px and a phone's 412x900; the screenshots show charts of
            # some length.
            WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: int(d.find_element(By.CSS_SELECTOR, f"{row} .cpu svg.chart").get_attribute("data-points")) >= 8)
            check_reachable(driver, 1280, False, height=800)
            driver.save_screenshot(screenshot)
            check_reachable(driver, 900, False)
            check_reachable(driver, 412, True)
            driver.save_screenshot(screenshot.replace(".png", "-phone.png"))
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

            # The agent reconnects disabled; the page follows.
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row + " .toggle").click() or True)
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row + " .enabled").text == "no"
                       and d.find_element(By.CSS_SELECTOR, row + " .connected").text == "yes")
            print("console test passed; screenshot in", screenshot)
        finally:
            driver.quit()
            stop(timing_out)
            stop(agent)
            stop(backend)


if __name__ == "__main__":
    main()
