// One program under test: its Chromium, the test's link and the stand-in's. Every record of the
// stand-in goes on to the test unchanged and is then acted out in Chromium (the handlers of
// targets.js, navigation.js, resources.js, messages.js and picture.js); what Chromium reports is
// raised in the program through the stand-in's commands. Commands from the test go to the
// stand-in, except the engine's own (`evaluate`, `page`), which it answers itself.
"use strict";

const { EventEmitter } = require("node:events");
const net = require("node:net");
const { Browser } = require("./chromium.js");
const { LineLink } = require("./lines.js");

const kParts = ["./targets.js", "./navigation.js", "./resources.js", "./messages.js",
  "./picture.js", "./new_windows.js", "./downloads.js"].map((file) => require(file));

function connect(address) {
  const colon = address.lastIndexOf(":");
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(address.slice(colon + 1)), address.slice(0, colon));
    socket.once("connect", () => resolve(socket));
    socket.once("error", reject);
  });
}

class Session extends EventEmitter {
  // options: {attach: "127.0.0.1:T", hold?: [URI prefix...], serve?: {origin: "http://host:port"}}
  constructor(options) {
    super();
    if (typeof options.attach !== "string") throw new Error("attach: the test's address");
    this.options = options;
    this.views = [];              // by the stand-in's view number - 1
    this.viewBySession = new Map();  // DevTools session id -> view
    this.cdpHandlers = new Map();    // method -> [handler(params, sessionId, view)]
    this.recordHandlers = new Map(); // record kind -> [handler(record, view)]
    this.testCommands = new Map();   // the engine's own commands: name -> async handler
    this.asked = new Map();          // the engine's commands to the stand-in, by id
    this.nextAsk = 1;
    this.waitingForStandin = [];
    this.ended = false;
  }

  async start() {
    this.browser = new Browser();
    this.browser.on("event", (method, params, sessionId) => this.onCdp(method, params, sessionId));
    this.browser.on("exit", () => {
      if (!this.ended) this.note("engine_error", { error: "Chromium ended", log: this.browser.errors });
      this.end();
    });
    for (const part of kParts) part.install(this);
    this.test = new LineLink(await connect(this.options.attach));
    this.test.on("line", (line) => this.fromTest(line));
    this.test.on("close", () => this.end());
    this.listener = net.createServer((socket) => {
      if (this.standin) return socket.destroy();
      this.standin = new LineLink(socket);
      this.standin.on("line", (line) => this.fromStandin(line));
      this.standin.on("close", () => this.end());
      for (const line of this.waitingForStandin.splice(0)) this.standin.send(line);
    });
    await new Promise((resolve) => this.listener.listen(0, "127.0.0.1", resolve));
    return `127.0.0.1:${this.listener.address().port}`;
  }

  end() {
    if (this.ended) return;
    this.ended = true;
    this.browser.close();
    if (this.listener) this.listener.close();
    if (this.standin) this.standin.close();
    if (this.test) this.test.close();
    for (const { reject } of this.asked.values()) reject(new Error("the program ended"));
    this.asked.clear();
    this.emit("ended");
  }

  // ---- registration ---------------------------------------------------------------------------
  onEvent(method, handler) {
    if (!this.cdpHandlers.has(method)) this.cdpHandlers.set(method, []);
    this.cdpHandlers.get(method).push(handler);
  }
  onRecord(kind, handler) {
    if (!this.recordHandlers.has(kind)) this.recordHandlers.set(kind, []);
    this.recordHandlers.get(kind).push(handler);
  }
  onTestCommand(name, handler) {
    this.testCommands.set(name, handler);
  }

  // ---- the two links --------------------------------------------------------------------------
  // A record of the engine's own to the test ("engine_..."): what it did not act out, its errors.
  note(kind, fields = {}) {
    if (this.test) this.test.send({ record: kind, ...fields });
  }

  // A command to the stand-in; resolves with its reply (rejects on {"error"}).
  ask(cmd, fields = {}) {
    const id = `engine:${this.nextAsk++}`;
    const line = { cmd, id, ...fields };
    return new Promise((resolve, reject) => {
      if (this.ended) return reject(new Error("the program ended"));
      this.asked.set(id, { resolve, reject, cmd });
      if (this.standin) this.standin.send(line);
      else this.waitingForStandin.push(line);
    });
  }

  // The same, for the engine's handlers: a failure becomes a note, never an exception.
  tell(cmd, fields = {}) {
    return this.ask(cmd, fields).catch((e) => {
      if (!this.ended) this.note("engine_error", { command: cmd, error: String(e.message) });
      return null;
    });
  }

  fromStandin(line) {
    if (typeof line.reply === "string" && line.reply.startsWith("engine:")) {
      const call = this.asked.get(line.reply);
      if (!call) return;
      this.asked.delete(line.reply);
      if (line.error !== undefined) call.reject(new Error(`${call.cmd}: ${line.error}`));
      else call.resolve(line);
      return;
    }
    this.test.send(line);
    if (line.record !== undefined) this.onStandinRecord(line);
  }

  onStandinRecord(record) {
    const handlers = this.recordHandlers.get(record.record);
    if (!handlers) return;
    const view = this.viewOf(record);
    for (const handler of handlers) this.guard(`record ${record.record}`, () => handler(record, view));
  }

  // The view a record names, else the last one made (records of the controller carry none).
  viewOf(record) {
    if (Number.isInteger(record.view) && this.views[record.view - 1]) return this.views[record.view - 1];
    return this.views[this.views.length - 1];
  }

  async fromTest(line) {
    const handler = this.testCommands.get(line.cmd);
    if (!handler) {
      if (this.standin) this.standin.send(line);
      else this.waitingForStandin.push(line);
      return;
    }
    try {
      this.test.send({ reply: line.id, ...(await handler(line)) });
    } catch (e) {
      this.test.send({ reply: line.id, error: String(e && e.message) });
    }
  }

  // ---- Chromium -------------------------------------------------------------------------------
  send(method, params = {}, sessionId = undefined) {
    return this.browser.send(method, params, sessionId);
  }
  // A command whose failure is only noted (a target may go away meanwhile).
  sendQuietly(method, params = {}, sessionId = undefined) {
    return this.send(method, params, sessionId).catch((e) => {
      if (!this.ended && !/No session|Target closed|ended/.test(e.message)) {
        this.note("engine_error", { command: method, error: e.message });
      }
      return null;
    });
  }

  onCdp(method, params, sessionId) {
    const handlers = this.cdpHandlers.get(method);
    if (!handlers) return;
    const view = sessionId ? this.viewBySession.get(sessionId) : undefined;
    for (const handler of handlers) this.guard(method, () => handler(params, sessionId, view));
  }

  guard(what, work) {
    try {
      const done = work();
      if (done && typeof done.catch === "function") {
        done.catch((e) => { if (!this.ended) this.note("engine_error", { in: what, error: String(e && e.stack) }); });
      }
    } catch (e) {
      this.note("engine_error", { in: what, error: String(e && e.stack) });
    }
  }
}

module.exports = { Session };
