"""PostgreSQL 15 as a side-by-side oracle.

Starts Debian's PostgreSQL 15 server binaries in a temporary directory on
127.0.0.1 with a free port, runs SQL through psql and stops the server by its
PID. Nothing here touches the system cluster.

    with PgOracle() as pg:
        rows = pg.query("SELECT '1.50'::numeric")     # [['1.50']]
        err = pg.error("SELECT 'x'::numeric")          # ('22P02', 'invalid input ...')
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin"


def available():
    return os.path.exists(os.path.join(PG_BIN, "postgres"))


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _as_postgres_user():
    """initdb refuses to run as root: run the server as the postgres account."""
    if os.geteuid() != 0:
        return None
    import pwd
    try:
        return pwd.getpwnam("postgres")
    except KeyError:
        return None


class PgOracle:
    def __init__(self, timezone="UTC", datestyle="ISO, MDY", settings=None):
        self.timezone = timezone
        self.datestyle = datestyle
        # Further server settings, name -> value, given with -c at start.
        self.settings = dict(settings or {})
        self.proc = None
        self.dir = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @staticmethod
    def _as_user():
        """Popen arguments that run the child as the postgres account. The
        switch happens in the child before exec without running Python
        code there: a preexec_fn would, and in a process whose other
        threads (an in-process server's) hold the allocator's lock at the
        fork, the child waits on that lock for good."""
        user = _as_postgres_user()
        if user is None:
            return {}
        return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}

    @staticmethod
    def _env():
        """The environment without preloaded sanitizer runtimes: psql hangs with them."""
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        return env

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="pg-oracle-")
        user = _as_postgres_user()
        if user is not None:
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        data = os.path.join(self.dir, "data")
        subprocess.run(
            [os.path.join(PG_BIN, "initdb"), "-D", data, "-U", "postgres", "-A", "trust",
             "-E", "UTF8", "--locale=C", "--no-sync"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=self._env(), **self._as_user())
        # The free port is only free when it is picked: a server started
        # beside this one (another test's) may take it first. This server
        # then fails to listen, and the readiness check would reach the
        # other one, which stops when its own test ends. So the check asks
        # for the data directory, and a port that is not this server's is
        # given up for another.
        for _ in range(5):
            self.port = _free_port()
            self.proc = subprocess.Popen(
                [os.path.join(PG_BIN, "postgres"), "-D", data, "-h", "127.0.0.1",
                 "-p", str(self.port), "-k", self.dir, "-c", "fsync=off",
                 "-c", "timezone=" + self.timezone, "-c", "datestyle=" + self.datestyle,
                 *[a for k, v in self.settings.items() for a in ("-c", f"{k}={v}")]],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=self._env(), **self._as_user())
            if self._ready(data):
                return
            self._stop_server()
        self.stop()
        raise RuntimeError("PostgreSQL 15 oracle did not start")

    def _ready(self, data):
        """True once this oracle's own server answers on its port; false when
        it exits first, another server answers there, or 30 s pass."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            r = subprocess.run(["psql", "-X", "-At", "-c", "SHOW data_directory", self.dsn()],
                               capture_output=True, text=True, env=self._env())
            if r.returncode == 0:
                return os.path.realpath(r.stdout.strip()) == os.path.realpath(data)
            time.sleep(0.1)
        return False

    def dsn(self, dbname="postgres"):
        return f"host=127.0.0.1 port={self.port} dbname={dbname} user=postgres"

    def psql(self, sql):
        """Runs sql through psql -X -At; returns (returncode, stdout, stderr)."""
        r = subprocess.run(
            ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-v", "VERBOSITY=verbose",
             "-F", "\t", "-c", sql, self.dsn()],
            capture_output=True, text=True, env=self._env())
        return r.returncode, r.stdout, r.stderr

    def query(self, sql):
        """Rows of the last statement as lists of text fields."""
        code, out, err = self.psql(sql)
        if code != 0:
            raise RuntimeError(err)
        return [line.split("\t") for line in out.splitlines()]

    def error(self, sql):
        """(SQLSTATE, message) of a failing statement, or None if it succeeds."""
        code, _, err = self.psql(sql)
        if code == 0:
            return None
        for line in err.splitlines():
            # VERBOSITY=verbose gives "ERROR:  22P02: message"
            if line.startswith("ERROR:"):
                rest = line[len("ERROR:"):].strip()
                state, _, msg = rest.partition(": ")
                return state, msg
        return None, err.strip()

    def _stop_server(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stop(self):
        self._stop_server()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


if __name__ == "__main__":
    with PgOracle() as pg:
        print(pg.query("SELECT '1.50'::numeric, 1e3::numeric"))
        print(pg.error("SELECT 'x'::numeric"))
