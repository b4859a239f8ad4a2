#!/usr/bin/python3
"""An SFTP server that lies: OpenSSH's own sftp-server behind a proxy that
rewrites what it answers, as a compromised server would.

sshd starts it as the subsystem of a test server ("Subsystem sftp
/usr/bin/python3 hostile_sftp.py CONFIG"). CONFIG is a JSON file:

  {
    "log": "/path/requests.log",      # one line per request: TYPE id path...
    "inject": [                       # extra rows of every listing of "in"
      {"in": "/abs/dir" | "/abs/dir/*" | "*",
                                      # "/abs/dir/*": it and every folder below; "*": all
       "name": "../../x",             # the name as the server sends it
       "type": "file" | "dir" | "link",
       "backing": "/abs/real/path",   # what reads of that name get (optional)
       "target": "..."}               # what READLINK of a link answers
    ],
    "replies": {"op": "READ", "after": 2,     # op: a request type, EXTENDED too
                "mode": "wrong-id" | "drop" | "duplicate"}
  }

Requests by path for an injected row, or for a path below an injected
folder, are served from its backing path (the first row, when a folder
lists a name twice);
requests that would change the server (remove, rename, write, ...) on an
injected row are refused, so a test never has a real file removed through
a name that points elsewhere.
"""
import json
import os
import struct
import subprocess
import sys
import threading

SFTP_SERVER = "/usr/lib/openssh/sftp-server"

INIT, VERSION = 1, 2
OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME = 11, 12, 13, 14, 15, 16, 17, 18
READLINK, SYMLINK = 19, 20
EXTENDED = 200
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
NAMES = {v: k for k, v in dict(
    OPEN=OPEN, CLOSE=CLOSE, READ=READ, WRITE=WRITE, LSTAT=LSTAT, FSTAT=FSTAT,
    SETSTAT=SETSTAT, FSETSTAT=FSETSTAT, OPENDIR=OPENDIR, READDIR=READDIR, REMOVE=REMOVE,
    MKDIR=MKDIR, RMDIR=RMDIR, REALPATH=REALPATH, STAT=STAT, RENAME=RENAME,
    READLINK=READLINK, SYMLINK=SYMLINK, EXTENDED=EXTENDED).items()}
# Requests whose first field is a path.
PATH_FIRST = {OPEN, LSTAT, SETSTAT, OPENDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME,
              READLINK}
CHANGES = {REMOVE, MKDIR, RMDIR, RENAME, SETSTAT, SYMLINK}
FX_OK, FX_EOF, FX_PERMISSION_DENIED = 0, 1, 3
O_WRITE = 0x02


