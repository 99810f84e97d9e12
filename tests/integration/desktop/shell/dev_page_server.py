#!/usr/bin/python3
"""Serves the development page on 127.0.0.1:5173 for the desktop program's bundle test.

    dev_page_server.py PAGE_DIR [PORT [FIRST [SECOND]]]

GET / answers PAGE_DIR/FIRST (first.html) on the first load and PAGE_DIR/SECOND (second.html)
afterwards (the program loads the page again after it restarts itself). PORT defaults to 5173. POST /result/NAME prints
"RESULT NAME <body>" on one line of standard output. Prints "READY" once it listens.
"""
import http.server
import os
import sys

PAGE_DIR = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 5173
FIRST = sys.argv[3] if len(sys.argv) > 3 else "first.html"
SECOND = sys.argv[4] if len(sys.argv) > 4 else "second.html"
loads = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        global loads
        if self.path.split("?")[0] not in ("/", "/index.html"):
            self.send_response(404)
            self.end_headers()
            return
        loads += 1
        name = FIRST if loads == 1 else SECOND
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
        print("RESULT", self.path[len("/result/"):], body, flush=True)
        self.send_response(204)
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
print("READY", flush=True)
server.serve_forever()
