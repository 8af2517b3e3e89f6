// A TCP connection that carries one JSON object a line each way, as the stand-in's control
// channel does.
"use strict";

const { EventEmitter } = require("node:events");

class LineLink extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.closed = false;
    socket.setNoDelay(true);
    let pending = "";
    socket.setEncoding("utf8");
    socket.on("data", (text) => {
      pending += text;
      for (let end; (end = pending.indexOf("\n")) >= 0;) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        let value;
        try {
          value = JSON.parse(line);
        } catch {
          continue;
        }
        this.emit("line", value);
      }
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      this.closed = true;
      this.emit("close");
    });
  }

  send(value) {
    if (!this.closed) this.socket.write(JSON.stringify(value) + "\n");
  }

  close() {
    if (!this.closed) this.socket.end();
  }
}

module.exports = { LineLink };
