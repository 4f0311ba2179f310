"""Clients that go on writing while the router is told to stop, and the check of what the next
start holds.

  stop_under_load.py load API WWW FTP SCRATCH
      Four API clients add address-list rows in loops, a REST client adds more with PUT and
      another deletes prepared rows, an FTP client uploads files. Once every client has had
      writes answered, "going" is printed: the caller then stops the router. Each client goes on
      until the router's port refuses connections, keeping what was answered as done and every
      failure it met; SCRATCH/answered.json gets both, and "done" is printed.
  stop_under_load.py check API WWW FTP SCRATCH
      Against the restarted router: every answered add and upload is there, every answered
      delete is gone, and every failure was a refusal of a router that is not running or the
      end of the connection. Prints "ok", or what is wrong.
"""
import base64
import ftplib
import http.client
import io
import json
import sys
import threading
import time

import librouteros
from librouteros.exceptions import ConnectionClosed, ProtocolError

NOT_RUNNING = "router is not running"
API_CLIENTS = 4
# Writes each client has answered before the stop is asked for: all of them are working.
WARM = 10
# Only a hang ends a client this way.
LIMIT = 120.0

mode, api_port, www_port, ftp_port, scratch = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                               int(sys.argv[4]), sys.argv[5])


class Gone(Exception):
    """The router's port refuses connections: the process has ended."""


def api_login():
    return librouteros.connect(host="127.0.0.1", username="admin", password="", port=api_port,
                               timeout=20)


