// Debian's Chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: Chromium reads commands from its descriptor 3 and writes answers and
// events to its descriptor 4, each message a JSON text ended by NUL). One browser per program
// under test, with a fresh profile and home folder that go with it.
"use strict";

const { spawn } = require("node:child_process");
const { EventEmitter } = require("node:events");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const kChromium = process.env.DOVRA_CHROMIUM || "/usr/lib/chromium/chromium";

// The browser's switches. --no-sandbox only as root (CI runs the tests as root, where Chromium
// refuses to start with its sandbox); --test-type keeps the no-sandbox warning bar out of the
// viewport.
function switches(profile) {
  const root = process.getuid?.() === 0;
  return [
    "--headless=new", ...(root ? ["--no-sandbox"] : []), "--disable-gpu", "--remote-debugging-pipe",
    `--user-data-dir=${profile}`, "--no-first-run", "--no-default-browser-check", "--test-type",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--mute-audio", "--password-store=basic",
    "--use-mock-keychain", "--disable-features=Translate,MediaRouter,OptimizationHints",
    // WebView2 raises NewWindowRequested for every window.open, with or without a user gesture.
    "--disable-popup-blocking", "--window-size=1200,800", "about:blank",
  ];
}

class Browser extends EventEmitter {
  constructor() {
    super();
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "dovra-engine-"));
    const home = path.join(this.folder, "home");
    fs.mkdirSync(home);
    this.downloads = path.join(home, "Downloads");
    this.process = spawn(kChromium, switches(path.join(this.folder, "profile")), {
      stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
      env: { ...process.env, HOME: home },
    });
    this.errors = "";
    this.process.stderr.on("data", (d) => { this.errors = (this.errors + d).slice(-4000); });
    this.out = this.process.stdio[3];
    this.in = this.process.stdio[4];
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    let buffer = Buffer.alloc(0);
    this.in.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end; (end = buffer.indexOf(0)) >= 0;) {
        const text = buffer.subarray(0, end).toString("utf8");
        buffer = buffer.subarray(end + 1);
        this.dispatch(JSON.parse(text));
      }
    });
    this.out.on("error", () => {});
    this.in.on("error", () => {});
    this.process.on("exit", () => {
      this.closed = true;
      for (const { reject, method } of this.pending.values()) {
        reject(new Error(`${method}: the browser ended`));
      }
      this.pending.clear();
      fs.rmSync(this.folder, { recursive: true, force: true });
      this.emit("exit");
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    this.emit("event", message.method, message.params, message.sessionId);
  }

  // A protocol command, at the browser level or in a target's session.
  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(new Error(`${method}: the browser ended`));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.out.write(JSON.stringify(message) + "\0");
    });
  }

  close() {
    if (this.closed) return;
    this.send("Browser.close").catch(() => {});
    const kill = setTimeout(() => this.process.kill("SIGKILL"), 3000);
    this.process.once("exit", () => clearTimeout(kill));
  }
}

module.exports = { Browser };
