"""A line lost and found under --http: kelvra-sim on a pty behind a link,
two units on it, killed while orvane-host polls and started again behind
the same link. At each step /metrics, /api/units and the --json lines give
the same completed and missed counts, and the same reason (line_lost), to
the cycle; orvane_line_up goes 0 and back to 1; and the summary at the end
is what the --json lines add up to, as is the line's "back after N cycles"."""

import json
import os
import re
import select
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simline  # noqa: E402
import webtest  # noqa: E402

SLAVES = (1, 2)


class LineLoss(unittest.TestCase):
    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.link = os.path.join(self.tmp.name, "ttyKELVRA")
        self.sims = [simline.Sim(self.tmp.name, "--slave", "1", "--slave", "2", link=self.link)]
        self.addCleanup(lambda: [s.kill() for s in self.sims])
        self.host = webtest.Host(self.tmp.name, "--rtu", self.link, "--slave", "1", "--slave", "2", "--json",
                                 "--interval", "300", scenario=None, units=None)

    def line_up(self):
        return self.host.metric("orvane_line_up", line=self.link)

    def agreed(self):
        """The views' counts at one moment. Each view takes an event after
        the one before it, so a moment is one where two readings of each,
        around the others, are the same; tried a bounded number of times."""
        last = None
        for _ in range(100):
            j1 = simline.json_counts(self.host.stdout())
            m1 = simline.metric_counts(self.host, SLAVES)
            api = simline.api_units(self.host)
            m2 = simline.metric_counts(self.host, SLAVES)
            j2 = simline.json_counts(self.host.stdout())
            a = {s: (api[s]["completed"], api[s]["missed"]) for s in SLAVES}
            totals = {s: (c, sum(m.values())) for s, (c, m) in m1.items()}
            last = (j1, m1, a)
            if j1 == j2 and m1 == m2 and {s: j1.get(s) for s in SLAVES} == m1 and totals == a:
                for s in SLAVES:
                    if a[s][1] > 0:
                        self.assertEqual(api[s]["last_missed"]["reason_kind"], "line_lost", api[s])
                        self.assertEqual(api[s]["last_missed"]["reason"], "line lost", api[s])
                return m1
        self.fail(f"the views never agreed: --json {last[0]}, /metrics {last[1]}, /api/units {last[2]}")

    def test_every_view_counts_the_lost_rounds_alike(self):
        host = self.host
        completed = lambda s: host.metric("orvane_unit_cycles_completed_total", data_id=s, slave=s)
        lost = lambda s: host.metric("orvane_unit_cycles_missed_total", data_id=s, slave=s, reason="line_lost")

        webtest.wait_for("two cycles of each unit", lambda: all((completed(s) or 0) >= 2 for s in SLAVES))
        self.assertEqual(self.line_up(), 1)
        before = self.agreed()
        for s in SLAVES:
            self.assertEqual(before[s][1], {}, before)
            # Counted at 0 before the first loss, so that increase() sees it.
            self.assertEqual(lost(s), 0)

        self.sims[0].kill()
        webtest.wait_for("the line gauge at 0", lambda: self.line_up() == 0)
        webtest.wait_for("three lost rounds of each unit", lambda: all((lost(s) or 0) >= 3 for s in SLAVES),
                         timeout=20)
        during = self.agreed()
        for s in SLAVES:
            self.assertEqual(set(during[s][1]), {"line_lost"}, during)
            self.assertGreaterEqual(during[s][0], before[s][0])

        self.sims.append(simline.Sim(self.tmp.name, "--slave", "1", "--slave", "2", link=self.link))
        webtest.wait_for("the line gauge back at 1", lambda: self.line_up() == 1, timeout=20)
        webtest.wait_for("two cycles of each unit on the new line",
                         lambda: all(completed(s) >= during[s][0] + 2 for s in SLAVES), timeout=20)
        after = self.agreed()

        self.assertEqual(host.stop(), 0, host.stderr())
        lines = [json.loads(x) for x in host.stdout().splitlines()]
        final = simline.json_counts(host.stdout())
        summaries = {o["unit"]: o["summary"] for o in lines if "summary" in o}
        notes = [o for o in lines if o.get("note") == "line"]
        self.assertEqual([n["state"] for n in notes], ["lost", "up"], notes)
        for s in SLAVES:
            done, missed = final[s]
            self.assertGreaterEqual(done, after[s][0])
            self.assertEqual(missed, after[s][1], "no round lost after the line came back")
            self.assertEqual(summaries[s]["completed"], done, summaries[s])
            self.assertEqual(summaries[s]["missed"], missed["line_lost"], summaries[s])
            self.assertEqual(summaries[s]["lost_to_line"], missed["line_lost"], summaries[s])
        # A miss per unit per lost round; in the round the line went, the
        # units polled before it completed theirs.
        rounds = notes[1]["lost_cycles"]
        self.assertEqual(max(final[s][1]["line_lost"] for s in SLAVES), rounds, final)
        for s in SLAVES:
            self.assertIn(final[s][1]["line_lost"], (rounds - 1, rounds), final)


