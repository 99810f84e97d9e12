#!/usr/bin/python3
"""Serves the whole-call test's page on the development address and carries the test's word to it.

    call_page_server.py PAGE [PORT]

GET / answers the file PAGE. GET /control answers the control object (JSON, {} at first);
POST /control merges a JSON object into it (from the test: {"go": {...}} starts the call,
{"stop": true} ends the wait for transcripts). POST /result/NAME prints "RESULT NAME <body>" on
one line of standard output. PORT defaults to 5173. Prints "READY" once it listens.
"""
import http.server
import json
import sys
import threading

PAGE = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 5173
control = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in ("/", "/index.html"):
            with open(PAGE, "rb") as f:
                self.answer(200, f.read(), "text/html; charset=utf-8")
        elif path == "/control":
            with lock:
                self.answer(200, json.dumps(control).encode())
        else:
            self.answer(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/control":
            with lock:
                control.update(json.loads(body))
            self.answer(204)
        elif self.path.startswith("/result/"):
            print("RESULT", self.path[len("/result/"):], body.replace("\n", " "), flush=True)
            self.answer(204)
        else:
            self.answer(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
print("READY", flush=True)
server.serve_forever()
