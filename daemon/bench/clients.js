// The clients of the runtime benchmark, in a process of their own so that
// the benchmark's process measures the runtime and its faces only: one OPC
// UA client (node-opcua-client of gateways/ua) and one MQTT subscriber (a
// minimal MQTT 3.1.1 client over a socket, decoding the Sparkplug B
// payload just enough to find a metric's alias and integer value).
// Driven by the parent over the IPC channel of child_process.fork:
//   {cmd: "read", url, nodeIds}          read every node once -> {ok, items, bad, ms}
//   {cmd: "ua", url, nodeIds, rate}      monitor every node at rate ms -> {ok, items, bad, ms}
//   {cmd: "watch", nodeId}                 one more node on a fast-publishing subscription
//   {cmd: "mqtt", port, topic}             subscribe; DBIRTH/DDATA of topic decoded
//   {cmd: "count"}                         -> {ua, mqtt} notifications and messages so far
//   {cmd: "stop"}
// Every value of the watched node and of the watched MQTT metric is posted
// as {event: "ua"|"mqtt", value, at} (at: wall-clock ms, sub-millisecond).
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const uaRequire = createRequire(path.join(here, "..", "..", "gateways", "ua", "package.json"));
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, ClientSubscription, TimestampsToReturn } = uaRequire("node-opcua-client");

const now = () => performance.timeOrigin + performance.now();
const counts = { ua: 0, mqtt: 0 };
let session = null;
let client = null;
const subs = [];

async function open(url) {
  if (session) return;
  client = OPCUAClient.create({
    applicationName: "tessel-bench", endpointMustExist: false, securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None, connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: 600000,
  });
  await client.connect(url);
  session = await client.createSession();
}

// Reads every node once (the face then has made every variable).
async function readAll({ url, nodeIds }) {
  await open(url);
  const t0 = performance.now();
  let bad = 0;
  for (let i = 0; i < nodeIds.length; i += 5000) {
    const values = await session.read(nodeIds.slice(i, i + 5000).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })), 0);
    for (const v of values) if (v.statusCode.value !== 0) bad++;
  }
  return { items: nodeIds.length, bad, ms: performance.now() - t0 };
}

async function monitorAll({ url, nodeIds, rate }) {
  await open(url);
  const t0 = performance.now();
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: rate, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 100, maxNotificationsPerPublish: 0, publishingEnabled: true,
  });
  subs.push(sub);
  await new Promise((resolve) => sub.once("started", resolve));
  sub.on("raw_notification", (msg) => {
    for (const d of msg.notificationData ?? []) counts.ua += d.monitoredItems?.length ?? 0;
  });
  let bad = 0;
  for (let i = 0; i < nodeIds.length; i += 2000) {
    const chunk = nodeIds.slice(i, i + 2000).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
    const group = await sub.monitorItems(chunk, { samplingInterval: rate, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
    for (const r of group.monitoredItems ?? []) if (r.statusCode && r.statusCode.value !== 0) bad++;
  }
  return { items: nodeIds.length, bad, ms: performance.now() - t0 };
}

async function watch({ nodeId, rate }) {
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 10, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 100, publishingEnabled: true });
  subs.push(sub);
  await new Promise((resolve) => sub.once("started", resolve));
  const mi = await sub.monitor({ nodeId, attributeId: AttributeIds.Value }, { samplingInterval: rate, queueSize: 10 }, TimestampsToReturn.Both);
  mi.on("changed", (dv) => process.send({ event: "ua", value: dv.value.value, at: now() }));
  return {};
}

// --- MQTT 3.1.1, QoS 0 subscriber ------------------------------------------
function varint(n) {
  const out = [];
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) b |= 128;
    out.push(b);
  } while (n > 0);
  return Buffer.from(out);
}
const str = (s) => { const b = Buffer.from(s); return Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]); };
const packet = (type, body) => Buffer.concat([Buffer.from([type]), varint(body.length), body]);