class RoundsDue(unittest.TestCase):
    """While the line is gone, each unit misses one cycle per round that
    would have run: every interval, or every measured round where the
    units take longer than that; not one per attempt to reopen the line
    (once a second). The outage's length is the test's own reading, from the
    kill to the line's gauge back at 1; the count is held to it within a
    round or two either side (the loss is found at the next exchange, the return
    seen at the next scrape)."""

    def test_a_lost_line_costs_the_rounds_that_were_due(self):
        cases = [
            # name, units, sim options, host options, lost rounds to wait for
            ("interval 200 ms, a round much shorter", 2, [], ["--interval", "200"], 10),
            ("interval 100 ms, a round of 16 paced units", 16, ["--pace"], ["--interval", "100"], 3),
        ]
        for name, units, sim_options, host_options, wait_lost in cases:
            with self.subTest(name), webtest.temp_dir() as tmp:
                slaves = [a for s in range(1, units + 1) for a in ("--slave", str(s))]
                link = os.path.join(tmp, "ttyKELVRA")
                sims = [simline.Sim(tmp, *slaves, *sim_options, link=link)]
                try:
                    host = webtest.Host(tmp, "--rtu", link, *slaves, "--json", *host_options, scenario=None,
                                        units=None)
                    last = str(units)
                    webtest.wait_for("two rounds", lambda: (host.metric(
                        "orvane_unit_cycles_completed_total", data_id=last, slave=last) or 0) >= 2, timeout=30)
                    interval = host.metric("orvane_poll_interval_seconds")
                    step = max(interval, host.metric("orvane_poll_round_seconds") or 0)
                    killed = time.monotonic()
                    sims[0].kill()
                    webtest.wait_for("rounds lost", lambda: (host.metric(
                        "orvane_unit_cycles_missed_total", data_id=last, slave=last, reason="line_lost")
                        or 0) >= wait_lost, timeout=30)
                    sims.append(simline.Sim(tmp, *slaves, *sim_options, link=link))
                    webtest.wait_for("the line back", lambda: host.metric("orvane_line_up", line=link) == 1,
                                     timeout=20)
                    gone = time.monotonic() - killed
                    self.assertEqual(host.stop(), 0, host.stderr())
                    lines = [json.loads(x) for x in host.stdout().splitlines()]
                    rounds = [o["lost_cycles"] for o in lines if o.get("note") == "line" and o["state"] == "up"]
                    self.assertEqual(len(rounds), 1, rounds)
                    self.assertGreaterEqual(rounds[0], gone / step - 2, (gone, step))
                    self.assertLessEqual(rounds[0], gone / step + 2, (gone, step))
                    # Each unit's share: the round the line went in is lost
                    # only by the units not yet polled in it.
                    lost = {o["unit"]: o["summary"].get("lost_to_line", 0) for o in lines if "summary" in o}
                    self.assertEqual(set(lost), set(range(1, units + 1)))
                    for s, n in lost.items():
                        self.assertIn(n, (rounds[0] - 1, rounds[0]), (s, lost))
                finally:
                    for sim in sims:
                        sim.kill()


class MissAtTheTimeOut(unittest.TestCase):
    """A unit that stops answering is told missed when its time-out ends;
    the line's silence that follows is waited for before the next request,
    not before the miss is told. A Ctrl-C in that silence ends the run with
    the miss counted."""

    def test_a_silent_unit_is_missed_at_its_time_out(self):
        timeout_ms = 4000
        master, slave = os.openpty()
        try:
            with webtest.temp_dir() as tmp:
                host = webtest.Host(tmp, "--rtu", os.ttyname(slave), "--json", "--timeout", str(timeout_ms),
                                    scenario=None, units=None)
                try:
                    # The first request on the wire: nobody answers it.
                    deadline = time.monotonic() + 20
                    asked = b""
                    while len(asked) < 8 and time.monotonic() < deadline:
                        if select.select([master], [], [], 0.5)[0]:
                            asked += os.read(master, 64)
                    self.assertGreaterEqual(len(asked), 8, asked)
                    asked_at = time.monotonic()
                    # Told within the time-out and half of it, where the
                    # silence after it would take another whole time-out.
                    webtest.wait_for("the miss on stdout", lambda: '"missed":true' in host.stdout(),
                                     timeout=1.5 * timeout_ms / 1000 - (time.monotonic() - asked_at), step=0.05)
                    host.proc.send_signal(signal.SIGINT)
                    host.proc.wait(timeout=20)
                finally:
                    code = host.stop()
                self.assertEqual(code, 0, host.stderr())
                lines = [json.loads(x) for x in host.stdout().splitlines()]
                missed = [o for o in lines if o.get("missed")]
                self.assertEqual([(o["reason_kind"], o["reason"]) for o in missed],
                                 [("no_answer", f"no answer (timeout {timeout_ms} ms)")])
                summary = [o["summary"] for o in lines if "summary" in o]
                self.assertEqual([(x["completed"], x["missed"]) for x in summary], [(0, 1)])
        finally:
            os.close(master)
            os.close(slave)


if __name__ == "__main__":
    unittest.main()
