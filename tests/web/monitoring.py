"""What the alerting tests share: a real Prometheus and Alertmanager run with
the prometheus.yml and alertmanager.yml that docs/alerting.md gives a site
to copy, and the webhook receiver Alertmanager sends to.

The two files run as the doc shows them; only what must differ on this
machine is put in: the addresses of the host, of Alertmanager and of the
webhook receiver, each replaced where the block names it. A block that no
longer names the address it is documented with fails loudly, so that what
is run and what a site copies stay the same text. The rules file is the
project's own, linked beside prometheus.yml as the doc says to copy it."""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import urllib.request

import simline
import webtest

DOC = os.path.join(webtest.SOURCE, "docs", "alerting.md")
RULES = os.path.join(webtest.SOURCE, "desk", "alerting", "orvane-rules.yml")

# The longest an alert can take from its cause to the receiver with the
# documented timers, and room for a loaded machine: a scrape and an
# evaluation (5 s each), the rule's own wait (10 s at most), and
# Alertmanager's group_wait (10 s), or group_interval (30 s) for what joins
# a group that has been told already, such as a resolution.
DELIVERY_S = 60

# The addresses the documented files name.
HOST = "'127.0.0.1:8080'"
ALERTMANAGER = "'127.0.0.1:9093'"
WEBHOOK = "url: http://127.0.0.1:5001/\n"


def block(name):
    """The text of the one block fenced ```yaml NAME in the doc."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    found = re.findall(rf"^```yaml {re.escape(name)}\n(.*?)^```$", text, re.M | re.S)
    if len(found) != 1:
        raise AssertionError(f"{DOC}: {len(found)} blocks fenced ```yaml {name}, not one")
    return found[0]


def put(text, name, documented, here):
    count = text.count(documented)
    if count != 1:
        raise AssertionError(f"{DOC}: the {name} block names {documented!r} {count} times, not once; "
                             "the alerting test puts its own address there")
    return text.replace(documented, here)


def write(folder, host_port, alertmanager_port, receiver_port):
    """prometheus.yml (orvane-rules.yml beside it) and alertmanager.yml, as
    documented, in folder, with this run's ports on 127.0.0.1. Their paths."""
    prom = put(block("prometheus.yml"), "prometheus.yml", HOST, f"'127.0.0.1:{host_port}'")
    prom = put(prom, "prometheus.yml", ALERTMANAGER, f"'127.0.0.1:{alertmanager_port}'")
    am = put(block("alertmanager.yml"), "alertmanager.yml", WEBHOOK, f"url: http://127.0.0.1:{receiver_port}/\n")
    paths = os.path.join(folder, "prometheus.yml"), os.path.join(folder, "alertmanager.yml")
    for path, text in zip(paths, (prom, am)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    os.symlink(RULES, os.path.join(folder, "orvane-rules.yml"))
    return paths


class Receiver(http.server.ThreadingHTTPServer):
    """Alertmanager's webhook: every alert of every notification, in order."""

    def __init__(self):
        self.alerts = []
        self.all = []  # firing and resolved
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with receiver.lock:
                    receiver.alerts.extend(a for a in body["alerts"] if a["status"] == "firing")
                    receiver.all.extend(body["alerts"])
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def firing(self, alertname):
        with self.lock:
            return [a for a in self.alerts if a["labels"]["alertname"] == alertname]

    def told(self):
        """(alertname, status) of every alert delivered, in order."""
        with self.lock:
            return [(a["labels"]["alertname"], a["status"]) for a in self.all]

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(timeout=10)


def start(tmp, name, argv):
    log = open(os.path.join(tmp, name + ".log"), "w")
    proc = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)

    def stop():
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()
    return proc, stop


def ready(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=5) as res:
        return res.status == 200


def monitor(test, tmp, host_port, receiver):
    """Alertmanager to the receiver and Prometheus with the rules, both with
    the files docs/alerting.md gives a site, scraping the host; both stopped
    at the test's end. Prometheus's port."""
    am_port, prom_port = simline.free_port(), simline.free_port()
    prom_config, am_config = write(tmp, host_port, am_port, receiver.server_address[1])
    am, stop_am = start(tmp, "alertmanager", [
        shutil.which("prometheus-alertmanager") or "/usr/bin/prometheus-alertmanager",
        f"--config.file={am_config}", f"--storage.path={os.path.join(tmp, 'alertmanager')}",
        f"--web.listen-address=127.0.0.1:{am_port}", "--cluster.listen-address=", "--log.level=warn"])
    test.addCleanup(stop_am)
    prom, stop_prom = start(tmp, "prometheus", [
        shutil.which("prometheus") or "/usr/bin/prometheus", f"--config.file={prom_config}",
        f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}", f"--web.listen-address=127.0.0.1:{prom_port}",
        "--log.level=warn"])
    test.addCleanup(stop_prom)
    for proc, port, name in ((am, am_port, "alertmanager"), (prom, prom_port, "prometheus")):
        def up():
            if proc.poll() is not None:
                with open(os.path.join(tmp, name + ".log")) as log:
                    raise AssertionError(f"{name} exited with {proc.returncode}: {log.read()}")
            return ready(port)
        webtest.wait_for(f"{name} ready", up, timeout=30, step=0.2)
    # A rules file the documented name does not find is no error to
    # Prometheus, only no alerts.
    with urllib.request.urlopen(f"http://127.0.0.1:{prom_port}/api/v1/rules", timeout=5) as res:
        groups = sorted(g["name"] for g in json.load(res)["data"]["groups"])
    test.assertEqual(groups, ["orvane", "orvane-rounds"], "the rules of desk/alerting/orvane-rules.yml loaded")
    return prom_port
