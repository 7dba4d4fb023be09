// A small W3C WebDriver client for WebKitWebDriver driving the real application.
import { spawn, spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";

export async function freePort() {
  return await new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Driver {
  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.session = null;
    // The script timeout the driver was given (the W3C default until a journey sets one).
    this.scriptTimeout = 30000;
  }

  /** Starts WebKitWebDriver with the environment the application will inherit. */
  static async start(environment) {
    const port = await freePort();
    const child = spawn("WebKitWebDriver", [`--port=${port}`], { env: environment, stdio: ["ignore", "ignore", "pipe"] });
    child.stderr.on("data", () => undefined);
    const driver = new Driver(port, child);
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        const status = await driver.request("GET", "/status");
        if (status.ready !== false) break;
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
      await sleep(100);
    }
    return driver;
  }

  async request(method, path, body) {
    // A driver that stops answering (a stalled web process) fails the step that asked, with what
    // it asked, instead of holding the journey until the test's own limit ends it unexplained.
    const limit = Math.max(120000, this.scriptTimeout + 60000);
    let parsed;
    let response;
    try {
      response = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(limit),
      });
      parsed = await response.json();
    } catch (error) {
      if (error?.name === "TimeoutError") {
        this.reportStall();
        throw new Error(`${method} ${path}: WebKitWebDriver gave no answer within ${limit / 1000} s`);
      }
      throw error;
    }
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${parsed.value?.error ?? response.status} ${parsed.value?.message ?? ""}`);
      error.webdriver = parsed.value;
      throw error;
    }
    return parsed.value;
  }

  async open(binary, args = []) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    this.session = value.sessionId;
    // The application's own process, so that closing the session never leaves it running.
    // A sealed profile refuses the probe; the driver's own child is the application then.
    try {
      this.appPid = await this.run(`return await window.__TAVRIN_INTERNALS__.invoke("__automation_process_id", {});`);
    } catch {
      this.appPid = this.launchedChild(binary);
    }
    return value;
  }

  /** Prints where the application's threads and its web process's wait (once a journey), so a
   *  stalled window can be told from a stalled driver in the log of a run that cannot be repeated. */
  reportStall() {
    if (this.stallReported || !this.appPid) return;
    this.stallReported = true;
    const pids = [this.appPid];
    for (const entry of readdirSync("/proc")) {
      try {
        if (!/^\d+$/.test(entry)) continue;
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === this.appPid) pids.push(Number(entry));
      } catch {
        // Gone, or not ours to read.
      }
    }
    for (const pid of pids) {
      const traced = spawnSync("gdb", ["-batch", "-p", String(pid), "-ex", "thread apply all bt 12"], { encoding: "utf8", timeout: 60000 });
      const text = traced.error ? `gdb could not run: ${traced.error.message}` : traced.stdout.split("\n").filter((line) => /^(Thread|#)/.test(line)).join("\n");
      let command = "";
      try {
        command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
      } catch {
        // Gone.
      }
      console.log(`-- threads of ${pid} (${command}) while the driver gave no answer:\n${text.slice(0, 20000)}`);
    }
  }

  /** The id of the process running `binary` that WebKitWebDriver started, or null. */
  launchedChild(binary) {
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        // The parent id is the second field after the command name, which may hold spaces.
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        if (parent === this.child.pid && readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0] === binary) return Number(entry);
      } catch {
        // Gone, or not ours to read.
      }
    }
    return null;
  }

  sessionPath(path) {
    return `/session/${this.session}${path}`;
  }

  /** Runs an async script in the current frame; the script calls `done(value)`. */
  async run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);
      (async () => { ${body} })().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error && error.message || error) }));`;
    const result = await this.request("POST", this.sessionPath("/execute/async"), { script, args });
    if (!result.ok) throw new Error(result.error);
    return result.value;
  }

  async title() {
    return await this.request("GET", this.sessionPath("/title"));
  }

  async url() {
    return await this.request("GET", this.sessionPath("/url"));
  }

  async switchToFrame(id) {
    return await this.request("POST", this.sessionPath("/frame"), { id });
  }

  async findElement(css) {
    return await this.request("POST", this.sessionPath("/element"), { using: "css selector", value: css });
  }

  async screenshot() {
    return Buffer.from(await this.request("GET", this.sessionPath("/screenshot")), "base64");
  }

  async setTimeouts(script) {
    await this.request("POST", this.sessionPath("/timeouts"), { script });
    this.scriptTimeout = script;
  }

  async close() {
    if (this.session) {
      try {
        await this.request("DELETE", this.sessionPath(""));
      } catch {
        // The application may already be gone.
      }
      this.session = null;
    }
    if (this.appPid) {
      // Only while that id still names the application (ids are reused). The next launch waits
      // until this one has ended, as a user's does, so two never share a profile.
      const running = () => {
        try {
          const stat = readFileSync(`/proc/${this.appPid}/stat`, "utf8");
          return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z"
            && readFileSync(`/proc/${this.appPid}/cmdline`, "utf8").includes("tavrin-zedi");
        } catch {
          return false;
        }
      };
      const signal = (name) => {
        try {
          process.kill(this.appPid, name);
        } catch {
          // Ended meanwhile.
        }
      };
      if (running()) {
        signal("SIGTERM");
        const deadline = Date.now() + 30000;
        while (running() && Date.now() < deadline) await sleep(100);
        if (running()) {
          console.log(`the application (${this.appPid}) did not end within 30 s of SIGTERM`);
          this.reportStall();
          signal("SIGKILL");
        }
      }
      this.appPid = null;
    }
    this.child.kill("SIGTERM");
    await new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve();
      // A driver that ignores the request to end is ended.
      const force = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      this.child.once("exit", () => {
        clearTimeout(force);
        resolve();
      });
    });
  }
}
