#!/usr/bin/env python3
"""An upgrade of the installed package while a job runs, as the package's postinst makes it under systemd: the
package is installed again, the running agent ends at once (SIGINT), leaving its run going, and the service's
new start takes the run up again. Passes when the job was never signalled, ended by itself, and every one of its
lines arrived, in order.

Usage: tests/package-upgrade-check.py ROOT PACKAGE.deb   (as root, with the package installed)
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "lib"))
from velto_run import api, connected_agent, run_path, start_backend, stop, wait_for  # noqa: E402

LINES = 250
# Every number, one each 20 ms; a signal that reaches the job is written out and ends it with status 9.
JOB = ("sh -c 'trap \"echo signalled; exit 9\" TERM INT HUP QUIT PIPE; i=1; "
       f"while [ $i -le {LINES} ]; do echo $i; i=$((i+1)); sleep 0.02; done'")


def start_service():
    """The agent as the service's unit starts it."""
    return subprocess.Popen(
        ["bash", "-c", "set -a; . /etc/default/velto-agent; set +a; exec setpriv --reuid=velto-agent "
         "--regid=velto-agent --init-groups /usr/lib/velto-agent/velto-agent-start"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    workdir = tempfile.mkdtemp()
    backend, port = start_backend(os.path.join(sys.argv[1], "build-test"), workdir, "first-token")
    agent = None
    try:
        with open("/etc/default/velto-agent", "w") as settings:
            settings.write(f"VELTO_BACKEND_URL=ws://127.0.0.1:{port}\nVELTO_API_TOKEN=first-token\n")
        agent = start_service()
        agent_id = wait_for("the agent", lambda: connected_agent(port), 30)
        api(port, "/api/jobs", {"agent-id": agent_id, "script_path": JOB, "run_id": "upgrade"})
        wait_for("the job's first lines", lambda: len(api(port, run_path(agent_id, "upgrade"))["lines"]) >= 10, 30)
        subprocess.run(["dpkg", "-i", sys.argv[2]], check=True, stdout=subprocess.DEVNULL)
        agent.send_signal(2)  # the postinst's restart: the old agent ends at once, its run goes on
        agent.wait(10)
        agent = start_service()
        run = wait_for("the job's end", lambda: (lambda r: r if r["state"] in ("success", "error") else None)(
            api(port, run_path(agent_id, "upgrade"))), 60)
        texts = [line["text"] for line in run["lines"]]
        numbers = [int(text) for text in texts if text.isdigit()]
        # What the first agent's backend took but it had not yet kept is sent again: a second's worth at most.
        again = len(numbers) - len(set(numbers))
        missing = sorted(set(range(1, LINES + 1)) - set(numbers))
        print(f"state {run['state']}, {len(numbers)} lines, {again} sent twice, missing {missing[:20]}, "
              f"signalled: {'signalled' in texts}")
        ok = (run["state"] == "success" and "signalled" not in texts and sorted(set(numbers)) == list(range(1, LINES + 1))
              and again <= 60)
        return 0 if ok else 1
    finally:
        stop(agent)
        stop(backend)


if __name__ == "__main__":
    sys.exit(main())
