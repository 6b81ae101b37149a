#!/usr/bin/python3
"""The service's launcher as the build configured it, run from a folder of the test's own in place of
/var/lib/velto-agent, against the reference backend on loopback: a first start with a mistyped token is
refused; the corrected token in the settings and a restart connect, with the agent's id kept; the token never
stands among the agent's arguments; and a token file, read on every start, wins the same way.
Usage: launcher_test.py BUILD_TREE"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib"))
from velto_run import connected_agent, start_backend, stop, wait_for  # noqa: E402

TOKEN = "launcher-token"
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok: " if ok else "FAILED: ") + what + ("" if ok or not detail else f" ({detail})"), flush=True)
    failures += 0 if ok else 1


def launcher_in(tree, agent_dir):
    """The configured launcher, its agent directory and program those of this test."""
    with open(os.path.join(tree, "velto-agent-start")) as source:
        text = source.read()
    program = next(line.split()[2] for line in text.splitlines() if line.startswith("ln -sfn "))
    text = text.replace("cd /var/lib/velto-agent", f"cd '{agent_dir}'")
    text = text.replace(f"ln -sfn {program} ", f"ln -sfn '{os.path.join(tree, 'velto-agent')}' ")
    path = os.path.join(os.path.dirname(agent_dir), "velto-agent-start")
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)
    return path


def start(launcher, settings, log):
    """The launcher with settings as its environment (as the unit's EnvironmentFile gives them)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELTO_") and "proxy" not in k.lower()}
    return subprocess.Popen([launcher], env=dict(env, **settings), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(log, "a"), start_new_session=True)


def agent_id(agent_dir):
    with open(os.path.join(agent_dir, ".config")) as config:
        return json.load(config)["agent-id"]


def arguments(process):
    """The agent's arguments as any user of the host sees them, once it has read its settings."""
    with open(f"/proc/{process.pid}/cmdline", "rb") as cmdline:
        return cmdline.read().decode(errors="replace")


def main(tree):
    work = tempfile.mkdtemp(prefix="launcher test ")
    agent_dir = os.path.join(work, "agent")
    os.mkdir(agent_dir)
    launcher = launcher_in(tree, agent_dir)
    log = os.path.join(work, "agent.log")
    backend, port = start_backend(tree, work, TOKEN)
    url = f"ws://127.0.0.1:{port}"
    agent = None
    try:
        # A mistyped token: the backend refuses it and the agent ends.
        agent = start(launcher, {"VELTO_BACKEND_URL": url, "VELTO_API_TOKEN": "mistyped"}, log)
        refused = agent.wait(60)
        check("a first start with a mistyped token is refused", refused != 0 and connected_agent(port) is None)
        first_id = agent_id(agent_dir)

        # The token corrected in the settings: a restart connects, as the same agent.
        agent = start(launcher, {"VELTO_BACKEND_URL": url, "VELTO_API_TOKEN": TOKEN}, log)
        connected = wait_for("the agent with the corrected token", lambda: connected_agent(port), 60)
        check("the corrected token takes effect at the next start", connected == first_id, connected)
        check("the agent keeps its id", agent_id(agent_dir) == first_id)
        shown = arguments(agent)
        check("the token is not among the agent's arguments", TOKEN not in shown, shown)
        stop(agent)

        # A token file, read on every start, wins over the stored token the same way.
        token_file = os.path.join(work, "api-token")
        with open(token_file, "w") as out:
            out.write("mistyped\n")
        agent = start(launcher, {"VELTO_BACKEND_URL": url, "VELTO_API_TOKEN_FILE": token_file}, log)
        check("a token file's mistyped token is refused", agent.wait(60) != 0)
        with open(token_file, "w") as out:
            out.write(TOKEN + "\n")
        agent = start(launcher, {"VELTO_BACKEND_URL": url, "VELTO_API_TOKEN_FILE": token_file}, log)
        connected = wait_for("the agent with the corrected token file", lambda: connected_agent(port), 60)
        check("the corrected token file takes effect at the next start", connected == first_id, connected)
    finally:
        stop(agent)
        stop(backend)
    if failures:
        with open(log) as text:
            print(text.read())
    print(f"launcher: {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
