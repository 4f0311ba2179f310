#!/usr/bin/python3
"""A loopback HTTP (or, with a certificate and key, HTTPS) server for the fetch tests.

Prints its port on the first line, then serves until it is killed:
  /hello.txt        a short text file
  /site/...         a folder's index page, "<p>index</p>"
  /echo             the request as JSON: method, path, headers (name to list), body
  /status/N         an empty answer with status N
  /redirect         302 to /hello.txt; /redirect-ftp: 302 to an ftp URL
  /redirect-to?URL  307 to URL, which repeats the request as it was
  /bytes/N          N bytes of "a"
  /stall-headers    no answer at all for a minute
  /stall-body       headers and half of the body, then nothing for a minute
  /drip             one byte every 200 ms, 300 of them
"""
import http.server
import json
import socketserver
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path.startswith("http://"):  # asked as a proxy
            path = "/" + path.split("/", 3)[3]
        if path == "/hello.txt":
            return self.answer(200, b"hello world\n", [("Content-Type", "text/plain")])
        if path.startswith("/site/"):  # a folder that answers with its index page
            return self.answer(200, b"<p>index</p>", [("Content-Type", "text/html")])
        if path == "/echo":
            headers = {}
            for name, value in self.headers.items():
                headers.setdefault(name, []).append(value)
            doc = {"method": self.command, "path": self.path, "headers": headers,
                   "body": body.decode("latin-1")}
            return self.answer(200, json.dumps(doc, sort_keys=True).encode())
        if path.startswith("/status/"):
            return self.answer(int(path[8:]))
        if path == "/redirect":
            return self.answer(302, headers=[("Location", "/hello.txt")])
        if path == "/redirect-to":
            return self.answer(307, headers=[("Location", self.path.split("?", 1)[1])])
        if path == "/redirect-ftp":
            return self.answer(302, headers=[("Location", "ftp://127.0.0.1/x")])
        if path.startswith("/bytes/"):
            n = int(path[7:])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"a" * 65536
            while n > 0:
                self.wfile.write(chunk[:n])
                n -= min(n, len(chunk))
            return None
        if path == "/stall-headers":
            time.sleep(60)
            return None
        if path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 50)
            self.wfile.flush()
            time.sleep(60)
            return None
        if path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "300")
            self.end_headers()
            for _ in range(300):
                self.wfile.write(b"d")
                self.wfile.flush()
                time.sleep(0.2)
            return None
        return self.answer(404)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (BrokenPipeError, ConnectionResetError):
        pass


if __name__ == "__main__":
    main()
