"""The real lexgraph binary for the Python tests: started with the settings given, on a free
port, in a working folder of its own (it reads a .env from its working folder: this one has
none), ready once GET /healthz answers 200; its stdout and stderr kept in files there; stopped
with SIGTERM, then SIGKILL past a time limit. Standard library only.

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))  # from tests/<suite>/
    from service import Service

    svc = Service(binary, {"DATABASE_URL": url}).start()
    try:
        request(svc.port, "GET", "/healthz")
    finally:
        svc.close()
"""
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.05):
    """True as soon as predicate() holds, False when the time is up."""
    end = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


def terminate(proc, timeout=20):
    """Stops a process that may still run as the service is stopped: SIGTERM, then SIGKILL
    past the timeout."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Reply:
    """An HTTP answer, or what happened instead: status 0 with error 'closed' or 'timeout'."""

    def __init__(self, status=0, body=b"", error="", started=0.0, ended=0.0):
        self.status, self.body, self.error, self.started, self.ended = status, body, error, started, ended

    @property
    def seconds(self):
        return self.ended - self.started

    def json(self):
        return json.loads(self.body)

    def describe(self):
        if not self.status:
            return self.error
        if self.status >= 500 and self.body:
            return f"{self.status} {self.body[:60].decode(errors='replace').strip()!r}"
        return str(self.status)


def request(port, method, path, body=None, timeout=30.0):
    """One request on a connection of its own, never waiting past the timeout. A body other
    than bytes is sent as JSON."""
    started = time.monotonic()
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        headers = {"Connection": "close"}
        if data is not None:
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        payload = resp.read()
        return Reply(resp.status, payload, "", started, time.monotonic())
    except socket.timeout:
        return Reply(0, b"", "timeout", started, time.monotonic())
    except (ConnectionError, http.client.HTTPException, OSError) as e:
        return Reply(0, b"", f"closed ({type(e).__name__})", started, time.monotonic())
    finally:
        conn.close()


class Service:
    """One lexgraph process. env holds its settings (DATABASE_URL and any other); PATH and
    HTTP_PORT are added, and nothing else of this process's environment is passed on. The
    port is free_port()'s unless given, and kept once the service has started, so that start()
    after stop() or kill() brings it back where it was. nofile sets its open-file limit."""

    def __init__(self, binary, env, name="the service", port=None, nofile=None):
        self.binary, self.name, self.port, self.nofile = binary, name, port, nofile
        self.settings = dict(env)
        self.dir = Path(tempfile.mkdtemp(prefix="lexgraph-svc-"))
        self.stdout = open(self.dir / "stdout", "ab")
        self.stderr = open(self.dir / "stderr", "ab")
        self.proc = None
        self._port_fixed = port is not None

    def start(self, timeout=15):
        """Starts the process and waits until /healthz answers 200; raises RuntimeError with
        its stderr when it does not within the timeout, the process killed. Returns self."""
        # Another process may take a port of ours between the probe and the bind.
        for _ in range(1 if self._port_fixed else 5):
            if not self._port_fixed:
                self.port = free_port()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HTTP_PORT": str(self.port), **self.settings}
            # preexec_fn only when needed: it is unsafe in a process with threads.
            self.proc = subprocess.Popen([self.binary], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=self.stdout, stderr=self.stderr,
                                         preexec_fn=None if self.nofile is None else self._limits)
            if wait_until(lambda: self.proc.poll() is not None or self.healthy(), timeout) and self.healthy():
                self._port_fixed = True
                return self
            ended = self.proc.poll() is not None
            self.kill()
            if not ended:  # running but not answering: another port would not help
                break
        raise RuntimeError(f"{self.name} did not start: {self.stderr_text()}")

    def _limits(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def healthy(self, timeout=1.0):
        return request(self.port, "GET", "/healthz", timeout=timeout).status == 200

    def stop(self, timeout=20):
        """SIGTERM, then SIGKILL past the timeout; start() may bring it back."""
        terminate(self.proc, timeout)

    def kill(self):
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()

    def close(self):
        """Stops it for good and removes its folder."""
        self.stop()
        self.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stdout_text(self):
        self.stdout.flush()
        return (self.dir / "stdout").read_text(errors="replace")

    def stderr_text(self):
        self.stderr.flush()
        return (self.dir / "stderr").read_text(errors="replace")

    def rss_mb(self):
        try:
            for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        except (FileNotFoundError, ProcessLookupError):
            pass
        return 0.0

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
