#!/usr/bin/env python3
"""Local HTTPS stand-in of the Mirelon service, for tests. Python 3 standard library only.

Run:  standin.py --dir DIR [--port N] [--host NAME]... [--ca-dir CADIR] [--exit-on-stdin-eof]

At start it makes (with the openssl command) a CA in CADIR (default DIR, reused when present)
and a certificate for localhost, 127.0.0.1, ::1 and every --host signed by it, then listens on
127.0.0.1 (and ::1 where possible) and prints one JSON line, also written to DIR/ready.json:

  service    HTTPS with the CA's certificate; scripted routes
  other      the same on a second port: another origin, for redirects away from the service
  plain      the same routes over plain HTTP (no TLS), for redirects into the clear
  untrusted  HTTPS with a self-signed certificate that no CA vouches for
  silent     accepts TCP connections and never says a word (TLS handshakes stall)
  refused    a bound port that does not listen: connections are refused
  proxy      a plain HTTP proxy that tunnels CONNECT requests

Routes come from DIR/routes.json, read for every request (write it whole, then rename):

  {"routes": [{"method": "POST", "path": "/api/x", "replies": [REPLY, ...]}]}

A route matches on method ("*" or absent: any) and path (without the query; "prefix": true
matches the start). Its n-th request gets replies[n], the last one repeating; a route may also
give one REPLY's fields directly. REPLY fields, all optional:

  status (200), reason, headers ([[name, value], ...] or {name: value}; Content-Length is added
  unless present),
  body (text) / body_base64 / body_size (that many "x"), delay (seconds before the head),
  rate (bytes per second of a drip, default 2),
  upload_rate (bytes per second at which the request body is read, through a small receive
  buffer: a slow uplink),
  fault: "reset" (reset before answering), "reset_after_head", "close" (close before answering),
         "stall" (never answer), "stall_after_head" (head, then no body),
         "stall_upload" (take the request head, then read nothing more: the upload stalls),
         "drip" (the whole reply at `rate`), "drip_after_head" (the head at once, the body at `rate`);
         a drip closes the connection at its end

  close_after (seconds): after the answer, the connection is kept that long and then closed, as a
  service closes idle connections

routes.json may also give "handshake_delay" (seconds before each TLS handshake is answered).

Built in: /_redirect/N redirects to /_redirect/N-1 and /_redirect/0 answers 200 "done";
/_loop redirects to itself. Unmatched requests get 404.

Every request is appended to DIR/log.jsonl before it is answered, as one JSON object:
listener, connection (a number per TCP connection), method, target, path, version, headers
([[name, value], ...] as received), body_base64, and head_at / body_at (the system's monotonic
clock in seconds when the head had arrived and when the body was complete); the proxy logs its CONNECT requests the same
way (listener "proxy"). DIR/connections.jsonl gets {"listener", "connection", "event"} with the
event "open" once a connection is ready for its first request (TLS handshake done) and "closed"
when the stand-in is done with it.
"""

import argparse
import base64
import fcntl
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import termios
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.abspath(__file__))
IDLE_TIMEOUT = 120  # seconds a quiet connection is kept


