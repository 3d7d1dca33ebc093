#!/usr/bin/python3
"""What orvane-host --http keeps resident with a full line of 247 units,
measured (never asserted):

  full    kelvra-sim over TCP with 247 slaves, polled unpaced
          (--interval 0) until every unit's trend ring is full at the
          defaults; RSS sampled on the way and at the end
  paced   247 units of the built-in simulated unit at the line's real speed
          (--pace) with one page open in headless Chromium, for --minutes;
          RSS each minute

  scripts/dashboard-memory.py [full|paced] [--host build/desk/orvane-host] [--units N] [--sim KELVRA_SIM]

A host under qemu-user (the MIPS suite's build-mips/gateway/orvane-host) is
measured as its guest: the resident pages of the guest's own address space
(its program, libraries, heap and stacks), read from qemu's smaps, without
qemu's code and translation cache; qemu's whole RSS is shown beside it."""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webtest  # noqa: E402

UNITS = 247


def process_rss_kib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def first_load_address(program):
    """The lowest virtual address of a 32-bit ELF's loaded segments."""
    with open(program, "rb") as f:
        head = f.read(52)
        assert head[:4] == b"\x7fELF" and head[4] == 1, f"{program}: not a 32-bit ELF"
        end = "<" if head[5] == 1 else ">"
        phoff, = struct.unpack_from(end + "I", head, 28)
        phentsize, phnum = struct.unpack_from(end + "HH", head, 42)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    loads = [struct.unpack_from(end + "II", table, i * phentsize + 8)[0]
             for i in range(phnum) if struct.unpack_from(end + "I", table, i * phentsize)[0] == 1]
    return min(loads) & ~0xFFFF


GUEST = None  # the emulated program's path, when the host runs under qemu-user


def guest_rss_kib(pid):
    """Resident KiB of the guest's 4 GiB address space inside qemu. qemu-user
    puts a 32-bit guest at address 0 where it can (the program then shows at
    its own addresses); otherwise the space starts where the program shows,
    less its own load address."""
    with open(f"/proc/{pid}/smaps") as f:
        text = f.read()
    maps = re.findall(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+ *(.*)$[\s\S]*?^Rss: +(\d+) kB", text, re.M)
    starts = [int(a, 16) for a, _, path, _ in maps if path.strip() == GUEST]
    if not starts:
        return 0
    base = 0 if min(starts) < 1 << 32 else min(starts) - first_load_address(GUEST)
    return sum(int(rss) for a, b, _, rss in maps if int(a, 16) >= base and int(b, 16) <= base + (1 << 32))


def rss_kib(pid, key="VmRSS"):
    """The host's RSS (or its peak, VmHWM); under qemu the guest's, whose
    peak is not kept: its current figure stands in."""
    if GUEST:
        return guest_rss_kib(pid)
    return process_rss_kib(pid, key)


def rss_note(pid):
    return f" (qemu's whole RSS {process_rss_kib(pid) / 1024:.1f} MiB)" if GUEST else ""


def slaves():
    return [a for s in range(1, UNITS + 1) for a in ("--slave", str(s))]


def trend_sizes(host):
    """(points each unit keeps at most, the fewest a unit holds now)."""
    units = json.loads(host.request("/api/units")[1])
    fewest = min(len(json.loads(host.request(f"/api/trend?unit={s}&registers=1")[1])["points"])
                 for s in (1, UNITS // 2, UNITS))
    return units["trend_points"], fewest


def full(args):
    sim_path = args.sim or os.path.join(os.path.dirname(args.host), "..", "sim", "kelvra-sim")
    with webtest.temp_dir() as tmp:
        err = open(os.path.join(tmp, "sim.err"), "w")
        sim = subprocess.Popen([sim_path, "--tcp", "0", *slaves()], stdout=err, stderr=err)
        try:
            where = webtest.wait_for("kelvra-sim's address", lambda: re.search(
                r"on (127\.0\.0\.1:\d+)", open(os.path.join(tmp, "sim.err")).read()))
            host = Host(tmp, "--tcp", where.group(1), *slaves(), "--interval", "0")
            try:
                start = time.monotonic()
                print("seconds  fewest points  RSS MiB", flush=True)
                while True:
                    cap, fewest = trend_sizes(host)
                    print(f"{time.monotonic() - start:7.0f}  {fewest:13d}  {rss_kib(host.proc.pid) / 1024:7.1f}",
                          flush=True)
                    if fewest >= cap or time.monotonic() - start > args.minutes * 60:
                        break
                    time.sleep(10)
                print(f"every ring full at {cap} points a unit: RSS {rss_kib(host.proc.pid) / 1024:.1f} MiB, "
                      f"peak {rss_kib(host.proc.pid, 'VmHWM') / 1024:.1f} MiB{rss_note(host.proc.pid)}", flush=True)
            finally:
                host.stop()
        finally:
            sim.terminate()
            sim.wait()


class Host(webtest.Host):
    """webtest.Host without its built-in scenario's units file."""

    def __init__(self, tmp, *args):
        self.err_path = os.path.join(tmp, "host.err")
        self.out_path = os.path.join(tmp, "host.out")
        self.err = open(self.err_path, "w")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([webtest.host_binary(), "--http", "0", *args], stdout=self.out,
                                     stderr=self.err, stdin=subprocess.DEVNULL)
        self.url = webtest.wait_for("the dashboard line", self._dashboard_line, timeout=20)
        self.port = int(re.search(r":(\d+)/$", self.url).group(1))


def paced(args):
    with webtest.temp_dir() as tmp:
        host = Host(tmp, "--pace", *slaves(), "--interval", "0")
        driver = webtest.start_browser(tmp)
        try:
            driver.get(host.url)
            webtest.wait_for("the page live", lambda: driver.find_element("id", "link").text == "live", timeout=60)
            start = time.monotonic()
            print("minute  cycles of unit 1  RSS MiB", flush=True)
            for minute in range(args.minutes + 1):
                while time.monotonic() < start + 60 * minute:
                    time.sleep(1)
                done = host.metric("orvane_unit_cycles_completed_total", data_id=1, slave=1) or 0
                print(f"{minute:6d}  {int(done):16d}  {rss_kib(host.proc.pid) / 1024:7.1f}{rss_note(host.proc.pid)}",
                      flush=True)
            print(f"peak {rss_kib(host.proc.pid, 'VmHWM') / 1024:.1f} MiB{rss_note(host.proc.pid)}", flush=True)
        finally:
            driver.quit()
            host.stop()


def guest_program(host):
    """The program a qemu-user launcher (build-mips/gateway/TOOL) runs, or None."""
    with open(host, "rb") as f:
        head = f.read(4096)
    if not head.startswith(b"#!"):
        return None
    m = re.search(rb"exec .*'([^']+)' \"\$@\"", head)
    return os.path.realpath(m.group(1).decode()) if m else None


def main():
    global UNITS, GUEST
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["full", "paced"])
    p.add_argument("--host", default=os.path.join(webtest.SOURCE, "build", "desk", "orvane-host"))
    p.add_argument("--minutes", type=int, default=10)
    p.add_argument("--units", type=int, default=UNITS)
    p.add_argument("--sim", help="kelvra-sim for the full line (default: beside the host's build)")
    args = p.parse_args()
    args.host = os.path.abspath(args.host)
    UNITS = args.units
    GUEST = guest_program(args.host)
    os.environ["ORVANE_HOST"] = args.host
    {"full": full, "paced": paced}[args.what](args)


if __name__ == "__main__":
    main()
