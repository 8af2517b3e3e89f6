// The engine of the stand-in WebView2 runtime (README.md beside the recorder): it listens on a
// loopback port, written as the first line of its standard output, for tests that attach a
// program under test. A test sends one line {"attach": "127.0.0.1:T", ...options} and gets back
// {"standin": "127.0.0.1:S"}: the engine connects to the test's listener at T as if it were the
// stand-in, and the program is started with DOVRA_WV2_STANDIN=127.0.0.1:S, so that the stand-in
// connects to the engine. Each attached program gets a Chromium of its own (session.js).
"use strict";

const net = require("node:net");
const { LineLink } = require("./lines.js");
const { Session } = require("./session.js");

const sessions = new Set();

const server = net.createServer((socket) => {
  const link = new LineLink(socket);
  link.once("line", async (request) => {
    try {
      const session = new Session(request);
      sessions.add(session);
      session.on("ended", () => sessions.delete(session));
      link.send({ standin: await session.start() });
    } catch (e) {
      link.send({ error: String(e && e.message) });
    }
    link.close();
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});

function stop() {
  for (const session of sessions) session.end();
  server.close();
  setTimeout(() => process.exit(0), 500).unref();
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
// Started by with_engine.sh with its standard input on a pipe: when that closes, the run is over.
process.stdin.on("end", stop);
process.stdin.resume();