# ---------------------------------------------------------------------------------------------
# Certificates


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ec_key_args():
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def ensure_ca(ca_dir):
    """Makes ca.pem / ca.key in ca_dir unless both exist; safe when several stand-ins share it."""
    os.makedirs(ca_dir, exist_ok=True)
    with open(os.path.join(ca_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        pem, key = os.path.join(ca_dir, "ca.pem"), os.path.join(ca_dir, "ca.key")
        if not (os.path.exists(pem) and os.path.exists(key)):
            work = tempfile.mkdtemp(dir=ca_dir)
            _openssl("req", "-x509", "-new", *_ec_key_args(), "-keyout", "ca.key", "-out", "ca.pem",
                     "-days", "30", "-subj", "/CN=Dalnik test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
            os.replace(os.path.join(work, "ca.key"), key)
            os.replace(os.path.join(work, "ca.pem"), pem)
            os.rmdir(work)
    return pem, key


def _alt_names(hosts):
    names = ["DNS:localhost", "IP:127.0.0.1", "IP:::1"]
    for host in hosts:
        names.append(("IP:" if host.replace(".", "").isdigit() or ":" in host else "DNS:") + host)
    return ",".join(names)


def make_certificates(directory, ca_pem, ca_key, hosts):
    """server.pem/key signed by the CA; untrusted.pem/key self-signed; both for the same names."""
    alt = _alt_names(hosts)
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\nsubjectAltName=" + alt + "\n")
    _openssl("req", "-new", *_ec_key_args(), "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=localhost", cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", ca_pem, "-CAkey", ca_key,
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "30",
             "-extfile", "server.ext", "-out", "server.pem", cwd=directory)
    _openssl("req", "-x509", "-new", *_ec_key_args(), "-keyout", "untrusted.key", "-out", "untrusted.pem",
             "-days", "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=" + alt, cwd=directory)


# ---------------------------------------------------------------------------------------------
# Scripted routes and the request log


class Script:
    def __init__(self, directory):
        self.routes_path = os.path.join(directory, "routes.json")
        self.log_path = os.path.join(directory, "log.jsonl")
        self.connections_path = os.path.join(directory, "connections.jsonl")
        self.handshake_delay = 0.0
        self.lock = threading.Lock()
        self.digest = None
        self.routes = []
        self.hits = {}
        self.connections = 0

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def log(self, entry):
        line = json.dumps(entry, separators=(",", ":")) + "\n"
        with self.lock, open(self.log_path, "a") as out:
            out.write(line)
            out.flush()

    def note_connection(self, listener, connection, event):
        line = json.dumps({"listener": listener, "connection": connection, "event": event}) + "\n"
        with self.lock, open(self.connections_path, "a") as out:
            out.write(line)

    def delay_before_handshake(self):
        with self.lock:
            self._load()
            return self.handshake_delay

    def _load(self):
        try:
            with open(self.routes_path, "rb") as source:
                raw = source.read()
        except FileNotFoundError:
            raw = b'{"routes": []}'
        digest = hashlib.sha256(raw).digest()
        if digest != self.digest:
            script = json.loads(raw)
            self.digest, self.routes, self.hits = digest, script.get("routes", []), {}
            self.handshake_delay = float(script.get("handshake_delay", 0))

    def reply_for(self, method, path):
        with self.lock:
            self._load()
            for index, route in enumerate(self.routes):
                wanted = route.get("method", "*")
                if wanted not in ("*", method):
                    continue
                if route.get("prefix") and not path.startswith(route["path"]):
                    continue
                if not route.get("prefix") and path != route["path"]:
                    continue
                replies = route.get("replies") or [route]
                hit = self.hits.get(index, 0)
                self.hits[index] = hit + 1
                return replies[min(hit, len(replies) - 1)]
        return None


def builtin_reply(path):
    if path.startswith("/_redirect/"):
        left = int(path.rsplit("/", 1)[1])
        if left == 0:
            return {"status": 200, "body": "done"}
        return {"status": 302, "headers": [["Location", "/_redirect/%d" % (left - 1)]]}
    if path == "/_loop":
        return {"status": 302, "headers": [["Location", "/_loop"]]}
    return {"status": 404, "body": "no route"}


# ---------------------------------------------------------------------------------------------
# HTTP/1.1 over one connection


class Closed(Exception):
    pass


class Reader:
    def __init__(self, sock):
        self.sock, self.buffer = sock, bytearray()

    def _more(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise Closed()
        self.buffer += data

    def line(self):
        while (end := self.buffer.find(b"\r\n")) < 0:
            if len(self.buffer) > 1 << 20:
                raise Closed()
            self._more()
        line = bytes(self.buffer[:end])
        del self.buffer[:end + 2]
        return line

    def exactly(self, size):
        while len(self.buffer) < size:
            self._more()
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        return data


def read_head(reader):
    request_line = reader.line()
    while request_line == b"":
        request_line = reader.line()
    headers = []
    while True:
        line = reader.line()
        if line == b"":
            break
        name, _, value = line.partition(b":")
        headers.append([name.decode("latin-1"), value.strip().decode("latin-1")])
    method, target, version = request_line.decode("latin-1").split(" ", 2)
    return method, target, version, headers


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def read_body(reader, headers, rate=None):
    if rate:
        return read_slowly(reader, int(header(headers, "Content-Length") or 0), float(rate))
    if (header(headers, "Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(reader.line().split(b";")[0], 16)
            if size == 0:
                while reader.line() != b"":
                    pass
                return body
            body += reader.exactly(size)
            reader.line()
    return reader.exactly(int(header(headers, "Content-Length") or 0))


def read_slowly(reader, size, rate):
    """Reads `size` body bytes at about `rate` bytes per second, a tenth of a second at a time,
    paced by the clock: on a busy machine a late read catches up instead of slowing the whole."""
    body = bytearray(reader.buffer[:size])
    del reader.buffer[:size]
    step = max(1, int(rate / 10))
    started = time.monotonic()
    read = 0
    while len(body) < size:
        data = reader.sock.recv(min(step, size - len(body)))
        if not data:
            raise Closed()
        body += data
        read += len(data)
        time.sleep(max(0.0, started + read / rate - time.monotonic()))
    return bytes(body)


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        sock.close()


def wait_sent(sock, limit=30):
    """Waits until the peer has acknowledged every byte sent, so that a reset cannot discard them."""
    deadline = time.monotonic() + limit
    unsent = bytearray(4)
    while time.monotonic() < deadline:
        fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, unsent)
        if struct.unpack("i", unsent)[0] == 0:
            return
        time.sleep(0.01)


def hold(sock):
    """Keeps the connection open, answering nothing, until the client goes away."""
    sock.settimeout(IDLE_TIMEOUT)
    try:
        while sock.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def drip(sock, data, rate):
    """Sends `data` at `rate` bytes per second, the first byte at once, paced by the clock: on a
    busy machine the bytes that are late go out together instead of slowing the whole."""
    started = time.monotonic()
    sent = 0
    while sent < len(data):
        due = min(len(data), int((time.monotonic() - started) * rate) + 1)
        if due > sent:
            sock.sendall(data[sent:due])
            sent = due
        time.sleep(max(0.0, started + sent / rate - time.monotonic()))


def reply_bytes(reply):
    if "body_base64" in reply:
        body = base64.b64decode(reply["body_base64"])
    elif "body_size" in reply:
        body = b"x" * int(reply["body_size"])
    else:
        body = reply.get("body", "").encode("utf-8")
    status = int(reply.get("status", 200))
    headers = reply.get("headers", [])
    headers = [list(h) for h in (headers.items() if isinstance(headers, dict) else headers)]
    if header(headers, "Content-Length") is None and header(headers, "Transfer-Encoding") is None:
        headers.append(["Content-Length", str(len(body))])
    head = "HTTP/1.1 %d %s\r\n" % (status, reply.get("reason", "Scripted"))
    head += "".join("%s: %s\r\n" % (name, value) for name, value in headers) + "\r\n"
    return head.encode("latin-1"), body


def serve_http(sock, listener, script):
    connection = script.next_connection()
    script.note_connection(listener, connection, "open")
    try:
        answer_requests(sock, listener, script, connection)
    finally:
        script.note_connection(listener, connection, "closed")


def answer_requests(sock, listener, script, connection):
    reader = Reader(sock)
    sock.settimeout(IDLE_TIMEOUT)
    try:
        while True:
            method, target, version, headers = read_head(reader)
            head_at = time.monotonic()
            if (header(headers, "Expect") or "").lower() == "100-continue":
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            path = target.split("?", 1)[0]
            reply = script.reply_for(method, path) or builtin_reply(path)
            fault = reply.get("fault")
            if reply.get("upload_rate"):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            body = b"" if fault == "stall_upload" else read_body(reader, headers, reply.get("upload_rate"))
            body_at = time.monotonic()
            script.log({"listener": listener, "connection": connection, "method": method, "target": target,
                        "path": path, "version": version, "headers": headers,
                        "body_base64": base64.b64encode(body).decode("ascii"), "head_at": head_at,
                        "body_at": body_at})
            if fault == "stall_upload":
                time.sleep(IDLE_TIMEOUT)  # reading nothing, so the client's upload fills the buffers and stops
                return sock.close()
            time.sleep(float(reply.get("delay", 0)))
            if fault == "reset":
                return reset(sock)
            if fault == "close":
                return sock.close()
            if fault == "stall":
                return hold(sock)
            head, payload = reply_bytes(reply)
            rate = float(reply.get("rate", 2))
            if fault == "drip":
                drip(sock, head + payload, rate)
                return sock.close()
            sock.sendall(head)
            if fault == "drip_after_head":
                drip(sock, payload, rate)
                return sock.close()
            if fault == "reset_after_head":
                wait_sent(sock)
                return reset(sock)
            if fault == "stall_after_head":
                return hold(sock)
            if method != "HEAD":
                sock.sendall(payload)
            if "close_after" in reply:
                time.sleep(float(reply["close_after"]))
                return sock.close()
            if (header(headers, "Connection") or "").lower() == "close":
                return sock.close()
    except (Closed, OSError, ssl.SSLError):
        sock.close()
    except Exception:
        traceback.print_exc()
        sock.close()


def serve_proxy(sock, script):
    connection = script.next_connection()
    reader = Reader(sock)
    sock.settimeout(IDLE_TIMEOUT)
    try:
        method, target, version, headers = read_head(reader)
        script.log({"listener": "proxy", "connection": connection, "method": method, "target": target,
                    "path": target, "version": version, "headers": headers, "body_base64": ""})
        if method != "CONNECT":
            sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return sock.close()
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return sock.close()
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if reader.buffer:
            upstream.sendall(bytes(reader.buffer))

        def pipe(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        upstream.settimeout(IDLE_TIMEOUT)
        threading.Thread(target=pipe, args=(upstream, sock), daemon=True).start()
        pipe(sock, upstream)
    except (Closed, OSError, ValueError):
        sock.close()


# ---------------------------------------------------------------------------------------------
# Listeners


def bind(port=0, listen=True):
    """Sockets on 127.0.0.1 and, where it works, ::1, sharing one port."""
    first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    first.bind(("127.0.0.1", port))
    port = first.getsockname()[1]
    sockets = [first]
    if listen:
        try:
            second = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            second.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            second.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            second.bind(("::1", port))
            sockets.append(second)
        except OSError:
            pass
        for sock in sockets:
            sock.listen(64)
    return port, sockets


def accept_forever(server, handle):
    while True:
        try:
            client, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(client,), daemon=True).start()


def start_listener(sockets, handle):
    for server in sockets:
        threading.Thread(target=accept_forever, args=(server, handle), daemon=True).start()


def tls_handler(context, listener, script):
    def handle(client):
        client.settimeout(IDLE_TIMEOUT)
        time.sleep(script.delay_before_handshake())
        try:
            tls = context.wrap_socket(client, server_side=True)
        except (OSError, ssl.SSLError):
            client.close()
            return
        serve_http(tls, listener, script)

    return handle


def tls_context(directory, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))
    return context


def main():
    parser = argparse.ArgumentParser(description="Local HTTPS stand-in of the Mirelon service")
    parser.add_argument("--dir", required=True, help="state folder: certificates, routes.json, log.jsonl")
    parser.add_argument("--port", type=int, default=0, help="port of the service listener (0: any free one)")
    parser.add_argument("--host", action="append", default=[], help="another name the certificate covers")
    parser.add_argument("--ca-dir", help="folder of the CA (made when missing); default: --dir")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="end when standard input closes (the test that started it has gone)")
    args = parser.parse_args()

    directory = os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    ca_pem, ca_key = ensure_ca(os.path.abspath(args.ca_dir or directory))
    make_certificates(directory, ca_pem, ca_key, args.host)
    script = Script(directory)
    open(script.log_path, "a").close()

    trusted = tls_context(directory, "server")
    service_port, service = bind(args.port)
    other_port, other = bind()
    plain_port, plain = bind()
    untrusted_port, untrusted = bind()
    silent_port, silent = bind()
    refused_port, _refused = bind(listen=False)
    proxy_port, proxy = bind()
    start_listener(service, tls_handler(trusted, "service", script))
    start_listener(other, tls_handler(trusted, "other", script))
    start_listener(plain, lambda client: serve_http(client, "plain", script))
    start_listener(untrusted, tls_handler(tls_context(directory, "untrusted"), "untrusted", script))
    start_listener(silent, hold)
    start_listener(proxy, lambda client: serve_proxy(client, script))

    ready = {
        "pid": os.getpid(),
        "dir": directory,
        "ca_file": ca_pem,
        "base_url": "https://localhost:%d" % service_port,
        "service_port": service_port,
        "other_port": other_port,
        "plain_port": plain_port,
        "untrusted_port": untrusted_port,
        "silent_port": silent_port,
        "refused_port": refused_port,
        "proxy_port": proxy_port,
    }
    with open(os.path.join(directory, "ready.json.tmp"), "w") as out:
        json.dump(ready, out)
    os.replace(os.path.join(directory, "ready.json.tmp"), os.path.join(directory, "ready.json"))
    print(json.dumps(ready), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.exit_on_stdin_eof:
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait()
    # Connection threads may still be inside a socket or OpenSSL call; the interpreter's own
    # clean-up at exit could wait on them for ever, so the process ends without it (every log
    # entry is written and closed as it is made).
    os._exit(0)


# ---------------------------------------------------------------------------------------------
# For Python tests: start one in a subprocess, script it, read its log.


class StandIn:
    def __init__(self, directory=None, port=0, hosts=(), ca_dir=None):
        self.directory = directory or tempfile.mkdtemp(prefix="dalnik-standin-")
        command = [sys.executable, os.path.join(ROOT, "standin.py"), "--dir", self.directory, "--port", str(port),
                   "--exit-on-stdin-eof"]
        for host in hosts:
            command += ["--host", host]
        if ca_dir:
            command += ["--ca-dir", ca_dir]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the stand-in did not start")
        self.ready = json.loads(line)
        self.__dict__.update(self.ready)

    def set_routes(self, routes):
        path = os.path.join(self.directory, "routes.json")
        with open(path + ".tmp", "w") as out:
            json.dump({"routes": routes}, out)
        os.replace(path + ".tmp", path)

    def log(self):
        with open(os.path.join(self.directory, "log.jsonl")) as source:
            return [json.loads(line) for line in source if line.strip()]

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


if __name__ == "__main__":
    main()
