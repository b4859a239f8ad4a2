#!/usr/bin/python3
"""Hostile peers for the tests: small servers that misbehave on purpose.

    hostile_peer.py SUBCOMMAND --port N [options]

Each subcommand listens on 127.0.0.1:N, prints "listening N" once it accepts
connections, and then one line per event ("accepted", "client-closed sent=...")
on standard output, flushed at once, so that a fixture can wait for them.
Connections are served one thread each until the process is stopped.

A further peer is one function taking (conn, args, log) and one entry in
SUBCOMMANDS with its own options.
"""
import argparse
import socket
import sys
import threading

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
# Options the client has no use for, and two it takes: every request is
# answered, so each one costs the client a reply.
TELNET_OPTIONS = [24, 31, 32, 33, 34, 35, 36, 39, 1, 3]

LOG_LOCK = threading.Lock()


def log(text):
    with LOG_LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def send_all_counting(conn, block, limit, counter):
    """Sends block again and again until limit bytes (0: no limit) or the client goes."""
    try:
        while limit == 0 or counter[0] < limit:
            conn.sendall(block)
            counter[0] += len(block)
        return True
    except OSError:
        return False


# --- Telnet ---------------------------------------------------------------

def telnet_flood(conn, args, _log):
    """Greets, then asks for options without end and never reads (mode flood),
    turns the window size on and off and asks for the terminal type without
    end, never reading (mode terminal: a full terminal answers each), or
    greets and then neither reads nor sends (mode silent)."""
    sent = [0]
    conn.sendall(b"hostile-ready\r\n")
    if args.mode == "silent":
        # Never reads: what the client types piles up in the kernel buffers.
        threading.Event().wait()
        return
    block = bytearray()
    while len(block) < 65536:
        if args.mode == "terminal":
            block += bytes([IAC, DO, 31, IAC, DONT, 31, IAC, 250, 24, 1, IAC, 240])
            continue
        for opt in TELNET_OPTIONS:
            block += bytes([IAC, DO, opt, IAC, WILL, opt])
    ok = send_all_counting(conn, bytes(block), args.limit, sent)
    log("client-closed sent=%d" % sent[0] if not ok else "flood-done sent=%d" % sent[0])
    if ok:
        threading.Event().wait()


# --- FTP ------------------------------------------------------------------

def listing_lines(args):
    """The LIST answer as blocks of bytes, per --listing."""
    yield b"drwxr-xr-x 2 owner group 4096 Jan 01 12:00 docs\r\n"
    yield b"-rw-r--r-- 1 owner group 5 Jan 01 12:00 notes.txt\r\n"
    if args.listing == "endless-line":
        yield b"-rw-r--r-- 1 owner group 5 Jan 01 12:00 "
        block = b"A" * 65536
        while True:
            yield block
    else:
        pad = b"n" * args.name_bytes
        for i in range(args.count):
            yield b"-rw-r--r-- 1 owner group 5 Jan 01 12:00 %s%d\r\n" % (pad, i)


def send_listing(data_conn, args):
    sent = 0
    pending = []
    pending_size = 0
    try:
        for part in listing_lines(args):
            pending.append(part)
            pending_size += len(part)
            if pending_size >= 65536:
                data_conn.sendall(b"".join(pending))
                sent += pending_size
                pending, pending_size = [], 0
        if pending:
            data_conn.sendall(b"".join(pending))
            sent += pending_size
        return True, sent
    except OSError:
        return False, sent


def ftp_list(conn, args, _log):
    """A plain FTP server just good enough for libcurl's login and LIST; the
    listing is what --listing says. With --greeting endless it never ends its
    greeting instead."""
    f = conn.makefile("rb")

    def reply(text):
        conn.sendall(text.encode() + b"\r\n")

    if args.greeting == "endless":
        sent = [0]
        ok = send_all_counting(conn, b"220-" + b"g" * 200 + b"\r\n", 0, sent)
        log("client-closed sent=%d" % sent[0] if not ok else "greeting-done")
        return
    reply("220 hostile ready")
    try:
        serve_ftp_commands(conn, f, reply, args)
    except OSError:
        pass  # a reset is a close too
    log("control-closed")


