#!/usr/bin/python3
"""The console in a real browser: headless Chromium loads the reference backend's page, sees the agent appear
with its telemetry, starts a job from the form, sees the run's output lines and final state, disables the
agent with its button, and saves a screenshot.

Usage: console_browser_test.py AGENT_BINARY BACKEND_BINARY SCREENSHOT_PATH
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TOKEN = "browser-secret"
SCRIPT = ("sh -c 'for i in 1 2 3; do echo line-$i; done; echo warn >&2; "
          "echo \"<testsuite tests=\\\"1\\\"/>\" > junit.xml'")


def start_backend(binary, folder):
    backend = subprocess.Popen([binary, "--port", "0", "--token", TOKEN, "--data", os.path.join(folder, "data")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = backend.stdout.readline()
    if "listening on" not in first:
        backend.kill()
        raise SystemExit("velto-backend did not start: " + backend.stderr.read())
    return backend, int(first.rsplit(":", 1)[1])


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    agent_binary, backend_binary, screenshot = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as folder:
        backend, port = start_backend(backend_binary, folder)
        os.mkdir(os.path.join(folder, "agent"))
        agent_path = os.path.join(folder, "agent", "velto-agent")
        os.symlink(agent_binary, agent_path)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy")}
        agent = subprocess.Popen([agent_path, "-backend-url", f"ws://127.0.0.1:{port}", "-api-token", TOKEN,
                                  "-client-type", "browser"], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(folder, "agent.log"), "w"), env=env)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                         "--no-proxy-server"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            # The page redraws the agents' table on every change, so an element found may be gone when read.
            wait = WebDriverWait(driver, 30, ignored_exceptions=[StaleElementReferenceException])

            def text(selector):
                return wait.until(lambda d: [d.find_element(By.CSS_SELECTOR, selector).text])[0]

            driver.get(f"http://127.0.0.1:{port}/")
            wait.until(lambda d: d.find_element(By.ID, "link-state").text == "live")
            row = "#agents tbody tr"
            wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, row)
                       and "%" in d.find_element(By.CSS_SELECTOR, row + " .cpu").text
                       and d.find_element(By.CSS_SELECTOR, row + " .connected").text == "yes")
            assert text(row + " .client-id") == "browser"
            assert "%" in text(row + " .memory")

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
            assert "exit code 0" in text(run + " .final")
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
