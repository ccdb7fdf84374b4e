#!/usr/bin/python3
"""An HTTP server on loopback that misbehaves on purpose, for the end-to-end
tests of hostile servers. Prints its port on the first line of stdout, then
serves until it is killed.

    hostileserver.py endless [LIMIT]   200 without a length, a body that does
                                       not end (stops after LIMIT bytes,
                                       default 100 MiB, so that a client
                                       without a limit of its own cannot fill
                                       the disk)
    hostileserver.py hang              reads the request, never answers
    hostileserver.py files ROOT ANSWER serves the files below ROOT; the first
                                       request of a file over 16 KiB without
                                       a range gets half the body, then the
                                       connection closes; a range request
                                       (bytes=N-) gets the ANSWER:
        resume      206 with the rest from N, as RFC 7233 says
        wrongstart  206 with the body from N + 1, and a range saying so
        refuse      416
        whole       200 with the whole file
"""
import os
import re
import socket
import sys
import threading

MODE = sys.argv[1]
LIMIT = int(sys.argv[2]) if MODE == "endless" and len(sys.argv) > 2 else 100 << 20
ROOT = os.path.realpath(sys.argv[2]) if MODE == "files" else ""
ANSWER = sys.argv[3] if MODE == "files" else ""
CUT_ABOVE = 16 << 10
cut_done = set()
cut_lock = threading.Lock()


def send_head(conn, status, headers):
    head = "HTTP/1.1 %s\r\nConnection: close\r\n" % status
    head += "".join("%s: %s\r\n" % item for item in headers)
    conn.sendall((head + "\r\n").encode("ascii"))


def serve_file(conn, request):
    lines = request.split(b"\r\n")
    path = lines[0].split(b" ")[1].decode("ascii", "replace")
    local = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
    if not local.startswith(ROOT + "/") or not os.path.isfile(local):
        send_head(conn, "404 Not Found", [("Content-Length", "0")])
        return
    with open(local, "rb") as f:
        body = f.read()
    start = None
    for line in lines[1:]:
        match = re.match(rb"(?i)range:\s*bytes=(\d+)-\s*$", line)
        if match:
            start = int(match.group(1))
    size = len(body)
    if start is None or start >= size:
        with cut_lock:
            cut = size > CUT_ABOVE and path not in cut_done
            cut_done.add(path)
        send_head(conn, "200 OK", [("Content-Length", size)])
        conn.sendall(body[: size // 2] if cut else body)
        return
    if ANSWER == "refuse":
        send_head(conn, "416 Range Not Satisfiable",
                  [("Content-Range", "bytes */%d" % size), ("Content-Length", "0")])
        return
    if ANSWER == "whole":
        send_head(conn, "200 OK", [("Content-Length", size)])
        conn.sendall(body)
        return
    first = start + 1 if ANSWER == "wrongstart" else start
    rest = body[first:]
    send_head(conn, "206 Partial Content",
              [("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size)),
               ("Content-Length", len(rest))])
    conn.sendall(rest)


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        if MODE == "files":
            serve_file(conn, request)
            return
        if MODE == "hang":
            while conn.recv(4096):
                pass
            return
        if MODE == "endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            block = bytes(range(256)) * 256
            sent = 0
            while sent < LIMIT:
                conn.sendall(block)
                sent += len(block)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
