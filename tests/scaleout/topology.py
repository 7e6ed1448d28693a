"""What the scale-out test stands on, all on this machine: a PostgreSQL primary and its
streaming standby, lexgraph replicas that write to the one and read from the other, and
nginx in front of the replicas with the operators' config from deploy/."""
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from harness import PG_BIN, Cluster, as_server, is_root
from service import HOST, Service, free_port, request, terminate, wait_until

DB = "lexgraph_scaleout"
SLOT = "scaleout_standby"


class Primary(Cluster):
    """harness.Cluster (throwaway, trust authentication, replication allowed from loopback)
    holding the schema in DB."""

    def __init__(self):
        super().__init__()
        try:
            self.create_database(DB)
        except BaseException:
            self.stop()
            raise

    def url(self, app, db=DB):
        return f"postgres://{self.super}@{HOST}:{self.port}/{db}?sslmode=disable&application_name={app}"

    def lsn(self):
        return self.value("SELECT pg_current_wal_lsn()")


class Standby(Cluster):
    """A hot standby of the primary, streaming through a replication slot. It can be stopped
    and started again on its port; stop() removes it."""

    def __init__(self, primary):  # not Cluster's: the data comes from the primary, not initdb
        self.dir = Path(tempfile.mkdtemp(prefix="lexgraph-scaleout-standby-"))
        self.data = self.dir / "data"
        self.log = self.dir / "server.log"
        self.super = primary.super
        self.port = None
        self.started = False
        try:
            if is_root():
                shutil.chown(self.dir, "postgres", "postgres")
            subprocess.run(as_server([str(PG_BIN / "pg_basebackup"), "-D", str(self.data), "-h", HOST,
                                      "-p", str(primary.port), "-U", primary.super, "-R", "-X", "stream",
                                      "-C", "-S", SLOT, "--checkpoint=fast"]),
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            # The copy carries the primary's own settings (its port among them): keep only what
            # -R wrote about the primary.
            conf = self.data / "postgresql.auto.conf"
            upstream = [line for line in conf.read_text().splitlines()
                        if line.startswith(("primary_conninfo", "primary_slot_name"))]
            if len(upstream) != 2:
                raise RuntimeError(f"pg_basebackup -R wrote {upstream}")
            for _ in range(5):
                self.port = free_port()
                conf.write_text("\n".join(upstream) + f"\nlisten_addresses = '{HOST}'\nport = {self.port}\n"
                                f"unix_socket_directories = '{self.dir}'\nfsync = off\n")
                if is_root():
                    shutil.chown(conf, "postgres", "postgres")
                if self.pg_ctl("start").returncode == 0:
                    self.started = True
                    break
            if not self.started:
                raise RuntimeError("the standby did not start:\n" + self.log.read_text(errors="replace"))
        except BaseException:
            self.stop()
            raise

    def url(self, app, db=DB):
        return f"postgres://{self.super}@{HOST}:{self.port}/{db}?sslmode=disable&application_name={app}"

    def halt(self):
        if self.pg_ctl("stop", "-m", "fast").returncode != 0:
            raise RuntimeError("the standby did not stop")
        self.started = False

    def resume(self):
        result = self.pg_ctl("start")
        if result.returncode != 0:
            raise RuntimeError(f"the standby did not start again: {result.stderr.decode(errors='replace')}")
        self.started = True

    def caught_up(self, primary, timeout=30):
        """True once the standby has replayed everything the primary had written when asked."""
        target = primary.lsn()
        return wait_until(lambda: self.value(f"SELECT pg_last_wal_replay_lsn() >= '{target}'::pg_lsn") == "t",
                          timeout, 0.05)

    def pause_replay(self):
        self.psql("SELECT pg_wal_replay_pause()")

    def resume_replay(self):
        self.psql("SELECT pg_wal_replay_resume()")


class Replica(Service):
    """One lexgraph process writing to the primary and reading from the standby, if any, on a
    port of its own, which it keeps across restarts (kill(), start())."""

    def __init__(self, binary, name, primary, standby=None, standby_url=None):
        env = {"DATABASE_URL": primary.url(name), "TRUSTED_PROXIES": f"{HOST}/32"}
        if standby is not None or standby_url is not None:
            env["DATABASE_READ_URL"] = standby_url or standby.url(name)
        super().__init__(binary, env, name=name)

    def start(self, timeout=20):
        return super().start(timeout)


# The operator's file names these; each must be found, or the test would run another config.
_SERVER_LINE = re.compile(r"^(\s*server\s+)127\.0\.0\.1:\d+(\s)", re.M)
_LISTEN_LINE = re.compile(r"^(\s*listen\s+)80;", re.M)
_ACCESS_LOG = "/var/log/nginx/lexgraph.access.log"

# nginx's access log line as deploy/nginx.conf writes it.
ACCESS_LINE = re.compile(r'^(?P<client>\S+) \[[^\]]+\] "(?P<method>\S+) (?P<target>\S+)[^"]*" (?P<status>\d+) \d+ '
                         r'(?P<id>\S+) upstream="(?P<upstream>[^"]*)" upstream_status="(?P<upstream_status>[^"]*)"')


class Balancer:
    """nginx in the foreground with deploy/nginx.conf, its replica ports, listen address and
    log path substituted, inside a main config of its own."""

    def __init__(self, conf, replicas):
        self.dir = Path(tempfile.mkdtemp(prefix="lexgraph-scaleout-nginx-"))
        # Run as root, nginx's workers are nobody: they must reach the temporary folders.
        self.dir.chmod(0o755)
        self.proc = None
        text = Path(conf).read_text()
        ports = iter(r.port for r in replicas)
        text, servers = _SERVER_LINE.subn(lambda m: f"{m.group(1)}{HOST}:{next(ports)}{m.group(2)}", text)
        if servers != len(replicas):
            raise RuntimeError(f"{conf}: {servers} upstream server lines for {len(replicas)} replicas")
        # How long nginx leaves a failed replica alone.
        timeouts = {int(t) for t in re.findall(r"fail_timeout=(\d+)s", text)}
        self.fail_timeout = max(timeouts, default=10)
        self.port = free_port()
        text, listens = _LISTEN_LINE.subn(lambda m: f"{m.group(1)}{HOST}:{self.port};", text)
        if listens != 1 or _ACCESS_LOG not in text:
            raise RuntimeError(f"{conf}: no 'listen 80;' line or no access log at {_ACCESS_LOG}")
        self.access_log = self.dir / "access.log"
        (self.dir / "lexgraph.conf").write_text(text.replace(_ACCESS_LOG, str(self.access_log)))
        (self.dir / "nginx.conf").write_text(f"""daemon off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    client_body_temp_path {self.dir}/body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    include {self.dir}/lexgraph.conf;
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        check = subprocess.run([nginx, "-t", "-q", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                "-e", str(self.dir / "error.log")], capture_output=True, text=True, timeout=30)
        if check.returncode != 0:
            raise RuntimeError(f"nginx -t: {check.stderr.strip()}")
        with open(self.dir / "stderr", "wb") as stderr:
            self.proc = subprocess.Popen([nginx, "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                          "-e", str(self.dir / "error.log")], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        if not wait_until(lambda: self.proc.poll() is not None or
                          request(self.port, "GET", "/healthz", timeout=1).status == 200, 15, 0.05):
            raise RuntimeError("nginx did not start: " + (self.dir / "error.log").read_text(errors="replace"))
        if self.proc.poll() is not None:
            raise RuntimeError("nginx ended: " + (self.dir / "error.log").read_text(errors="replace"))

    def log(self):
        """The access log's lines so far, parsed."""
        lines = []
        for line in self.access_log.read_text(errors="replace").splitlines():
            m = ACCESS_LINE.match(line)
            if not m:
                raise RuntimeError(f"unexpected access log line: {line}")
            lines.append(m.groupdict())
        return lines

    def errors(self):
        """nginx's complaints about the replicas, e.g. a refused connection or one reset mid-answer."""
        path = self.dir / "error.log"
        return [line for line in path.read_text(errors="replace").splitlines() if "upstream" in line]

    def close(self):
        terminate(self.proc, 10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Holder:
    """A psql session that takes ACCESS EXCLUSIVE locks on the primary and holds them until
    released. The standby replays such locks, so its readers of the tables wait as well."""

    def __init__(self, primary, tables):
        self.tables = list(tables)
        self.listed = ",".join(f"'{t}'" for t in self.tables)
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", primary.conninfo(DB)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.proc.stdin.write(f"BEGIN;\nLOCK TABLE {', '.join(tables)} IN ACCESS EXCLUSIVE MODE;\nSELECT 'locked';\n")
        self.proc.stdin.flush()
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(15)
        if not got or got[0].strip() != "locked":
            self.release()
            raise RuntimeError(f"the locks on {tables} were not taken")

    def reach(self, primary, standby, timeout=10):
        """Waits until the standby holds the locks too. WAL reaches it only once flushed, and
        the open transaction flushes nothing: another one's commit does."""
        primary.psql("SELECT pg_current_xact_id()", DB)
        wanted = len(self.tables)
        return wait_until(lambda: int(standby.value(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
            f"WHERE l.mode = 'AccessExclusiveLock' AND l.granted AND c.relname IN ({self.listed})", DB)) == wanted,
            timeout, 0.05)

    def release(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("COMMIT;\n")
                self.proc.stdin.close()
                self.proc.wait(15)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