def serve_ftp_commands(conn, f, reply, args):
    data_listener = None
    while True:
        line = f.readline(4096)
        if not line:
            return
        cmd, _, arg = line.decode("latin-1").strip().partition(" ")
        cmd = cmd.upper()
        if cmd == "USER":
            reply("331 password please")
        elif cmd == "PASS":
            reply("230 logged in")
        elif cmd == "PWD":
            reply('257 "/" is the folder')
        elif cmd == "CWD":
            reply("250 ok")
        elif cmd == "TYPE":
            reply("200 ok")
        elif cmd == "SYST":
            reply("215 UNIX Type: L8")
        elif cmd in ("EPSV", "PASV"):
            if data_listener:
                data_listener.close()
            data_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            if cmd == "EPSV":
                reply("229 Entering Extended Passive Mode (|||%d|)" % port)
            else:
                reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
        elif cmd in ("LIST", "NLST"):
            if not data_listener:
                reply("425 no data connection")
                continue
            data_listener.settimeout(10)
            try:
                data_conn, _ = data_listener.accept()
            except OSError:
                reply("425 no data connection")
                continue
            data_listener.close()
            data_listener = None
            reply("150 here it comes")
            log("listing-started")
            ok, sent = send_listing(data_conn, args)
            data_conn.close()
            log(("listing-done sent=%d" if ok else "data-closed sent=%d") % sent)
            reply("226 done" if ok else "426 cut off")
        elif cmd == "QUIT":
            reply("221 bye")
            log("quit")
            return
        else:
            reply("502 not here")


def ftps_cert(conn, args, _log):
    """An FTP server that takes AUTH TLS and shows the certificate in
    --cert (key in --key), whatever it is; after the handshake it refuses the
    login, so a client that accepted the certificate learns nothing more."""
    import ssl
    conn.sendall(b"220 hostile ftps ready\r\n")
    f = conn.makefile("rb")
    line = f.readline(4096)
    if not line.upper().startswith(b"AUTH TLS"):
        conn.sendall(b"530 TLS first\r\n")
        log("no-auth-tls")
        return
    conn.sendall(b"234 go ahead\r\n")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as e:
        log("handshake-failed %s" % e.__class__.__name__)
        return
    log("handshake-done")
    tls.sendall(b"530 no logins here\r\n")
    tls.close()


# --- Common ---------------------------------------------------------------

def telnet_options(p):
    p.add_argument("--mode", choices=["flood", "terminal", "silent"], default="flood")
    p.add_argument("--limit", type=int, default=0, help="bytes to flood, 0: no end")


def ftp_options(p):
    p.add_argument("--listing", choices=["endless-line", "lines"], default="endless-line")
    p.add_argument("--count", type=int, default=10, help="lines of a 'lines' listing")
    p.add_argument("--name-bytes", type=int, default=8, help="name length in a 'lines' listing")
    p.add_argument("--greeting", choices=["normal", "endless"], default="normal")


def ftps_cert_options(p):
    p.add_argument("--cert", required=True, help="PEM certificate the server shows")
    p.add_argument("--key", required=True, help="its PEM private key")


SUBCOMMANDS = {
    "telnet-flood": (telnet_flood, telnet_options),
    "ftp-list": (ftp_list, ftp_options),
    "ftps-cert": (ftps_cert, ftps_cert_options),
}


def serve(handler, args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    log("listening %d" % listener.getsockname()[1])

    def run(conn):
        log("accepted")
        try:
            handler(conn, args, log)
        except OSError as e:
            log("connection-error %s" % e)
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name, (_, add_options) in SUBCOMMANDS.items():
        p = sub.add_parser(name)
        p.add_argument("--port", type=int, required=True)
        add_options(p)
    args = parser.parse_args()
    serve(SUBCOMMANDS[args.command][0], args)


if __name__ == "__main__":
    main()