def rest(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", www_port, timeout=20)
    try:
        conn.request(method, "/rest" + path,
                     body=None if body is None else json.dumps(body),
                     headers={"Authorization": "Basic " + base64.b64encode(b"admin:").decode(),
                              "Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, r.getheader("Retry-After"), r.read().decode()
    finally:
        conn.close()


class Client(threading.Thread):
    """One client's loop: answered writes go to done, refusals are counted, anything else
    is kept in odd."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name = name
        self.done = []
        self.refused = 0
        self.odd = []
        self.ended = False

    def run(self):
        deadline = time.time() + LIMIT
        i = 0
        while time.time() < deadline:
            try:
                if self.write(i):
                    i += 1
            except Gone:
                break
            except Exception as e:  # noqa: BLE001 - every failure is judged below
                if isinstance(e, ConnectionRefusedError):
                    break
                if not self.connection_end(e):
                    self.odd.append("%s: %r" % (self.name, e))
                    break
                # The write may or may not have been made: the next one is another.
                i += 1
                self.reset()
                # A router that no longer runs refuses again at once: no need to hammer it.
                time.sleep(0.02)
        self.ended = True

    @staticmethod
    def connection_end(e):
        # A router that no longer runs also closes a new FTP connection without a greeting.
        return isinstance(e, (OSError, EOFError, http.client.HTTPException, ConnectionClosed))

    def reset(self):
        pass


class ApiAdder(Client):
    def __init__(self, k):
        super().__init__("api%d" % k)
        self.k = k
        self.api = None

    def reset(self):
        self.api = None

    def write(self, i):
        if self.api is None:
            try:
                self.api = api_login()
            except ProtocolError as e:
                return self.refusal(e)
        address = "10.%d.%d.%d" % (self.k + 1, i // 250, i % 250 + 1)
        try:
            self.api.path("ip", "firewall", "address-list").add(list=self.name, address=address)
        except ProtocolError as e:
            return self.refusal(e)
        self.done.append(address)
        return True

    def refusal(self, e):
        if NOT_RUNNING not in str(e):
            raise RuntimeError("api trap %s" % e)
        self.refused += 1
        self.api = None
        time.sleep(0.02)
        return False


class RestClient(Client):
    def answer(self, status, retry, text, want):
        if status == want:
            return True
        if status == 503 and retry == "1" and NOT_RUNNING in text:
            self.refused += 1
            time.sleep(0.02)
            return False
        raise RuntimeError("rest answered %s (Retry-After %s): %s" % (status, retry, text))


class RestAdder(RestClient):
    def write(self, i):
        address = "10.9.%d.%d" % (i // 250, i % 250 + 1)
        if not self.answer(*rest("PUT", "/ip/firewall/address-list",
                                 {"list": "rest", "address": address}), 201):
            return False
        self.done.append(address)
        return True


class RestDeleter(RestClient):
    def __init__(self, rows):
        super().__init__("rest-delete")
        self.rows = rows

    def write(self, i):
        if i >= len(self.rows):
            # Every prepared row is gone; the client goes on reading until the end.
            self.answer(*rest("GET", "/system/identity"), 200)
            time.sleep(0.01)
            return False
        row = self.rows[i]
        if not self.answer(*rest("DELETE", "/ip/firewall/address-list/" + row[".id"]), 204):
            return False
        self.done.append(row["address"])
        return True


class FtpUploader(Client):
    def __init__(self):
        super().__init__("ftp")
        self.ftp = None

    def reset(self):
        self.ftp = None

    def write(self, i):
        if self.ftp is None:
            ftp = ftplib.FTP(timeout=20)
            ftp.connect("127.0.0.1", ftp_port)
            ftp.login("admin", "")
            self.ftp = ftp
        name = "up%d.txt" % i
        try:
            self.ftp.storbinary("STOR " + name, io.BytesIO(("content %d\n" % i).encode()))
        except ftplib.error_perm as e:
            if NOT_RUNNING not in str(e):
                raise RuntimeError("ftp refused %s" % e)
            self.refused += 1
            return False
        self.done.append(name)
        return True


def load():
    api = api_login()
    rows = api.path("ip", "firewall", "address-list")
    for n in range(400):
        rows.add(list="gone", address="10.8.%d.%d" % (n // 250, n % 250 + 1))
    prepared = [r for r in rows if r["list"] == "gone"]
    api.close()
    clients = [ApiAdder(k) for k in range(API_CLIENTS)]
    clients += [RestAdder("rest-add"), RestDeleter(prepared), FtpUploader()]
    for c in clients:
        c.start()
    deadline = time.time() + LIMIT
    while any(len(c.done) < WARM and not c.ended for c in clients) and time.time() < deadline:
        time.sleep(0.01)
    print("going", flush=True)
    for c in clients:
        c.join(LIMIT)
    with open(scratch + "/answered.json", "w") as f:
        json.dump({c.name: {"done": c.done, "refused": c.refused, "odd": c.odd,
                            "ended": c.ended} for c in clients}, f)
    print("done", flush=True)


def check():
    with open(scratch + "/answered.json") as f:
        answered = json.load(f)
    wrong = []
    for name, c in answered.items():
        wrong += c["odd"]
        if not c["ended"]:
            wrong.append("%s never saw the router go" % name)
        if len(c["done"]) < WARM and name != "rest-delete":
            wrong.append("%s had only %d writes answered" % (name, len(c["done"])))
    api = api_login()
    held = {}
    for r in api.path("ip", "firewall", "address-list"):
        held.setdefault(r["list"], set()).add(r["address"])
    for k in range(API_CLIENTS):
        name = "api%d" % k
        lost = [a for a in answered[name]["done"] if a not in held.get(name, set())]
        if lost:
            wrong.append("%s: %d answered adds lost, such as %s" % (name, len(lost), lost[:3]))
    lost = [a for a in answered["rest-add"]["done"] if a not in held.get("rest", set())]
    if lost:
        wrong.append("rest: %d answered adds lost, such as %s" % (len(lost), lost[:3]))
    back = [a for a in answered["rest-delete"]["done"] if a in held.get("gone", set())]
    if back:
        wrong.append("rest: %d answered deletes came back, such as %s" % (len(back), back[:3]))
    ftp = ftplib.FTP(timeout=20)
    ftp.connect("127.0.0.1", ftp_port)
    ftp.login("admin", "")
    lost = []
    for name in answered["ftp"]["done"]:
        got = io.BytesIO()
        try:
            ftp.retrbinary("RETR " + name, got.write)
        except ftplib.error_perm:
            pass
        if got.getvalue() != ("content %s\n" % name[2:-4]).encode():
            lost.append(name)
    if lost:
        wrong.append("ftp: %d answered uploads lost, such as %s" % (len(lost), lost[:3]))
    print("\n".join(wrong) if wrong else "ok")


load() if mode == "load" else check()
