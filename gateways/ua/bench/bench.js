// tessel-ua benchmark (run by `cmake --build build --target bench`, or
// `node gateways/ua/bench/bench.js [--benchmark_out=FILE] [--quick|--smoke]`;
// --smoke, run by scripts/bench-smoke.sh, only checks that every part still
// works: the smallest case of each, figures not meant to be read):
//   1. notifications per second to one client for N monitored items that
//      all change at every sampling (counters C0..C<N-1> at 100 ms), through
//      tessel-ua, against the same stack serving N in-memory variables
//      updated every 100 ms (ceiling_server.js), in the same run;
//   2. latency from a driver change (a write into the shared simulated
//      store by another DA server of this process) to the client's
//      notification at a 100 ms sampling interval;
//   3. start-up time (spawn to the "listening on" line) and resident memory
//      with 10,000 and 100,000 items, and with 100,000 items over 10
//      devices of the UA face (devices_server.js); then the memory once a
//      client has read every item (each variable made, see LazyItems).
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { AttributeIds, ClientSubscription, TimestampsToReturn, DataType } from "node-opcua-client";
import { makeEnv, startUa, connect, freePort } from "../test/helpers.js";
import { DaServer, loadAddon } from "../src/da.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outFile = args.find((a) => a.startsWith("--benchmark_out="))?.split("=")[1];
const smoke = args.includes("--smoke");
const quick = smoke || args.includes("--quick");
const only = args.find((a) => a.startsWith("--only="))?.split("=")[1];
const wanted = (name) => !only || name.startsWith(only);
const MEASURE_MS = smoke ? 500 : quick ? 2000 : 5000;
const WARMUP_MS = smoke ? 500 : quick ? 1000 : 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const results = [];
const record = (name, counters) => {
  results.push({ name, run_type: "iteration", iterations: 1, real_time: counters.real_time ?? 0, cpu_time: 0, time_unit: "ms", ...counters });
  console.log(name, JSON.stringify(counters));
};

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

async function startCeiling(count) {
  const port = await freePort();
  const proc = spawn(process.execPath, [path.join(here, "ceiling_server.js"), String(port), String(count), "100"], { stdio: ["ignore", "pipe", "inherit"] });
  const ns = await new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => { out += d; if (out.includes("listening on")) resolve(/namespace (\d+)/.exec(out)[1]); });
    proc.on("exit", (code) => reject(new Error(`ceiling server exited ${code}`)));
  });
  return { url: `opc.tcp://127.0.0.1:${port}`, proc, nodeOf: (i) => `ns=${ns};s=V${i}`, stop: () => { proc.kill("SIGTERM"); return new Promise((r) => proc.on("exit", r)); } };
}

