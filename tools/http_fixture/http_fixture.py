#!/usr/bin/env python3
"""HTTP(S) fixture server for the install wizard's tests.

Usage: http_fixture.py CONFIG READY LOG

CONFIG (JSON, read again for every request so a test can change behaviour while it runs):
  {"listeners": [{"name": "web", "host": "127.0.0.1", "port": 0, "cert": PEM, "key": PEM}],
   "routes": {"web": {"/default.htm": {...}}, ...}}
A listener with "cert" and "key" speaks TLS. A route (looked up by path without query, then "*") may
hold: status, body (text), body_hex, headers {name: value}, delay (seconds before answering),
announce (Content-Length sent) with short (bytes actually sent, then a clean close), no_length
(body until close), statuses (the first requests' statuses), reset (bytes sent, then a TCP reset), repeat (body repeated this many times),
auth {"user": U, "pass": P} (401 with a Basic challenge until they come), location (redirect),
endless (the body sent again and again until the peer goes; with announce, that length is claimed).
Unknown paths get 404.

READY gets {"name": port, ...} once every listener is bound. LOG gets one JSON line per request:
listener, method, path, headers, body_hex.
"""
import base64
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

config_path, ready_path, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()
served_counts = {}


def load_config():
    with open(config_path) as f:
        return json.load(f)


def make_handler(name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            entry = {"listener": name, "method": self.command, "path": self.path,
                     "headers": [[k, v] for k, v in self.headers.items()], "body_hex": body.hex()}
            with log_lock:
                with open(log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            routes = load_config().get("routes", {}).get(name, {})
            path = self.path.split("?")[0]
            route = routes.get(path) or routes.get("*")
            if route is None:
                self.send_simple(404, b"not found")
                return
            if route.get("delay"):
                time.sleep(route["delay"])
            auth = route.get("auth")
            if auth:
                want = "Basic " + base64.b64encode((auth["user"] + ":" + auth["pass"]).encode()).decode()
                if self.headers.get("Authorization") != want:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="store"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            if "body_hex" in route:
                payload = bytes.fromhex(route["body_hex"])
            else:
                payload = route.get("body", "").encode()
            payload *= route.get("repeat", 1)
            status = route.get("status", 200)
            # "statuses": the first requests of this path get these, in order; later ones get "status".
            with log_lock:
                key = (name, path)
                served = served_counts.get(key, 0)
                served_counts[key] = served + 1
            if served < len(route.get("statuses", [])):
                status = route["statuses"][served]
            self.send_response(status)
            for k, v in route.get("headers", {}).items():
                self.send_header(k, v)
            if route.get("location"):
                self.send_header("Location", route["location"])
            if route.get("no_length"):
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)
                self.close_connection = True
                return
            if route.get("endless"):
                if "announce" in route:
                    self.send_header("Content-Length", str(route["announce"]))
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = payload or b"z"
                while len(chunk) < 65536:
                    chunk += chunk
                while True:
                    self.wfile.write(chunk)
            if "reset" in route:
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload[:route["reset"]])
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Closed here, not by the server's shutdown (which sends a FIN first): the peer sees a reset.
                os.close(self.connection.detach())
                self.close_connection = True
                return
            if "announce" in route:
                self.send_header("Content-Length", str(route["announce"]))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload[:route.get("short", len(payload))])
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def send_simple(self, status, payload):
            self.send_response(status)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_GET = handle_any
        do_POST = handle_any
        do_HEAD = handle_any

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and resets are what some tests make


def main():
    ports = {}
    servers = []
    for listener in load_config()["listeners"]:
        server = Server((listener.get("host", "127.0.0.1"), listener.get("port", 0)), make_handler(listener["name"]))
        if listener.get("cert"):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(listener["cert"], listener["key"])
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        ports[listener["name"]] = server.server_address[1]
        servers.append(server)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = ready_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, ready_path)
    threading.Event().wait()


main()