// Protobuf fields of buf as [field, wire, value] (value: a Number for
// varints, a Buffer for length-delimited fields).
function* fields(buf) {
  let i = 0;
  const readVarint = () => {
    let v = 0, mul = 1, b;
    do { b = buf[i++]; v += (b & 127) * mul; mul *= 128; } while (b & 128);
    return v;
  };
  while (i < buf.length) {
    const key = readVarint();
    const field = Math.floor(key / 8), wire = key & 7;
    if (wire === 0) yield [field, wire, readVarint()];
    else if (wire === 1) { yield [field, wire, buf.subarray(i, i + 8)]; i += 8; }
    else if (wire === 2) { const n = readVarint(); yield [field, wire, buf.subarray(i, i + n)]; i += n; }
    else if (wire === 5) { yield [field, wire, buf.subarray(i, i + 4)]; i += 4; }
    else return;
  }
}

// The metrics of a Sparkplug B payload: [{name, alias, value}] (integer values only).
function metrics(payload) {
  const out = [];
  for (const [f, w, v] of fields(payload)) {
    if (f !== 2 || w !== 2) continue;
    const m = {};
    for (const [mf, mw, mv] of fields(v)) {
      if (mf === 1 && mw === 2) m.name = mv.toString();
      else if (mf === 2 && mw === 0) m.alias = mv;
      else if ((mf === 10 || mf === 11) && mw === 0) m.value = mv;
    }
    out.push(m);
  }
  return out;
}

function subscribeMqtt({ port, group, node, device, metric }) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = Buffer.alloc(0);
    let alias = null;
    const birth = `spBv1.0/${group}/DBIRTH/${node}/${device}`;
    const data = `spBv1.0/${group}/DDATA/${node}/${device}`;
    sock.on("error", reject);
    sock.on("connect", () => {
      const connect = Buffer.concat([str("MQTT"), Buffer.from([4, 2, 0, 60]), str(`tessel-bench-${process.pid}`)]);
      sock.write(packet(0x10, connect));
      const topics = Buffer.concat([Buffer.from([0, 1]), str(`spBv1.0/${group}/#`), Buffer.from([0])]);
      sock.write(packet(0x82, topics));
    });
    sock.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        if (buf.length < 2) return;
        let len = 0, mul = 1, i = 1, b;
        do { if (i >= buf.length) return; b = buf[i++]; len += (b & 127) * mul; mul *= 128; } while (b & 128);
        if (buf.length < i + len) return;
        const type = buf[0] >> 4;
        const body = buf.subarray(i, i + len);
        buf = buf.subarray(i + len);
        if (type === 9) resolve({});
        if (type !== 3) continue;
        const at = now();
        counts.mqtt++;
        const tlen = body.readUInt16BE(0);
        const topic = body.subarray(2, 2 + tlen).toString();
        const payload = body.subarray(2 + tlen);
        if (topic === birth) {
          for (const m of metrics(payload)) if (m.name === metric) alias = m.alias;
        } else if (topic === data && alias !== null) {
          for (const m of metrics(payload)) if (m.alias === alias && m.value !== undefined) process.send({ event: "mqtt", value: m.value, at });
        }
      }
    });
  });
}

process.on("message", async (msg) => {
  try {
    let result = {};
    if (msg.cmd === "ua") result = await monitorAll(msg);
    else if (msg.cmd === "read") result = await readAll(msg);
    else if (msg.cmd === "watch") result = await watch(msg);
    else if (msg.cmd === "mqtt") result = await subscribeMqtt(msg);
    else if (msg.cmd === "count") result = { ...counts };
    else if (msg.cmd === "stop") {
      for (const s of subs) await s.terminate().catch(() => {});
      if (session) await session.close().catch(() => {});
      if (client) await client.disconnect().catch(() => {});
      process.send({ reply: msg.id, ok: true });
      process.exit(0);
    }
    process.send({ reply: msg.id, ok: true, ...result });
  } catch (err) {
    process.send({ reply: msg.id, ok: false, error: String(err?.stack ?? err) });
  }
});
process.send({ ready: true });
