// What tesseld's tests run: a private registry and runtime folder, the
// tesseld program of the build tree, Modbus devices (modbus_device.py on
// pymodbus) and UA client sessions (node-opcua-client of the UA gateway).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { importUaPackage } from "../locate.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..", "..");
export const BIN_DIR = process.env.TESSEL_BIN_DIR ?? path.join(repo, "build", "bin");
export const LIB_DIR = process.env.TESSEL_LIB_DIR ?? path.join(repo, "build", "lib");
export const TESSELD = path.join(BIN_DIR, "tesseld");
export const ua = await importUaPackage("node-opcua-client");

/**
 * A private world for one test file: a registry with the server, the
 * simulation driver and (when built) the Modbus driver, runtime and
 * configuration folders in a temporary folder.
 */
export function makeEnv() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tesseld-test-"));
  const env = {
    ...process.env,
    TESSEL_REGISTRY: path.join(dir, "registry.reg"),
    XDG_CONFIG_HOME: path.join(dir, "config"),
    XDG_RUNTIME_DIR: path.join(dir, "run"),
  };
  delete env.RUNTIME_DIRECTORY;
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const libs = ["libtesselhalde.so", "libtessel-simdriver.so", "libtessel-modbus.so"].map((f) => path.join(LIB_DIR, f)).filter((f) => fs.existsSync(f));
  execFileSync(path.join(BIN_DIR, "tessel"), ["register", ...libs], { env, stdio: "ignore" });
  return { dir, env, file: (name) => path.join(dir, name), cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

export const haveModbus = () => Boolean(process.env.TESSEL_MODBUS_PYTHON) && fs.existsSync(path.join(LIB_DIR, "libtessel-modbus.so"));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

/** Waits until check() gives a truthy value (polled every 20 ms). */
export async function waitFor(check, timeoutMs = 30000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * tesseld ARGS as a child process; its output is kept line by line, and
 * waitOut/waitErr wait for a line matching a pattern after position `from`
 * (a count of lines).
 */
export function startTesseld(env, args) {
  const proc = spawn(TESSELD, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = { out: [], err: [] };
  for (const [name, stream] of [["out", proc.stdout], ["err", proc.stderr]]) {
    let partial = "";
    stream.setEncoding("utf8");
    stream.on("data", (d) => {
      partial += d;
      const parts = partial.split("\n");
      partial = parts.pop();
      lines[name].push(...parts);
    });
  }
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  let exit = null;
  exited.then((e) => (exit = e));
  const wait = (name) => (pattern, from = 0, timeoutMs = 60000) =>
    waitFor(() => {
      const hit = lines[name].slice(from).find((l) => pattern.test(l));
      if (hit) return hit;
      if (exit) throw new Error(`tesseld exited (${JSON.stringify(exit)}) before printing ${pattern}:\n${lines.err.join("\n")}`);
      return null;
    }, timeoutMs, () => `tesseld to print ${pattern}; stdout:\n${lines.out.join("\n")}\nstderr:\n${lines.err.join("\n")}`);
  return {
    proc,
    lines,
    waitOut: wait("out"),
    waitErr: wait("err"),
    signal: (s) => proc.kill(s),
    exited,
    stop: async (s = "SIGTERM") => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(s);
      return exited;
    },
  };
}

/** Runs tesseld ARGS to its end: {code, stdout, stderr}. */
export function runTesseld(env, args) {
  return new Promise((resolve) => {
    const proc = spawn(TESSELD, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    proc.stdout.on("data", (d) => (stdout += d));
    proc.stderr.on("data", (d) => (stderr += d));
    proc.on("exit", (code) => resolve({ code, stdout, stderr }));
  });
}

/**
 * A Modbus TCP device on 127.0.0.1: stop() ends it (its connections go),
 * start() brings it back on the same port.  set/get reach its holding
 * registers through the script's standard input, not through Modbus.
 */
export class ModbusDevice {
  async start(port = 0) {
    this.proc = spawn(process.env.TESSEL_MODBUS_PYTHON, [path.join(here, "modbus_device.py"), "--port", String(port)], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.replies = [];
    this.waiting = [];
    let partial = "";
    this.proc.stdout.setEncoding("utf8");
    const listening = new Promise((resolve, reject) => {
      this.proc.stdout.on("data", (d) => {
        partial += d;
        const parts = partial.split("\n");
        partial = parts.pop();
        for (const line of parts) {
          const m = /^LISTENING (\d+)$/.exec(line);
          if (m) resolve(Number(m[1]));
          else if (/^ERROR/.test(line) && !this.port) reject(new Error(line));
          else this.waiting.shift()?.(line);
        }
      });
      this.proc.on("exit", (code) => reject(new Error(`modbus_device.py exited with ${code}`)));
    });
    this.port = await listening;
    this.exited = new Promise((resolve) => this.proc.on("exit", resolve));
    return this.port;
  }

  command(line) {
    return new Promise((resolve, reject) => {
      this.waiting.push((reply) => (reply.startsWith("ERROR") ? reject(new Error(reply)) : resolve(reply)));
      this.proc.stdin.write(`${line}\n`);
    });
  }

  set(address, value, unit = 1) { return this.command(`set ${unit} ${address} ${value}`); }
  async get(address, unit = 1) { return Number((await this.command(`get ${unit} ${address}`)).split(" ")[1]); }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGKILL");
    await this.exited;
  }
}

/**
 * The TCP connections a server on 127.0.0.1:port has accepted and holds
 * (ESTABLISHED, local port = port), each as its peer's port.
 */
export function acceptedConnections(port) {
  const peers = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try { text = fs.readFileSync(table, "utf8"); } catch { continue; }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4 || f[3] !== "01") continue; // 01: ESTABLISHED
      const local = parseInt(f[1].split(":")[1], 16);
      if (local === port) peers.push(parseInt(f[2].split(":")[1], 16));
    }
  }
  return peers;
}

/** A UA session without security, anonymous. */
export async function connectUa(url) {
  const client = ua.OPCUAClient.create({
    applicationName: "tesseld-test",
    endpointMustExist: false,
    securityMode: ua.MessageSecurityMode.None,
    securityPolicy: ua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
  });
  await client.connect(url);
  const session = await client.createSession();
  const nsIndex = (await session.readNamespaceArray()).indexOf("urn:tessel:da");
  if (nsIndex < 0) throw new Error("the server has no namespace urn:tessel:da");
  return {
    client,
    session,
    node: (device, item) => `ns=${nsIndex};s=${device}/${item}`,
    close: async () => { await session.close(); await client.disconnect(); },
  };
}

/**
 * A subscription of session on nodes: every notification kept per node as
 * {value, status, sourceTime (ms)}; latest(node) the newest.
 */
export async function watch(session, nodeIds, samplingMs = 50) {
  const sub = await session.createSubscription2({
    requestedPublishingInterval: 50, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
  });
  const seen = new Map(nodeIds.map((n) => [n, []]));
  for (const nodeId of nodeIds) {
    const item = await sub.monitor({ nodeId, attributeId: ua.AttributeIds.Value },
      { samplingInterval: samplingMs, discardOldest: true, queueSize: 100 }, ua.TimestampsToReturn.Both);
    item.on("changed", (dv) => seen.get(nodeId).push({
      value: dv.value.value, status: dv.statusCode.name, sourceTime: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null,
    }));
  }
  return {
    seen: (n) => seen.get(n),
    latest: (n) => seen.get(n).at(-1),
    close: () => sub.terminate(),
  };
}
