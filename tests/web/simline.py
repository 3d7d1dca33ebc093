"""A kelvra-sim of its own on a pseudo-terminal, for tests that take the
line away: started, found by the line it prints, put behind a link as udev's
/dev/serial/by-id links are (so that a new one can take the old one's
place), and killed by its pid. Also the counts each view gives, read the
same way for all of them."""

import json
import os
import re
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402


def sim_binary():
    path = os.environ.get("KELVRA_SIM")
    if not path or not os.access(path, os.X_OK):
        sys.exit("KELVRA_SIM must name the built kelvra-sim")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    def __init__(self, tmp, *args, link=None):
        n = len(os.listdir(tmp))
        self.out_path = os.path.join(tmp, f"sim-{n}.out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([sim_binary(), *args], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.device = webtest.wait_for("kelvra-sim's line", self._device, timeout=20)
        self.link = link
        if link:
            fresh = link + ".new"
            os.symlink(self.device, fresh)
            os.replace(fresh, link)

    def _device(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"kelvra-sim exited with {self.proc.returncode}: {self.output()}")
        m = re.search(r"^kelvra-sim: serving slaves .* on (/dev/\S+)$", self.output(), re.M)
        return m.group(1) if m else None

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def kill(self):
        """As an adapter that is unplugged: the link goes, then the device,
        with no goodbye. The link goes first because the pty's number is
        soon another's, and the host would open that one instead."""
        if self.link and os.path.realpath(self.link) == self.device:
            os.unlink(self.link)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=20)
        self.out.close()


def json_counts(text):
    """Per unit from the --json lines written so far: (completed, {reason: missed})."""
    counts = {}
    for line in text[:text.rfind("\n") + 1].splitlines():
        o = json.loads(line)
        if "unit" not in o or ("cycle" not in o):
            continue
        completed, missed = counts.setdefault(o["unit"], (0, {}))
        if o.get("missed"):
            label = o["reason_kind"]
            missed[label] = missed.get(label, 0) + 1
        elif o["cycle"] > 0:
            completed += 1
        counts[o["unit"]] = (completed, missed)
    return counts


def metric_counts(host, slaves):
    """Per unit from one scrape of /metrics: (completed, {reason: missed}), reasons at 0 left out."""
    status, text = host.request("/metrics")
    assert status == 200, status
    counts = {s: [None, {}] for s in slaves}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        labels = dict(re.findall(r'(\w+)="([^"]*)"', series))
        slave = int(labels.get("slave", 0))
        if slave not in counts:
            continue
        if series.startswith("orvane_unit_cycles_completed_total{"):
            counts[slave][0] = int(float(value))
        elif series.startswith("orvane_unit_cycles_missed_total{") and float(value) > 0:
            counts[slave][1][labels["reason"]] = int(float(value))
    return {s: (c, m) for s, (c, m) in counts.items()}


def api_units(host):
    status, text = host.request("/api/units")
    assert status == 200, status
    return {u["unit"]: u for u in json.loads(text)["units"]}
