#!/usr/bin/python3
"""The console in a real browser: headless Chromium is refused the page without logging in, opens the login
address that the reference backend printed, sees the agent appear with its telemetry and its charts drawn,
and its row and commands kept in place while the telemetry changes, starts a job from the form, sees the
run's output lines, its timing and its outcome written one way, kills a running job with the button that
names it, finds every time written in the browser's zone, reaches the commands at a laptop's 900 px and on a
phone's width, disables the agent with its button, and saves a screenshot.

Usage: console_browser_test.py BUILD_DIR SCREENSHOT_PATH  (BUILD_DIR holds velto-agent and velto-backend)
"""
import datetime
import os
import re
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


def check_commands_reachable(driver, width, mobile):
    """At width CSS pixels, every command is on the page, whole, and the page needs no sideways scrolling."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": mobile})
    seen = driver.execute_script(COMMAND_PLACES)
    assert not seen["scrolls"], f"the page scrolls sideways at {width} px: {seen}"
    for name, left, right, size in seen["places"]:
        assert size > 0 and left >= 0 and right <= seen["width"], f"{name} is off the page at {width} px: {seen}"
SCRIPT = ("sh -c 'for i in 1 2 3; do echo line-$i; done; echo warn >&2; "
          "echo \"<testsuite tests=\\\"1\\\"/>\" > junit.xml'")


def main():
    tree, screenshot = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as folder:
        backend, port = start_backend(tree, folder, TOKEN)
        agent = start_agent(tree, os.path.join(folder, "agent"), port, TOKEN, client="browser")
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
            row = "#agents tbody tr"
            wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, row)
                       and "%" in d.find_element(By.CSS_SELECTOR, row + " .cpu").text
                       and d.find_element(By.CSS_SELECTOR, row + " .connected").text == "yes")
            assert text(row + " .client-id") == "browser"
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
            # The screenshot shows charts of some length.
            WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: int(d.find_element(By.CSS_SELECTOR, f"{row} .cpu svg.chart").get_attribute("data-points")) >= 8)
            driver.save_screenshot(screenshot)

            # A job that runs on: the kill button names it, ends it, and the outcome says so in one form.
            driver.find_element(By.ID, "job-script").clear()
            driver.find_element(By.ID, "job-script").send_keys("sleep 60")
            driver.find_element(By.ID, "job-run").clear()
            driver.find_element(By.ID, "job-run").send_keys("sleeper")
            driver.find_element(By.ID, "job-start").click()
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row + " .kill").text == "Kill run sleeper")
            kept[".kill"].click()
            killed = ".run[data-serial='2'] .final"
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, killed).text == "Killed")
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row + " .kill").text == "Kill the latest run")
            body = driver.find_element(By.TAG_NAME, "body").text
            assert "exit code" not in body and "Z " not in body, body

            # The commands at a laptop's width and a phone's, and at the test's own.
            check_commands_reachable(driver, 900, False)
            check_commands_reachable(driver, 390, True)
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            check_commands_reachable(driver, 1400, False)
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

            # The agent reconnects disabled; the page follows.
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row + " .toggle").click() or True)
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row + " .enabled").text == "no"
                       and d.find_element(By.CSS_SELECTOR, row + " .connected").text == "yes")
            print("console test passed; screenshot in", screenshot)
        finally:
            driver.quit()
            stop(agent)
            stop(backend)


if __name__ == "__main__":
    main()