def read_exact(f, n):
    buf = b""
    while len(buf) < n:
        chunk = f.read(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_packet(f):
    head = read_exact(f, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    return read_exact(f, length)


def pack_string(b):
    return struct.pack(">I", len(b)) + b


def get_string(body, at):
    (n,) = struct.unpack_from(">I", body, at)
    return body[at + 4:at + 4 + n], at + 4 + n


class Proxy:
    def __init__(self, config):
        self.inject = config.get("inject", [])
        self.replies = config.get("replies")
        self.log = open(config["log"], "a", buffering=1) if config.get("log") else None
        self.out = sys.stdout.buffer
        self.out_lock = threading.Lock()
        self.pending = {}        # id -> (type, path or handle)
        self.dir_handles = {}    # handle -> listed path
        self.injected = set()    # handles whose listing got its extra rows
        self.rows = {}           # joined path of an injected row -> row
        self.seen = {}           # op -> replies seen
        self.lock = threading.Lock()
        self.server = subprocess.Popen([SFTP_SERVER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE)

    def send(self, body):
        with self.out_lock:
            self.out.write(struct.pack(">I", len(body)) + body)
            self.out.flush()

    def status(self, rid, code, text):
        self.send(struct.pack(">BII", STATUS, rid, code) + pack_string(text.encode()) +
                  pack_string(b""))

    @staticmethod
    def listed_in(where, folder):
        d = folder.rstrip("/")
        if where == "*":
            return True
        if where.endswith("/*"):
            top = where[:-2].rstrip("/")
            return d == top or d.startswith(top + "/")
        return where.rstrip("/") == d

    def rows_for(self, listed):
        d = listed.decode("utf-8", "surrogateescape")
        return [r for r in self.inject if self.listed_in(r["in"], d)]

    def row_of(self, path):
        """The injected row a request path names, and the rest of the path
        when it lies below an injected folder: a row this process listed,
        else the first row whose folder and name make up the path (a
        transfer's own channel has listed nothing)."""
        if path in self.rows:
            return self.rows[path], b""
        for base, r in self.rows.items():
            if r["type"] == "dir" and r.get("backing") and path.startswith(base + b"/"):
                return r, path[len(base):]
        p = path.decode("utf-8", "surrogateescape")
        for r in self.inject:
            name = r["name"]
            if r["in"] == "*" or not name:
                continue
            if p.endswith("/" + name) and self.listed_in(r["in"], p[:len(p) - len(name) - 1]):
                return r, b""
            if r["type"] != "dir" or not r.get("backing"):
                continue
            at = p.find("/" + name + "/")
            while at >= 0:
                if self.listed_in(r["in"], p[:at]):
                    return r, p[at + 1 + len(name):].encode("utf-8", "surrogateescape")
                at = p.find("/" + name + "/", at + 1)
        return None, b""

    def remember_rows(self, listed, rows):
        for r in rows:
            name = r["name"].encode("utf-8", "surrogateescape")
            for base in {listed, listed.rstrip(b"/")}:
                # A name listed twice: requests by that path go to the first row.
                self.rows.setdefault(base + b"/" + name, r)

    @staticmethod
    def attrs(row):
        kind = row["type"]
        size, mode = 0, 0o100644
        if kind == "dir":
            mode = 0o040755
        elif kind == "link":
            mode = 0o120777
        backing = row.get("backing")
        if backing and kind == "file":
            try:
                size = os.stat(backing).st_size
            except OSError:
                pass
        return struct.pack(">IQII", 0x1 | 0x4 | 0x8, size, mode, 1700000000) + \
            struct.pack(">I", 1700000000)

    def name_entries(self, rows):
        out = b""
        for r in rows:
            name = r["name"].encode("utf-8", "surrogateescape")
            kind = {"dir": "d", "link": "l"}.get(r["type"], "-")
            longname = (kind + "rw-r--r--    1 0 0 0 Jan  1 00:00 ").encode() + name
            out += pack_string(name) + pack_string(longname) + self.attrs(r)
        return out

    # Client to server.
    def requests(self):
        src = sys.stdin.buffer
        while True:
            body = read_packet(src)
            if body is None:
                break
            kind = body[0]
            if kind == INIT:
                self.forward(body)
                continue
            (rid,) = struct.unpack_from(">I", body, 1)
            first = None
            if kind in PATH_FIRST or kind == READDIR or kind == SYMLINK:
                first, after = get_string(body, 5)
            if self.log:
                self.log.write("%s %d %r\n" % (NAMES.get(kind, kind), rid, first))
            with self.lock:
                row, rest = self.row_of(first) if kind in PATH_FIRST or kind == SYMLINK \
                    else (None, b"")
            writes = kind == OPEN and (struct.unpack_from(">I", body, after)[0] & O_WRITE)
            if row is not None and (kind in CHANGES or writes):
                self.status(rid, FX_PERMISSION_DENIED, "refused by the test server")
                continue
            if row is not None and kind == READLINK and row["type"] == "link" and not rest:
                target = row.get("target", "").encode("utf-8", "surrogateescape")
                self.send(struct.pack(">BII", NAME, rid, 1) + pack_string(target) +
                          pack_string(target) + struct.pack(">I", 0))
                continue
            if row is not None and kind in (LSTAT, STAT) and not row.get("backing") and not rest:
                self.send(struct.pack(">BI", ATTRS, rid) + self.attrs(row))
                continue
            if row is not None and row.get("backing"):
                body = body[:5] + pack_string(row["backing"].encode() + rest) + body[after:]
            with self.lock:
                self.pending[rid] = (kind, first)
            self.forward(body)
        self.server.stdin.close()

    def forward(self, body):
        self.server.stdin.write(struct.pack(">I", len(body)) + body)
        self.server.stdin.flush()

    # Server to client.
    def answers(self):
        src = self.server.stdout
        while True:
            body = read_packet(src)
            if body is None:
                break
            kind = body[0]
            if kind == VERSION:
                self.send(body)
                continue
            (rid,) = struct.unpack_from(">I", body, 1)
            with self.lock:
                asked, arg = self.pending.pop(rid, (None, None))
                if asked == OPENDIR and kind == HANDLE:
                    handle, _ = get_string(body, 5)
                    self.dir_handles[handle] = arg
                    # sftp-server hands out a closed handle's number again.
                    self.injected.discard(handle)
                rows = []
                if asked == READDIR and arg not in self.injected and arg in self.dir_handles:
                    self.injected.add(arg)
                    listed = self.dir_handles[arg]
                    rows = self.rows_for(listed)
                    self.remember_rows(listed, rows)
            if rows and kind == NAME:
                (count,) = struct.unpack_from(">I", body, 5)
                body = struct.pack(">BII", NAME, rid, count + len(rows)) + body[9:] + \
                    self.name_entries(rows)
            elif rows and kind == STATUS:
                body = struct.pack(">BII", NAME, rid, len(rows)) + self.name_entries(rows)
            self.answer(asked, rid, body)
        sys.stdout.buffer.close()

    def answer(self, asked, rid, body):
        rule = self.replies
        if rule and NAMES.get(asked) == rule["op"]:
            with self.lock:
                n = self.seen.get(asked, 0) + 1
                self.seen[asked] = n
            if n > rule.get("after", 0):
                mode = rule["mode"]
                if mode == "drop":
                    return
                if mode == "wrong-id":
                    body = body[:1] + struct.pack(">I", (rid + 0x10000000) & 0xffffffff) + body[5:]
                elif mode == "duplicate":
                    self.send(body)
        self.send(body)


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    proxy = Proxy(config)
    t = threading.Thread(target=proxy.answers, daemon=True)
    t.start()
    proxy.requests()
    t.join(timeout=5)


if __name__ == "__main__":
    main()
