"""Reading a request head from a connection, and ending the connection."""

import fcntl
import socket
import ssl
import struct
import termios
import time


def read_head(sock, buf):
    """(head, rest); (None, b"") at end of stream; (None, None): error."""
    while True:
        for sep in (b"\r\n\r\n", b"\n\n"):
            i = buf.find(sep)
            if i >= 0:
                return buf[:i + len(sep)], buf[i + len(sep):]
        if len(buf) > 65536:
            return None, None
        try:
            data = sock.recv(65536)
        except (OSError, ssl.SSLError):
            return None, None
        if not data:
            return None, b""
        buf += data


def close(sock, end):
    """Ends the connection: "rst" resets it once the data sent has left,
    "fin" shuts its sending side (over TLS without close_notify), "close"
    and "keep" end it cleanly, "abort" only closes the socket."""
    try:
        if end == "rst":
            drain(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
        elif end == "fin":
            # shutdown() on an SSLSocket skips close_notify: a cut body.
            sock.shutdown(socket.SHUT_WR)
        elif end in ("close", "keep") and isinstance(sock, ssl.SSLSocket):
            sock.settimeout(1.0)
            sock.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass
    try:
        sock.close()
    except OSError:
        pass


def drain(sock, timeout=2.0):
    """Waits until the send queue is empty, so RST does not eat data."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        raw = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4)
        queued = struct.unpack("i", raw)[0]
        if queued == 0:
            return
        time.sleep(0.005)
