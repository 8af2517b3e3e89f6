// The bridge's round trip in dovra.exe under wine, its web view a Chromium page of the stand-in
// runtime's engine (tests/shell/win32/webview2_engine/): the program is started held on its
// placeholder page, the script (round_trip.js, filled in) is run there and its line printed.
//
//   node engine_round_trip.js PROGRAM.exe STANDIN_FOLDER SCRIPT_FILE
//
// STANDIN_FOLDER is the stand-in's `runtime` folder as a Windows path. wine, its prefix and the
// display come from the environment.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const { LineLink } = require("../../tests/shell/win32/webview2_engine/lines.js");
const { Session } = require("../../tests/shell/win32/webview2_engine/session.js");

const [program, standinFolder, scriptFile] = process.argv.slice(2);
const script = fs.readFileSync(scriptFile, "utf8");
const kPlaceholder = "http://dovra-asset.localhost/index.html";

function fail(why) {
  process.stderr.write(`engine_round_trip: ${why}\n`);
  process.exit(1);
}

async function main() {
  // This program is the test's end of the control channel.
  let link;
  const linked = new Promise((resolve) => {
    const server = net.createServer((socket) => {
      server.close();
      link = new LineLink(socket);
      resolve();
    });
    server.listen(0, "127.0.0.1", () => startSession(server.address().port));
  });
  let session;
  let wine;
  const startSession = async (port) => {
    session = new Session({ attach: `127.0.0.1:${port}`, hold: ["https://dovra.app"] });
    const standin = await session.start();
    wine = spawn("wine", [program], {
      stdio: ["ignore", "ignore", "inherit"],
      env: { ...process.env, WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: standinFolder,
        DOVRA_WV2_STANDIN: standin },
    });
  };
  await linked;
  const waiting = new Map();
  let nextId = 1;
  link.on("line", (line) => {
    if (line.reply !== undefined && waiting.has(line.reply)) {
      waiting.get(line.reply)(line);
      waiting.delete(line.reply);
    }
  });
  const command = (fields) => new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    link.send({ ...fields, id });
  });
  const evaluate = async (body) =>
    (await command({ cmd: "evaluate", expression: `(async () => {${body}})()` })).value;

  const loaded = `return location.href === "${kPlaceholder}" && document.readyState === "complete";`;
  let ready = false;
  for (let i = 0; i < 600 && !ready; ++i) {
    ready = (await evaluate(loaded)) === true;
    if (!ready) await new Promise((r) => setTimeout(r, 100));
  }
  if (!ready) fail("the placeholder page did not load");
  const result = await evaluate(script);
  if (typeof result !== "string") fail(`no result: ${JSON.stringify(result)}`);
  process.stdout.write(`${result}\n`);
  await command({ cmd: "close" });
  const exited = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 60000);
    wine.on("exit", (code) => { clearTimeout(timer); resolve(code); });
  });
  session.end();
  if (exited !== 0) fail(`dovra.exe ended with ${exited}`);
}

main().catch((e) => fail(e && e.stack));
