#!/usr/bin/python3
"""A stand-in for the backend's object storage on 127.0.0.1, for the
end-to-end tests: the two calls the agent makes, on the paths it makes them.

  POST /storage/v1/object/vault/family/<family>/<doc>/<blob>   (x-upsert: false)
  GET  /storage/v1/object/authenticated/vault/family/<family>/<doc>/<blob>

Both need "Authorization: Bearer <token>" and "apikey: <key>" equal to the
values given on the command line (401 otherwise). A second upload of the same
object answers 409 with a body holding "statusCode":"409", as the real
service does; an unknown object answers 404. Objects live in memory, or in
--dir when given (so a restarted stub keeps them).

  storage_stub.py --token T --apikey K [--dir D] [--port P] [--verbose]
                  [--trickle SECONDS]

Writes "storage-stub: escuchando en 127.0.0.1:<port>" on standard error once
it listens, and with --verbose "storage-stub: <METHOD> <path> <status>" per
request.

With --trickle, a backend too slow to use but never silent: every accepted
request is answered 200 with a body of a million bytes announced, one byte
every 0.1 s, for at most SECONDS; with --verbose "storage-stub: goteo
<METHOD> <path>" when it starts.

A gate for the tests, on paths no agent asks for: after "POST /stub/hold"
every download waits before it is answered, writing "storage-stub: retenido
<n> GET <path>" as it begins to wait (n counts the downloads held so far,
from 1), until "POST /stub/release" lets every waiting download go on and
stops holding new ones (at most 30 s each).
"""
import argparse
import http.server
import os
import re
import sys
import threading
import time

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
UPLOAD = re.compile("^/storage/v1/object/vault/family/(%s)/(%s)/(%s)$" % (UUID, UUID, UUID))
DOWNLOAD = re.compile("^/storage/v1/object/authenticated/vault/family/(%s)/(%s)/(%s)$" % (UUID, UUID, UUID))


HOLD_LIMIT = 30.0


class Gate:
    """Holds downloads from "/stub/hold" until "/stub/release"."""

    def __init__(self):
        self.cv = threading.Condition()
        self.holding = False
        self.releases = 0
        self.held = 0

    def hold(self):
        with self.cv:
            self.holding = True

    def release(self):
        with self.cv:
            self.holding = False
            self.releases += 1
            self.cv.notify_all()

    def wait(self, path):
        with self.cv:
            if not self.holding:
                return
            self.held += 1
            sys.stderr.write("storage-stub: retenido %d GET %s\n" % (self.held, path))
            sys.stderr.flush()
            seen = self.releases
            self.cv.wait_for(lambda: self.releases != seen, HOLD_LIMIT)


class Objects:
    def __init__(self, folder):
        self.folder = folder
        self.memory = {}
        self.lock = threading.Lock()

    def _file(self, key):
        return os.path.join(self.folder, "_".join(key))

    def get(self, key):
        with self.lock:
            if self.folder is None:
                return self.memory.get(key)
            try:
                with open(self._file(key), "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return None

    def put_new(self, key, data):
        with self.lock:
            if self.folder is None:
                if key in self.memory:
                    return False
                self.memory[key] = data
                return True
            path = self._file(key)
            if os.path.exists(path):
                return False
            with open(path + ".part", "wb") as f:
                f.write(data)
            os.replace(path + ".part", path)
            return True


def make_handler(args, objects, gate):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def answer(self, status, body=b"", ctype="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            if args.verbose:
                sys.stderr.write("storage-stub: %s %s %d\n" % (self.command, self.path, status))
                sys.stderr.flush()
            self.close_connection = True

        def trickle(self):
            if args.verbose:
                sys.stderr.write("storage-stub: goteo %s %s\n" % (self.command, self.path))
                sys.stderr.flush()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "1000000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            until = time.monotonic() + args.trickle
            try:
                while time.monotonic() < until:
                    self.wfile.write(b"z")
                    self.wfile.flush()
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def authorised(self):
            return (self.headers.get("Authorization") == "Bearer " + args.token
                    and self.headers.get("apikey") == args.apikey)

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_GET(self):
            m = DOWNLOAD.match(self.path)
            if not m:
                return self.answer(400, b'{"statusCode":"400","error":"bad path"}')
            if not self.authorised():
                return self.answer(401, b'{"statusCode":"401","error":"Unauthorized"}')
            if args.trickle:
                return self.trickle()
            gate.wait(self.path)
            data = objects.get(m.groups())
            try:
                if data is None:
                    return self.answer(404, b'{"statusCode":"404","error":"not_found"}')
                self.answer(200, data, "application/octet-stream")
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent gave up while the download was held

        def do_POST(self):
            data = self.body()
            if self.path == "/stub/hold":
                gate.hold()
                return self.answer(200, b"{}")
            if self.path == "/stub/release":
                gate.release()
                return self.answer(200, b"{}")
            m = UPLOAD.match(self.path)
            if not m:
                return self.answer(400, b'{"statusCode":"400","error":"bad path"}')
            if not self.authorised():
                return self.answer(401, b'{"statusCode":"401","error":"Unauthorized"}')
            if self.headers.get("x-upsert") != "false":
                return self.answer(400, b'{"statusCode":"400","error":"x-upsert"}')
            if args.trickle:
                return self.trickle()
            if not objects.put_new(m.groups(), data):
                return self.answer(409, b'{"statusCode":"409","error":"Duplicate","message":"The resource already exists"}')
            self.answer(200, ('{"Key":"vault/family/%s/%s/%s"}' % m.groups()).encode())

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--token", required=True)
    p.add_argument("--apikey", required=True)
    p.add_argument("--dir")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--trickle", type=float, default=0)
    args = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args, Objects(args.dir), Gate()))
    sys.stderr.write("storage-stub: escuchando en 127.0.0.1:%d\n" % server.server_address[1])
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
