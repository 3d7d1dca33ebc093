#!/usr/bin/env python3
"""Writes a large history file for the query benchmark: rows as orvane-host
saves them (one 150-byte record per unit and round), for one or more data
ids at a fixed interval, in a file laid out as a history made before the
time index existed (the first orvane-host to open it adds the index). The
rows go in from one SQL statement inside SQLite, so a year at one second
(31.5 million rows, about 6 GB) takes a minute rather than hours.

    scripts/history-generate.py FILE --rows 2000000 [--every 16] [--units 1]
    scripts/history-generate.py FILE --days 365 --every 60 --units 247

Each record's register 1 goes round 1, 2, 3, 4, register 26 stays 230, and
one round a day (the one at 12:00) register 1 reads 9999:
a spike a chart of a year should still show. With --jump the clock goes back
a day halfway through, as a gateway's clock does at boot before it is set.
"""
import argparse
import datetime
import os
import sqlite3
import sys
import time

APPLICATION_ID = 0x4F525648
RECORD_SIZE = 150


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("file")
    p.add_argument("--rows", type=int, help="rounds in all (else --days)")
    p.add_argument("--days", type=float, default=365)
    p.add_argument("--every", type=int, default=1, help="seconds between rounds")
    p.add_argument("--units", type=int, default=1, help="data ids 7, 8, ... one row each a round")
    p.add_argument("--start", default="2026-01-01T00:00:00")
    p.add_argument("--jump", action="store_true", help="the clock goes back a day halfway through")
    a = p.parse_args()
    if os.path.exists(a.file):
        sys.exit(f"{a.file}: already there; give a new file")
    rounds = a.rows if a.rows else int(a.days * 86400 / a.every)
    start = int(datetime.datetime.fromisoformat(a.start).replace(tzinfo=datetime.timezone.utc).timestamp())
    began = time.monotonic()
    db = sqlite3.connect(a.file, isolation_level=None)
    # No log while the rows go in (a log would hold all of them once more
    # until folded back); the file is a host's, in WAL mode, once they are in.
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA cache_size = -262144")
    db.execute("CREATE TABLE records(id INTEGER PRIMARY KEY, time TEXT NOT NULL, data_id INTEGER NOT NULL,"
               " record BLOB NOT NULL)")
    db.execute("CREATE INDEX records_by_data_id ON records(data_id, id)")
    db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
    db.execute("PRAGMA user_version = 1")
    # The record: data id 7 (4 bytes), register 0 (2), register 1 (2), then
    # 230 in every register after (little-endian pairs) and the rest.
    tail = bytes([230, 0] * ((RECORD_SIZE - 8) // 2))
    jump_at = rounds // 2 if a.jump else rounds + 1
    db.execute("BEGIN")
    db.execute(
        """
        WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r WHERE n + 1 < :rounds),
        u(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM u WHERE k + 1 < :units)
        INSERT INTO records(time, data_id, record)
        SELECT strftime('%Y-%m-%dT%H:%M:%S', :start + n * :every - (CASE WHEN n >= :jump THEN 86400 ELSE 0 END),
                        'unixepoch'),
               7 + k,
               CAST(X'070000000000' ||
               (CASE WHEN (:start + n * :every) % 86400 BETWEEN 43200 AND 43200 + :every - 1
                     THEN X'0F27' ELSE substr(X'0100020003000400', 1 + (n % 4) * 2, 2) END) || :tail AS BLOB)
        FROM r CROSS JOIN u
        """,
        {"rounds": rounds, "units": a.units, "start": start, "every": a.every, "jump": jump_at, "tail": tail})
    db.execute("COMMIT")
    db.execute("PRAGMA journal_mode = WAL")
    db.close()
    size = os.path.getsize(a.file)
    print(f"{a.file}: {rounds * a.units} rows ({a.units} data ids from 7, every {a.every} s from {a.start}), "
          f"{size / 1e6:.0f} MB in {time.monotonic() - began:.1f} s")


if __name__ == "__main__":
    main()