async function notificationRate(url, nodeIds) {
  const conn = await connect(url);
  try {
    const sub = ClientSubscription.create(conn.session, {
      requestedPublishingInterval: 100, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, publishingEnabled: true,
    });
    await new Promise((resolve) => sub.once("started", resolve));
    let count = 0;
    sub.on("raw_notification", (msg) => {
      for (const d of msg.notificationData ?? []) count += d.monitoredItems?.length ?? 0;
    });
    for (let i = 0; i < nodeIds.length; i += 1000) {
      const chunk = nodeIds.slice(i, i + 1000).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
      await sub.monitorItems(chunk, { samplingInterval: 100, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
    }
    await sleep(WARMUP_MS);
    const c0 = count;
    const t0 = performance.now();
    await sleep(MEASURE_MS);
    const rate = ((count - c0) * 1000) / (performance.now() - t0);
    await sub.terminate();
    return rate;
  } finally {
    await conn.close();
  }
}

async function throughput(world, n) {
  const ceiling = await startCeiling(n);
  let ceilingRate;
  try {
    ceilingRate = await notificationRate(ceiling.url, Array.from({ length: n }, (_, i) => ceiling.nodeOf(i)));
  } finally {
    await ceiling.stop();
  }
  const ua = await startUa(world.env, ["--allow-anonymous", "--security", "none", "--item", `C0..C${n - 1}`, "--set", `Store=bench${n}`]);
  let uaRate;
  try {
    const conn = await connect(ua.url);
    const ns = (await conn.session.readNamespaceArray()).indexOf("urn:tessel:da");
    await conn.close();
    uaRate = await notificationRate(ua.url, Array.from({ length: n }, (_, i) => `ns=${ns};s=C${i}`));
  } finally {
    await ua.stop();
  }
  const expected = n * 10;
  record(`ua/notifications/${n}`, { tessel_per_second: Math.round(uaRate), ceiling_per_second: Math.round(ceilingRate), expected_per_second: expected, ratio: Number((uaRate / ceilingRate).toFixed(3)) });
}

async function latency(world) {
  const store = `benchlat${process.pid}`;
  const ua = await startUa(world.env, ["--allow-anonymous", "--security", "none", "--set", `Store=${store}`]);
  const writer = new DaServer(loadAddon());
  writer.open({ driver: "Tessel.SimDriver", sets: [["Store", store]] });
  const handle = writer.addIoItems(["R0"]).handles[0];
  const conn = await connect(ua.url);
  const samples = [];
  try {
    const ns = (await conn.session.readNamespaceArray()).indexOf("urn:tessel:da");
    const sub = ClientSubscription.create(conn.session, { requestedPublishingInterval: 10, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20, publishingEnabled: true });
    await new Promise((resolve) => sub.once("started", resolve));
    const mi = await sub.monitor({ nodeId: `ns=${ns};s=R0`, attributeId: AttributeIds.Value }, { samplingInterval: 100, queueSize: 10 }, TimestampsToReturn.Both);
    const waiting = new Map();
    mi.on("changed", (dv) => {
      const w = waiting.get(dv.value.value);
      if (w) w(performance.now());
    });
    await sleep(500);
    const count = smoke ? 5 : quick ? 20 : 60;
    for (let k = 1; k <= count; k++) {
      await sleep(50 + Math.random() * 200);
      const seen = new Promise((resolve) => waiting.set(k, resolve));
      const t0 = performance.now();
      await writer.write(handle, k, 2 /* VT_I2 */);
      const t1 = await Promise.race([seen, sleep(3000).then(() => null)]);
      waiting.delete(k);
      if (t1 !== null) samples.push(t1 - t0);
    }
    await sub.terminate();
  } finally {
    await conn.close();
    writer.close();
    await ua.stop();
  }
  samples.sort((a, b) => a - b);
  const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
  record("ua/latency/100ms", { median_ms: Number(q(0.5).toFixed(1)), p95_ms: Number(q(0.95).toFixed(1)), max_ms: Number(samples.at(-1).toFixed(1)), samples: samples.length, real_time: q(0.5) });
}

async function startup(world, label, items) {
  const t0 = performance.now();
  const ua = await startUa(world.env, ["--allow-anonymous", "--security", "none", ...items.flatMap((i) => ["--item", i]), "--set", "Store=benchstart"]);
  const ms = performance.now() - t0;
  const rss = rssKb(ua.proc.pid);
  const built = /address space: (\d+) items, built in (\d+) ms/.exec(ua.stderr());
  await ua.stop();
  record(`ua/startup/${label}`, { startup_ms: Math.round(ms), rss_mb: Math.round(rss / 1024), items: built ? Number(built[1]) : 0, address_space_ms: built ? Number(built[2]) : 0, real_time: ms });
}

// The UA face over DEVICES simulated devices of PER items each.
async function startupDevices(world, devices, per) {
  const port = await freePort();
  const t0 = performance.now();
  const proc = spawn(process.execPath, [path.join(here, "devices_server.js"), String(port), String(devices), String(per), path.join(world.dir, "bench-pki")], {
    env: world.env, stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  await new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => { out += d; if (out.includes("listening on")) resolve(); });
    exited.then((code) => reject(new Error(`devices_server exited ${code}:\n${stderr}`)));
  });
  const ms = performance.now() - t0;
  const rss = rssKb(proc.pid);
  const items = Number(/address space: (\d+) items/.exec(stderr)?.[1] ?? 0);
  // every item read once: every variable made
  let rssAll = 0;
  if (!smoke) {
    const conn = await connect(`opc.tcp://127.0.0.1:${port}`);
    try {
      const ns = (await conn.session.readNamespaceArray()).indexOf("urn:tessel:da");
      for (let d = 0; d < devices; d++) {
        for (let i = 0; i < per; i += 5000) {
          const ids = Array.from({ length: Math.min(5000, per - i) }, (_, k) => ({ nodeId: `ns=${ns};s=Dev${d}/R${i + k}`, attributeId: AttributeIds.Value }));
          await conn.session.read(ids, 60000);
        }
      }
    } finally {
      await conn.close();
    }
    rssAll = rssKb(proc.pid);
  }
  proc.kill("SIGTERM");
  await exited;
  record(`ua/startup/devices/${devices}x${per}`, { startup_ms: Math.round(ms), rss_mb: Math.round(rss / 1024), items, rss_all_read_mb: Math.round(rssAll / 1024), real_time: ms });
}

const world = makeEnv();
try {
  if (wanted("startup")) {
    await startup(world, "browse-only", []);
    if (!smoke) {
      await startup(world, "10000", ["R0..R9999"]);
      await startup(world, "100000", ["R0..R65535", "L0..L34463"]);
    }
    await startupDevices(world, smoke ? 2 : 10, smoke ? 100 : 10000);
  }
  if (wanted("latency")) await latency(world);
  if (wanted("notifications")) {
    await throughput(world, 1000);
    if (!smoke) await throughput(world, 10000);
  }
} finally {
  world.cleanup();
}
if (outFile) {
  fs.writeFileSync(outFile, JSON.stringify({ context: { date: new Date().toISOString(), executable: "tessel-ua bench", num_cpus: (await import("node:os")).cpus().length }, benchmarks: results }, null, 1));
}
process.exit(0);
