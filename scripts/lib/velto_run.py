"""What scripts/demo and scripts/soak share: building the two programs, starting the reference backend and
an agent on loopback, the backend's JSON API, bounded waits, and stopping processes."""
import http.cookiejar
import json
import os
import secrets
import signal
import subprocess
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The console's session cookie, which the login sets, goes with every API call.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                      urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
_LOGIN = {}  # port -> the console's login address


def say(text):
    print(text, flush=True)


def build():
    """The build tree holding velto-agent and velto-backend: VELTO_BUILD_DIR when set, else build/, built now."""
    tree = os.environ.get("VELTO_BUILD_DIR")
    if tree:
        # Absolute, since the agent is started through a link in a folder of its own.
        return os.path.abspath(tree)
    subprocess.run([os.path.join(ROOT, "scripts", "setup")], check=True)
    tree = os.path.join(ROOT, "build")
    subprocess.run([os.path.join(ROOT, "scripts", "lib", "configure"), tree, "-DVELTO_TESTS=OFF",
                    "-DVELTO_BENCHMARKS=OFF"], check=True)
    # The cores that the scheduler lets this process run on (taskset, a container's cpuset), not the
    # machine's count: more jobs than those only wait for each other and for memory.
    cores = len(os.sched_getaffinity(0))
    usable = f"{cores} job(s), on the {cores} core(s) this process may use of the machine's {os.cpu_count()}"
    if all(os.path.exists(os.path.join(tree, name)) for name in ("velto-agent", "velto-backend")):
        say(f"building velto-agent and velto-backend where anything changed: {usable}")
    else:
        # About five and a half minutes of compiling in all (2 cores: 177 s from a fresh clone), which Ninja
        # spreads over the cores.
        say(f"building velto-agent and velto-backend for the first time: about {max(1, round(5.5 / cores))} "
            f"minute(s) with {usable}")
    # The backend first: its units are the longest, and Ninja starts them in the order given.
    subprocess.run(["cmake", "--build", tree, "-j", str(cores), "--target", "velto-backend",
                    "velto-agent"], check=True)
    return tree


def start_backend(tree, workdir, token, port=0):
    """velto-backend on loopback with its data and log in workdir, logged in to as the console; returns the
    process and its port."""
    backend = subprocess.Popen(
        [os.path.join(tree, "velto-backend"), "--port", str(port), "--data", os.path.join(workdir, "data")],
        env=dict(os.environ, VELTO_BACKEND_TOKEN=token, VELTO_CONSOLE_TOKEN=secrets.token_hex(16)),
        stdout=subprocess.PIPE, stderr=open(os.path.join(workdir, "backend.log"), "a"), text=True,
        start_new_session=True)
    lines = [backend.stdout.readline() for _ in range(3)]
    if "listening on" not in lines[0] or not lines[2].startswith("console login: "):
        stop(backend)
        raise RuntimeError("velto-backend did not start; see " + os.path.join(workdir, "backend.log"))
    port = int(lines[0].rsplit(":", 1)[1])
    _LOGIN[port] = lines[2].split(": ", 1)[1].strip()
    with _OPENER.open(_LOGIN[port], timeout=10):
        pass
    return backend, port


def console_login(port):
    """The console's login address, as the backend printed it."""
    return _LOGIN[port]


def start_agent(tree, agent_dir, port, token, client="demo"):
    """velto-agent from agent_dir (made here) against the backend on port; its log in agent_dir/../agent.log."""
    os.makedirs(agent_dir, exist_ok=True)
    link = os.path.join(agent_dir, "velto-agent")
    if not os.path.exists(link):
        os.symlink(os.path.join(tree, "velto-agent"), link)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    return subprocess.Popen(
        [link, "-backend-url", f"ws://127.0.0.1:{port}", "-api-token", token, "-client-type", client],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(os.path.dirname(agent_dir), "agent.log"), "a"), env=env, start_new_session=True)


def api(port, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if body is not None:
        request.data = json.dumps(body).encode()
        request.add_header("Content-Type", "application/json")
    with _OPENER.open(request, timeout=10) as response:
        return json.load(response)


def run_path(agent_id, run_id, start=0):
    query = urllib.parse.urlencode({"agent-id": agent_id, "run-id": run_id, "from": start})
    return f"/api/run?{query}"


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            result = check()
        except OSError:
            result = None
        if result:
            return result
        time.sleep(0.05)
    raise RuntimeError(f"gave up waiting for {what} after {timeout} s")


def connected_agent(port):
    return next((a["agent-id"] for a in api(port, "/api/agents")["agents"] if a["connected"]), None)


def stop(process):
    """SIGINT, then SIGKILL after ten seconds; reaps the process."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGINT)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
