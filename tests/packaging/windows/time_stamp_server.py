"""A local RFC 3161 time-stamp server for the release tests: answers each POSTed request with
`openssl ts -reply` under the given configuration. Prints its port, then serves until ended.

    time_stamp_server.py OPENSSL_TS_CONFIG
"""
import http.server
import subprocess
import sys
import tempfile

CONFIG = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as folder:
            with open(folder + "/query", "wb") as out:
                out.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile",
                                   folder + "/query", "-out", folder + "/reply"],
                                  capture_output=True, check=False)
            if made.returncode != 0:
                self.send_response(500)
                self.end_headers()
                return
            with open(folder + "/reply", "rb") as reply:
                data = reply.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *_):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
