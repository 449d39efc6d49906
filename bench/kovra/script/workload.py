"""The Python twin of workload.tavik: sqlite3 in WAL mode, synchronous=FULL, a 16 MiB page
cache, autocommit with explicit transactions for the insert batches.

  ROWS=100000 MODE=full|in_order|scrambled DB=/abs/path.sqlite python3 workload.py
"""
import os
import sqlite3
import time

n = int(os.environ["ROWS"])
mode = os.environ["MODE"]
db = sqlite3.connect(os.environ["DB"], isolation_level=None)
db.row_factory = sqlite3.Row
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("PRAGMA cache_size=-16384")
db.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
           "name TEXT NOT NULL, age INTEGER NOT NULL)")


def email(i):
    return "user%d@example.com" % (10000000 + i)


def ms():
    return time.monotonic_ns() // 1000000


def report(phase, t0, answer):
    print(phase, ms() - t0, answer, flush=True)


def count():
    return db.execute("SELECT COUNT(*) FROM users").fetchone()[0]


INSERT = "INSERT INTO users (id, email, name, age) VALUES (?, ?, ?, ?)"
step = 1 if mode == "in_order" else 7919
t = ms()
i = 0
while i < n:
    end = min(i + 100000, n)
    db.execute("BEGIN")
    for j in range(i, end):
        rid = j * step % n + 1
        db.execute(INSERT, (rid, email(rid), "name %d" % rid, rid % 90 + 10))
    db.execute("COMMIT")
    i = end
report("insert", t, count())
if mode != "full":
    raise SystemExit(0)

t = ms()
s = 0
for i in range(n):
    s += db.execute("SELECT * FROM users WHERE id = ?", (i * 104729 % n + 1,)).fetchone()["age"]
report("pk_read", t, s)

t = ms()
s = 0
for i in range(10000):
    s += db.execute("SELECT * FROM users WHERE email = ?",
                    (email(i * 15485863 % n + 1),)).fetchone()["id"]
report("email_read", t, s)

t = ms()
s = 0
for k in range(10):
    lo = k * (n // 10) + 1
    for row in db.execute("SELECT * FROM users WHERE id >= ? AND id < ?", (lo, lo + 10000)):
        s += row["age"]
report("range", t, s)

t = ms()
s = 0
for k in range(3):
    lo = k * (n // 3) + 1
    s += db.execute("UPDATE users SET age = ? WHERE id >= ? AND id < ?",
                    (20 + k, lo, lo + 10000)).rowcount
report("update", t, s)

t = ms()
for i in range(1, 301):
    db.execute(INSERT, (n + i, email(n + i), "late %d" % i, i % 90))
report("commit", t, count())

t = ms()
s = 0
for i in range(500):
    for row in db.execute("SELECT * FROM users WHERE email > ? ORDER BY email LIMIT 20",
                          (email(i * 7919 % n + 1),)):
        s += row["id"]
    for row in db.execute("SELECT * FROM users WHERE id < ? ORDER BY id DESC LIMIT 20",
                          (i * 7919 % n + 1,)):
        s += row["age"]
report("pages", t, s)

t = ms()
s = count()
for i in range(1000):
    lo = i * 7919 % n + 1
    s += db.execute("SELECT COUNT(*) FROM users WHERE id >= ? AND id < ?",
                    (lo, lo + 100)).fetchone()[0]
report("count", t, s)

t = ms()
lo = n // 2 + 1
s = db.execute("DELETE FROM users WHERE id >= ? AND id < ?", (lo, lo + 10000)).rowcount
for i in range(100):
    s += db.execute("DELETE FROM users WHERE email = ?",
                    (email(i * 15485863 % (n // 2) + 1),)).rowcount
report("delete", t, s)
db.close()
