"""What the Python suites on the real binary (tests/attack, tests/scaleout) stand on besides
the service itself and its HTTP client (service.py): PostgreSQL clusters of their own, a
/healthz prober, threads that keep their result."""
import os
import resource
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from service import HOST, free_port, request, wait_until

PG_BIN = Path("/usr/lib/postgresql/15/bin")
APP_NAME = "lexgraph_attack"
SCHEMA = Path(__file__).resolve().parents[2] / "db" / "schema.sql"


def is_root():
    return os.getuid() == 0


def as_server(args):
    return ["runuser", "-u", "postgres", "--", *args] if is_root() else list(args)


def raise_own_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Cluster:
    """A throwaway cluster that the scenarios may restart, crash and lock."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="lexgraph-attack-"))
        self.data = self.dir / "data"
        self.log = self.dir / "server.log"
        self.super = "postgres" if is_root() else os.environ.get("USER") or "postgres"
        self.port = None
        self.started = False
        if is_root():
            shutil.chown(self.dir, "postgres", "postgres")
        subprocess.run(as_server([str(PG_BIN / "initdb"), "-D", str(self.data), "-E", "UTF8", "--locale=C.UTF-8",
                                  "--auth=trust", "-U", self.super]), check=True, stdout=subprocess.DEVNULL)
        # Another process may take the port between the probe and the bind. Commits stay
        # synchronous: a crash restart loses asynchronous ones, which would fake a lying ingest.
        for _ in range(5):
            self.port = free_port()
            conf = self.data / "postgresql.auto.conf"
            conf.write_text(f"listen_addresses = '{HOST}'\nport = {self.port}\nunix_socket_directories = '{self.dir}'\n"
                            "fsync = off\nfull_page_writes = off\n")
            if is_root():
                shutil.chown(conf, "postgres", "postgres")
            if self.pg_ctl("start").returncode == 0:
                self.started = True
                break
        if not self.started:
            raise RuntimeError("PostgreSQL did not start:\n" + self.log.read_text(errors="replace"))

    def pg_ctl(self, action, *extra):
        return subprocess.run(as_server([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(self.log), "-w",
                                         *extra, action]), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=60)

    def conninfo(self, db="postgres"):
        return f"host={HOST} port={self.port} user={self.super} dbname={db}"

    def url(self, db):
        return f"postgres://{self.super}@{HOST}:{self.port}/{db}?sslmode=disable&application_name={APP_NAME}"

    def psql(self, sql, db="postgres", timeout=30):
        """Rows as lists of strings; raises when psql fails."""
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", self.conninfo(db),
                              "-c", sql], capture_output=True, text=True, timeout=timeout,
                             env={**os.environ, "PGOPTIONS": "-c client_min_messages=warning"})
        if out.returncode != 0:
            raise RuntimeError(f"psql failed: {out.stderr.strip()}")
        return [line.split("|") for line in out.stdout.splitlines() if line]

    def value(self, sql, db="postgres"):
        return self.psql(sql, db)[0][0]

    def answers(self, db="postgres"):
        try:
            self.psql("SELECT 1", db, timeout=5)
            return True
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    def create_database(self, name):
        self.psql(f"CREATE DATABASE {name}")
        out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.conninfo(name), "-f", str(SCHEMA)],
                             capture_output=True, text=True, timeout=120,
                             env={**os.environ, "PGOPTIONS": "-c client_min_messages=warning"})
        if out.returncode != 0:
            raise RuntimeError(f"schema: {out.stderr.strip()}")

    def service_backends(self, db):
        return [int(r[0]) for r in self.psql(
            f"SELECT pid FROM pg_stat_activity WHERE application_name = '{APP_NAME}' AND datname = '{db}'")]

    def terminate_backends(self, db):
        """Terminates every backend of the service; how many there were."""
        pids = self.service_backends(db)
        if pids:
            listed = ",".join(map(str, pids))
            self.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid IN ({listed})")
            wait_until(lambda: not set(pids) & set(self.service_backends(db)), 10, 0.1)
        return len(pids)

    def ready_count(self):
        return self.log.read_text(errors="replace").count("database system is ready to accept connections")

    def stop(self):
        if self.started:
            self.pg_ctl("stop", "-m", "immediate")
            self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)


def in_thread(fn, *args):
    """Runs fn(*args) in a thread; the returned thread's .result holds what fn returned."""
    t = threading.Thread(target=lambda: setattr(t, "result", fn(*args)), daemon=True)
    t.result = None
    t.start()
    return t


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class Prober:
    """GET /healthz on a new connection every interval until stopped; keeps the latencies and failures."""

    def __init__(self, port, interval=0.05, timeout=5.0):
        self.port, self.interval, self.timeout = port, interval, timeout
        self.latencies, self.failures = [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            r = request(self.port, "GET", "/healthz", timeout=self.timeout)
            if r.status == 200:
                self.latencies.append(r.seconds)
            else:
                self.failures.append(r.describe())
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self

    def summary(self):
        ms = [x * 1000 for x in self.latencies]
        return (f"healthz n={len(ms)} p50={percentile(ms, 50):.1f}ms p99={percentile(ms, 99):.1f}ms "
                f"max={max(ms, default=float('nan')):.1f}ms failed={len(self.failures)}")

    def p99_ms(self):
        return percentile([x * 1000 for x in self.latencies], 99)
