#!/usr/bin/python3
"""The console in a real browser: headless Chromium is refused the page without logging in, opens the login
address that the reference backend printed, sees the agent appear with its telemetry and its charts drawn,
starts a job from the form, sees the run's output lines, its timing and its outcome in words, disables the
agent with its button, and saves a screenshot.

Usage: console_browser_test.py BUILD_DIR SCREENSHOT_PATH  (BUILD_DIR holds velto-agent and velto-backend)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib"))
from velto_run import console_login, start_agent, start_backend, stop  # noqa: E402

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TOKEN = "browser-secret"
SCRIPT = ("sh -c 'for i in 1 2 3; do echo line-$i; done; echo warn >&2; "
          "echo \"<testsuite tests=\\\"1\\\"/>\" > junit.xml'")


def main():
    tree, screenshot = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as folder:
        backend, port = start_backend(tree, folder, TOKEN)
        agent = start_agent(tree, os.path.join(folder, "agent"), port, TOKEN, client="browser")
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
            assert text(run + " .final") == "Succeeded (exit code 0)", text(run + " .final")
            assert text(run + " .timing").startswith("started "), text(run + " .timing")
            # The screenshot shows charts of some length.
            WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: int(d.find_element(By.CSS_SELECTOR, f"{row} .cpu svg.chart").get_attribute("data-points")) >= 8)
            driver.save_screenshot(screenshot)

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
