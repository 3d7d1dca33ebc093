"""What the dashboard's tests share: an orvane-host started on a free port
polling the built-in simulated unit, waits on conditions with a bound in
time, and plain HTTP requests to it. Each test stops only what it started,
by its pid."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
SCENARIO = os.path.join(SOURCE, "sim", "scenarios", "alarm-demo.json")
UNITS = os.path.join(SOURCE, "desk", "examples", "alarm-demo-units.json")


def host_binary():
    path = os.environ.get("ORVANE_HOST")
    if not path or not os.access(path, os.X_OK):
        sys.exit("ORVANE_HOST must name the built orvane-host")
    return path


def wait_for(what, condition, timeout=15.0, step=0.05):
    """Polls condition() until it returns something true; fails naming what."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
        except AssertionError:
            raise
        except Exception as e:  # not there yet: a missing element, a refused connection
            last = e
        else:
            if last:
                return last
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")


class Host:
    """orvane-host --http 0 on the built-in unit (or on a line given in
    args); stderr goes to a file in the test's temp dir so the dashboard
    line can be read."""

    def __init__(self, tmp, *args, scenario=SCENARIO, units=UNITS, preexec_fn=None):
        n = len(os.listdir(tmp))
        self.err_path = os.path.join(tmp, f"host-{n}.err")
        self.out_path = os.path.join(tmp, f"host-{n}.out")
        self.err = open(self.err_path, "w")
        self.out = open(self.out_path, "w")
        # scenario=None and units=None leave those options out, for a host
        # on a line of its own.
        argv = [host_binary(), *(["--config", units] if units else []), *(["--scenario", scenario] if scenario else []),
                "--http", "0", *args]
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                     preexec_fn=preexec_fn)
        line = wait_for("the dashboard line on stderr", self._dashboard_line, timeout=20)
        self.url = line
        self.port = int(re.search(r":(\d+)/$", line).group(1))

    def _dashboard_line(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"orvane-host exited with {self.proc.returncode}: {self.stderr()}")
        m = re.search(r"^orvane-host: dashboard on (http://127\.0\.0\.1:\d+/)$", self.stderr(), re.M)
        return m.group(1) if m else None

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        """Ctrl-C as a person would; the host must end cleanly with 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("orvane-host did not end on SIGINT")
        self.err.close()
        self.out.close()
        return self.proc.returncode

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def request(self, path, method="GET", data=None, headers=None):
        """(status, body text) of one request."""
        req = urllib.request.Request(self.url.rstrip("/") + path, data=data, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                return res.status, res.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def token(self):
        """The command token the page carries (with --http-commands)."""
        status, page = self.request("/")
        assert status == 200, status
        return re.search(r'name="orvane-token" content="([0-9a-f]{32})"', page).group(1)

    def metric(self, family, **labels):
        """The value of one series on /metrics, or None."""
        status, text = self.request("/metrics")
        assert status == 200, status
        for line in text.splitlines():
            if not line.startswith(family + "{") and not line.startswith(family + " "):
                continue
            found = dict(re.findall(r'(\w+)="([^"]*)"', line.rsplit(" ", 1)[0]))
            if found == {k: str(v) for k, v in labels.items()}:
                return float(line.rsplit(" ", 1)[1])
        return None


@contextlib.contextmanager
def running_host(test, *args, **kwargs):
    """A Host in a temporary folder of its own for the with-block; however
    the block ends, the host must then stop with status 0."""
    with temp_dir() as tmp:
        host = Host(tmp, *args, **kwargs)
        try:
            yield host
        finally:
            test.assertEqual(host.stop(), 0, host.stderr())


def start_browser(tmp, width=1180, height=1200):
    """Headless Chromium through Selenium, its profile in tmp."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},{height}", f"--user-data-dir={os.path.join(tmp, 'chromium')}",
                "--no-first-run", "--disable-extensions", "--disable-background-networking"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="orvane-web-")
