"""Ray on this machine, for the tests and the benchmark of render_dataset_ray.py:
every address in 127.0.0.0/8, token authentication on, and every process
started ended afterwards.

- `ray_env(temp_root, token, python_path)`: the environment of a Ray command:
  the token (in the environment, so nothing is written under ~/.ray), usage
  stats off, Ray's temporary files under `temp_root`, and PYTHONPATH (Ray's
  workers take the environment of the node that starts them).
- `run_in_session(argv, env)`: runs a command in a session of its own, so that
  whatever it leaves behind can be found by session id afterwards.
- `end_processes(session_ids, temp_dirs)`: ends every process of those
  sessions and every process whose command line names one of those folders
  (some of Ray's agents outlive their node), SIGTERM first, then SIGKILL.
- `TwoNodes`: a head at 127.0.0.2 and a second node at 127.0.0.3, each with its
  own CPU count, a small object store and a temporary folder of its own, as
  `ray start` makes them; `address` is what RAY_ADDRESS names.
"""

import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RAY_CLI = [sys.executable, "-c", "import sys; from ray.scripts.scripts import main; sys.exit(main())"]
OBJECT_STORE_BYTES = 100 * 1024 * 1024


def ray_env(temp_root, token, python_path):
    env = {key: value for key, value in os.environ.items() if not key.startswith("RAY_")}
    env.update(RAY_AUTH_MODE="token", RAY_AUTH_TOKEN=token, RAY_USAGE_STATS_ENABLED="0",
               RAY_TMPDIR=str(temp_root), PYTHONPATH=str(python_path))
    return env


def new_token():
    return secrets.token_hex(32)


def short_temp_dir(prefix):
    """A folder with a short path: Ray's socket paths must stay under 108 bytes."""
    return pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))


def run_in_session(argv, env, timeout, cwd=None):
    """(process, stdout, stderr) of `argv` run to its end in a session of its own."""
    process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise AssertionError(f"{argv[1:]} still running after {timeout} s:\n{err[-3000:]}")
    return process, out, err


def _processes():
    """(pid, session id, command line) of every process of this machine."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        yield int(entry.name), int(fields[3]), command


def _ours(session_ids, temp_dirs):
    me = os.getpid()
    return [pid for pid, session, command in _processes()
            if pid != me and (session in session_ids or any(str(d) in command for d in temp_dirs))]


def end_processes(session_ids, temp_dirs, grace=3.0):
    """Ends every process of `session_ids` or naming one of `temp_dirs`; returns how many it found."""
    found = _ours(session_ids, temp_dirs)
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        for pid in _ours(session_ids, temp_dirs):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while _ours(session_ids, temp_dirs) and time.monotonic() < deadline:
            time.sleep(0.1)
    left = _ours(session_ids, temp_dirs)
    assert not left, f"processes that would not end: {left}"
    return len(found)


def free_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class TwoNodes:
    """`with TwoNodes(head_cpus, second_cpus, token, python_path) as nodes:` a head at 127.0.0.2 and a node at
    127.0.0.3 joined to it; both ended, with every process they started, on leaving."""

    def __init__(self, head_cpus, second_cpus, token, python_path):
        self.cpus = (head_cpus, second_cpus)
        self.token, self.python_path = token, python_path
        self.sessions, self.temp_dirs = set(), []

    def start(self, ip, cpus, *extra):
        temp_dir = short_temp_dir(f"ray{ip.rsplit('.', 1)[1]}-")
        self.temp_dirs.append(temp_dir)
        argv = [*RAY_CLI, "start", f"--node-ip-address={ip}", f"--num-cpus={cpus}",
                f"--object-store-memory={OBJECT_STORE_BYTES}", f"--temp-dir={temp_dir}",
                f"--dashboard-agent-listen-port={free_port(ip)}", f"--metrics-export-port={free_port(ip)}",
                "--disable-usage-stats", *extra]
        process, out, err = run_in_session(argv, ray_env(temp_dir, self.token, self.python_path), timeout=180)
        self.sessions.add(process.pid)
        assert process.returncode == 0, f"ray start at {ip} failed:\n{out[-3000:]}\n{err[-3000:]}"

    def __enter__(self):
        try:
            port = free_port("127.0.0.2")
            self.address = f"127.0.0.2:{port}"
            self.start("127.0.0.2", self.cpus[0], "--head", f"--port={port}", "--include-dashboard=false")
            self.start("127.0.0.3", self.cpus[1], f"--address={self.address}")
        except BaseException:
            self.stop()
            raise
        return self

    def driver_env(self):
        """The environment of a program that joins the cluster through RAY_ADDRESS."""
        return {**ray_env(self.temp_dirs[0], self.token, self.python_path), "RAY_ADDRESS": self.address}

    def stop(self):
        end_processes(self.sessions, self.temp_dirs)
        for temp_dir in self.temp_dirs:
            shutil.rmtree(temp_dir, ignore_errors=True)

    def __exit__(self, *exc):
        self.stop()
