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
"""
import socket
import sys
import threading

MODE = sys.argv[1]
LIMIT = int(sys.argv[2]) if len(sys.argv) > 2 else 100 << 20


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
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
