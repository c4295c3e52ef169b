// The runtime's benchmark (run by `cmake --build build --target bench`, or
// `node daemon/bench/runtime_bench.js [--benchmark_out=FILE] [--smoke]`;
// --smoke, run by scripts/bench-smoke.sh, runs every part on 2 devices of
// 100 items for a few seconds, figures not meant to be read).
//
// This process holds the runtime (the addon's Runtime from a file of
// DEVICES simulated devices of ITEMS registers R0.. each, stores of their
// own), its UA face and its MQTT face, as tesseld does; the UA client and
// the MQTT subscriber run in a child process (clients.js), so that the CPU
// and memory measured here are the runtime's and its faces'.
//   1. start-up: from the runtime's creation to the UA face's endpoint
//      ready, and the resident memory then; the memory once the client has
//      read every item (every variable made) and once it monitors them all;
//   2. driver reads per 100 ms period, counted by the simulation driver
//      (its ReadCalls setting, read as an item of each device), with
//      (a) the UA client monitoring every item at 100 ms and (b) the MQTT
//      face publishing every item at 100 ms besides; CPU and resident
//      memory of this process over the same window;
//   3. latency from a write of Dev0/R0 (d.write) to the UA client's
//      notification and to the MQTT subscriber's receipt of the DDATA.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";
import v8 from "node:v8";
import vm from "node:vm";
import { fork, spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { makeEnv, freePort } from "../../gateways/ua/test/helpers.js";
import { loadAddon } from "../../gateways/ua/src/da.js";
import { defaults } from "../../gateways/ua/src/config.js";
import { startUaFace } from "../../gateways/ua/src/face.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outFile = args.find((a) => a.startsWith("--benchmark_out="))?.split("=")[1];
const smoke = args.includes("--smoke");
const DEVICES = Number(args.find((a) => a.startsWith("--devices="))?.split("=")[1] ?? (smoke ? 2 : 10));
const ITEMS = Number(args.find((a) => a.startsWith("--items="))?.split("=")[1] ?? (smoke ? 100 : 10000));
const RATE = 100;
const WARMUP_MS = smoke ? 300 : 3000;
const MEASURE_MS = smoke ? 500 : 10000;
const LATENCY_SAMPLES = smoke ? 5 : 100;
const GROUP = "Bench";
const NODE = "Edge";
// A full collection before each window, so that the garbage of what came
// before (the monitored items' creation) is not collected inside it.
v8.setFlagsFromString("--expose-gc");
const collect = vm.runInNewContext("gc");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wallNow = () => performance.timeOrigin + performance.now();
const results = [];
const record = (name, counters) => {
  results.push({ name, run_type: "iteration", iterations: 1, real_time: counters.real_time ?? 0, cpu_time: 0, time_unit: "ms", ...counters });
  console.log(name, JSON.stringify(counters));
};
const mb = (bytes) => Math.round(bytes / (1024 * 1024));
// resident memory, and how much of it is the JS heap
const memory = () => { const m = process.memoryUsage(); return { rss_mb: mb(m.rss), heap_used_mb: mb(m.heapUsed) }; };

async function waitPort(port, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1");
      s.on("connect", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (open) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on ${port}`);
    await sleep(20);
  }
}

async function startMosquitto(dir) {
  const port = await freePort();
  const conf = path.join(dir, "mosquitto.conf");
  fs.writeFileSync(conf, `user ${os.userInfo().username}\nlistener ${port} 127.0.0.1\nallow_anonymous true\nlog_dest stderr\nlog_type error\n`);
  const bin = ["/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"].find((p) => fs.existsSync(p));
  if (!bin) return null;
  const proc = spawn(bin, ["-c", conf], { stdio: ["ignore", "ignore", "inherit"] });
  await waitPort(port, 10000);
  return { port, stop: () => new Promise((r) => { proc.on("exit", r); proc.kill("SIGTERM"); }) };
}

// The child of clients.js and a call into it.
async function startClients() {
  const child = fork(path.join(here, "clients.js"), [], { stdio: ["ignore", "inherit", "inherit", "ipc"] });
  const pending = new Map();
  const listeners = [];
  let next = 0;
  await new Promise((resolve, reject) => {
    child.on("message", (m) => {
      if (m.ready) resolve();
      else if (m.event) for (const l of listeners) l(m);
      else if (pending.has(m.reply)) {
        const { resolve: ok, reject: fail } = pending.get(m.reply);
        pending.delete(m.reply);
        if (m.ok) ok(m);
        else fail(new Error(m.error));
      }
    });
    child.on("exit", (code) => reject(new Error(`clients exited ${code}`)));
  });
  return {
    call: (cmd, more = {}) => new Promise((resolve, reject) => {
      const id = ++next;
      pending.set(id, { resolve, reject });
      child.send({ cmd, id, ...more });
    }),
    onEvent: (l) => listeners.push(l),
    exited: new Promise((r) => child.on("exit", r)),
  };
}

// Driver Read calls of every device so far: the simulation driver's
// ReadCalls setting, which the server serves as an item of that name.
async function readCalls(counters) {
  let total = 0;
  for (const { device, keys } of counters) {
    const r = await device.read(keys, 0);
    if (r.errors[0] !== 0) throw new Error(`ReadCalls of ${device.name}: ${device.errorText(r.errors[0])}`);
    total += Number(r.values[0]);
  }
  return total;
}

// CPU seconds so far of each thread of this process: {tid: {name, sec}}.
function threadCpu() {
  const tick = 100; // USER_HZ
  const out = {};
  for (const tid of fs.readdirSync("/proc/self/task")) {
    let stat;
    try { stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, "utf8"); } catch { continue; }
    const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    out[tid] = { name, sec: (Number(f[11]) + Number(f[12])) / tick };
  }
  return out;
}
// The threads that startMqtt made (the MQTT face's), found by their tids.
const mqttTids = new Set();
// What a thread is: the JavaScript thread, the DA groups' update threads,
// the MQTT face's thread, or the rest (V8's collector and compiler, libuv).
const threadKind = (tid, name) =>
  (Number(tid) === process.pid ? "js" : name === "tessel-group" ? "da_groups" : mqttTids.has(tid) ? "mqtt_face" : "v8_and_libuv");

// Driver reads per period, notifications, CPU and memory over one window.
async function measure(label, rt, counters, clients) {
  await sleep(WARMUP_MS);
  collect();
  const heap0 = process.memoryUsage().heapUsed;
  const r0 = await readCalls(counters);
  const c0 = await clients.call("count");
  const cpu0 = process.cpuUsage();
  const threads0 = threadCpu();
  const t0 = performance.now();
  await sleep(MEASURE_MS);
  const r1 = await readCalls(counters);
  const cpu = process.cpuUsage(cpu0);
  const ms = performance.now() - t0;
  const threads = threadCpu();
  const byThread = {};
  for (const [tid, { name, sec }] of Object.entries(threads)) {
    const kind = threadKind(tid, name);
    byThread[kind] = (byThread[kind] ?? 0) + ((sec - (threads0[tid]?.sec ?? 0)) * 100000) / ms;
  }
  for (const kind of Object.keys(byThread)) byThread[kind] = Number(byThread[kind].toFixed(1));
  const c1 = await clients.call("count");
  const mem = memory();
  collect();
  const heap1 = process.memoryUsage().heapUsed;
  const periods = ms / RATE;
  const health = rt.devices();
  record(`tesseld/scan/${label}`, {
    devices: DEVICES, items: served,
    driver_reads_per_period: Number(((r1 - r0) / periods).toFixed(1)),
    driver_reads_per_period_per_device: Number(((r1 - r0) / periods / DEVICES).toFixed(2)),
    health_reads_per_second: Number(health.reduce((s, d) => s + d.readsPerSecond, 0).toFixed(1)),
    cpu_percent: Number((((cpu.user + cpu.system) / 1000 / ms) * 100).toFixed(1)),
    cpu_percent_by_thread: byThread,
    ...mem,
    // the live heap (after a full collection) at the start and the end of the window
    heap_live_start_mb: mb(heap0), heap_live_end_mb: mb(heap1),
    ua_notifications_per_second: Math.round(((c1.ua - c0.ua) * 1000) / ms),
    mqtt_messages_per_second: Math.round(((c1.mqtt - c0.mqtt) * 1000) / ms),
    real_time: ms,
  });
}

// Writes Dev0/R0 = 1, 2, ... and times each value's arrival at both clients.
async function latency(device, clients, mqttOn) {
  const [key] = device.register(["R0"]).keys;
  const waiting = new Map(); // value -> {t0, ua, mqtt}
  clients.onEvent((e) => {
    const w = waiting.get(Number(e.value));
    if (w && w[e.event] === undefined) w[e.event] = e.at - w.t0;
  });
  const ua = [];
  const mqtt = [];
  let lostUa = 0;
  let lostMqtt = 0;
  for (let k = 1; k <= LATENCY_SAMPLES; k++) {
    await sleep(50 + Math.random() * 200);
    const w = { t0: wallNow() };
    waiting.set(k, w);
    const r = await device.write(new Uint32Array([key]), [k], new Uint16Array([2 /* VT_I2 */]));
    if (r.errors[0] !== 0) throw new Error(`write R0: ${device.errorText(r.errors[0])}`);
    const deadline = performance.now() + 3000;
    while ((w.ua === undefined || (mqttOn && w.mqtt === undefined)) && performance.now() < deadline) await sleep(2);
    if (w.ua === undefined) lostUa++;
    else ua.push(w.ua);
    if (w.mqtt === undefined) lostMqtt++;
    else mqtt.push(w.mqtt);
    waiting.delete(k);
  }
  const stats = (s) => {
    s.sort((a, b) => a - b);
    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))] ?? NaN;
    return { median_ms: Number(q(0.5).toFixed(1)), p99_ms: Number(q(0.99).toFixed(1)), max_ms: Number((s.at(-1) ?? NaN).toFixed(1)), samples: s.length, real_time: q(0.5) };
  };
  if (ua.length === 0) throw new Error("no write reached the UA client");
  if (mqttOn && mqtt.length === 0) throw new Error("no write reached the MQTT subscriber");
  record("tesseld/latency/ua/100ms", { ...stats(ua), lost: lostUa });
  if (mqttOn) record("tesseld/latency/mqtt/100ms", { ...stats(mqtt), lost: lostMqtt });
}

const world = makeEnv();
let mosquitto = null;
let clients = null;
let face = null;
let rt = null;
let served = 0; // items every face watches
try {
  mosquitto = await startMosquitto(world.dir);
  const file = path.join(world.dir, "tesseld.toml");
  const devices = Array.from({ length: DEVICES }, (_, i) =>
    `[[device]]\nname = "Dev${i}"\ndriver = "Tessel.SimDriver"\nset = { Store = "bench${process.pid}-${i}" }\nitems = ["R0..R${ITEMS - 1}"]\n`);
  const mqttTable = !mosquitto ? "" : `
[mqtt]
broker = "127.0.0.1:${mosquitto.port}"
group = "${GROUP}"
node = "${NODE}"
rate = ${RATE}
[mqtt.store]
path = "${path.join(world.dir, "mqtt.db")}"
`;
  fs.writeFileSync(file, `${devices.join("\n")}${mqttTable}`);
  const addon = loadAddon();

  // 1. start-up
  const t0 = performance.now();
  rt = new addon.Runtime({ file });
  if (!(await rt.waitStarted(60000))) throw new Error("the devices did not start");
  const started = performance.now();
  const port = await freePort();
  const settings = { ...defaults(), host: "127.0.0.1", port, allowAnonymous: true, security: ["none"], pki: path.join(world.dir, "pki") };
  face = await startUaFace({ addon, runtime: rt, settings, naming: "device", log: () => {} });
  const ready = performance.now() - t0;
  record(`tesseld/startup/${DEVICES}x${ITEMS}`, {
    startup_ms: Math.round(ready), runtime_ms: Math.round(started - t0), ua_items: face.itemCount, ...memory(), real_time: ready,
  });

  const counters = [];
  for (let i = 0; i < DEVICES; i++) {
    const device = rt.device(`Dev${i}`);
    const reg = device.register(["ReadCalls"]);
    if (reg.errors[0] !== 0) throw new Error(`ReadCalls on Dev${i}: ${device.errorText(reg.errors[0])}`);
    counters.push({ device, keys: reg.keys });
  }

  // 2a. the UA client on every item
  clients = await startClients();
  const ns = face.server.engine.addressSpace.getNamespaceIndex("urn:tessel:da");
  const nodeIds = [];
  // every item a device serves (its browse, then R0..): what the MQTT face publishes
  for (let d = 0; d < DEVICES; d++) for (const id of rt.device(`Dev${d}`).servedItems()) nodeIds.push(`ns=${ns};s=Dev${d}/${id}`);
  // every variable made first, so that the memory of the variables and that
  // of the monitored items are told apart
  const read = await clients.call("read", { url: face.endpointUrl, nodeIds });
  if (read.bad) throw new Error(`${read.bad} reads failed`);
  collect();
  record(`tesseld/ua/read_all/${nodeIds.length}`, { read_ms: Math.round(read.ms), ...memory(), real_time: read.ms });
  const mon = await clients.call("ua", { url: face.endpointUrl, nodeIds, rate: RATE });
  if (mon.bad) throw new Error(`${mon.bad} monitored items refused`);
  collect();
  served = nodeIds.length;
  record(`tesseld/ua/monitor/${served}`, { monitor_ms: Math.round(mon.ms), ...memory(), real_time: mon.ms });
  await measure("ua", rt, counters, clients);

  // 2b. and the MQTT face on every item (without mosquitto, or an addon
  // built without the face, the UA figures only)
  let mqtt = false;
  if (!mosquitto) console.log("tesseld/mqtt: no mosquitto program, the MQTT parts are skipped");
  else {
    await clients.call("mqtt", { port: mosquitto.port, group: GROUP, node: NODE, device: "Dev0", metric: "R0" });
    const m0 = performance.now();
    const before = new Set(fs.readdirSync("/proc/self/task"));
    try {
      const text = await rt.startMqtt();
      for (const tid of fs.readdirSync("/proc/self/task")) if (!before.has(tid)) mqttTids.add(tid);
      mqtt = true;
      record(`tesseld/mqtt/start/${served}`, { start_ms: Math.round(performance.now() - m0), real_time: performance.now() - m0, ready: text });
    } catch (err) {
      if (!/not built in/.test(String(err?.message))) throw err;
      console.log(`tesseld/mqtt: ${err.message}; the MQTT parts are skipped`);
    }
    if (mqtt) await measure("ua+mqtt", rt, counters, clients);
  }

  // 3. latency, both faces on
  await clients.call("watch", { nodeId: `ns=${ns};s=Dev0/R0`, rate: RATE });
  await latency(rt.device("Dev0"), clients, mqtt);
} finally {
  if (clients) await clients.call("stop").catch(() => {});
  if (face) await face.stop().catch(() => {});
  if (rt) rt.close();
  if (mosquitto) await mosquitto.stop();
  world.cleanup();
}
if (outFile) {
  fs.writeFileSync(outFile, JSON.stringify({ context: { date: new Date().toISOString(), executable: "tesseld runtime bench", num_cpus: os.cpus().length, load_avg: os.loadavg() }, benchmarks: results }, null, 1));
}
process.exit(0);
