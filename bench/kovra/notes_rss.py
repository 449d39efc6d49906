"""Posts notes to the notes example one request at a time (each request inserts one note
through the script connector), reads the home page every EVERY notes, and prints the server's
resident memory at each of those points. Used by notes_rss.sh."""
import http.client
import sys
import time
import urllib.parse


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    port, pid, notes, every = (int(a) for a in sys.argv[1:5])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": "localhost", "Content-Type": "application/x-www-form-urlencoded"}
    errors = 0
    start = time.time()
    print("| notes | RSS KiB | s |")
    print("|---|---|---|")
    for i in range(1, notes + 1):
        body = urllib.parse.urlencode(
            {"topic": f"topic-{i % 100:02d}", "body": f"lorem ipsum dolor sit amet {i}" * 3})
        conn.request("POST", "/notes", body, headers)
        r = conn.getresponse()
        r.read()
        if r.status != 303:
            errors += 1
        if i % every == 0:
            conn.request("GET", "/", headers={"Host": "localhost"})
            r = conn.getresponse()
            page = r.read()
            if r.status != 200 or b"lorem ipsum" not in page:
                errors += 1
            print(f"| {i} | {rss_kib(pid)} | {time.time() - start:.0f} |", flush=True)
    print(f"errors: {errors}")
    return 1 if errors else 0


sys.exit(main())
