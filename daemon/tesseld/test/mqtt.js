// What the tests need of MQTT and Sparkplug B, without a client library: a
// mosquitto broker on a free port, a subscriber (MQTT 3.1.1, QoS 0, clean
// session) that records every message, and a decoder of Sparkplug B
// payloads (protobuf) for the fields the tests look at.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

/** mosquitto on 127.0.0.1:port with a configuration in dir. */
export async function startBroker(dir, port) {
  const conf = path.join(dir, "mosquitto.conf");
  fs.writeFileSync(conf, [
    `user ${os.userInfo().username}`, // as root it would switch to a user that cannot write dir
    `listener ${port} 127.0.0.1`,
    "allow_anonymous true",
    "log_dest stdout",
    "log_type error",
    "log_type warning",
    "",
  ].join("\n"));
  const proc = spawn(process.env.TESSEL_MOSQUITTO || "mosquitto", ["-c", conf], { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  proc.stdout.on("data", (d) => (log += d));
  proc.stderr.on("data", (d) => (log += d));
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  const deadline = Date.now() + 15000;
  for (;;) {
    if (await portOpen(port)) break;
    if (proc.exitCode !== null || Date.now() > deadline) throw new Error(`mosquitto did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return { port, log: () => log, stop: async () => { proc.kill("SIGTERM"); await exited; } };
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

const utf8 = (s) => Buffer.from(s, "utf8");
const mqttString = (s) => { const b = utf8(s); return Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]); };
function remainingLength(n) {
  const out = [];
  do {
    let byte = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) byte |= 128;
    out.push(byte);
  } while (n > 0);
  return Buffer.from(out);
}
const packet = (type, body) => Buffer.concat([Buffer.from([type]), remainingLength(body.length), body]);

/**
 * A subscriber to filter: messages() is every {topic, payload, at} so far
 * (payload a Buffer), waitFor(pred) resolves with pred's first truthy
 * answer over the messages.
 */
export async function subscribe(port, filter) {
  const sock = net.connect(port, "127.0.0.1");
  const messages = [];
  const waiters = new Set();
  let buf = Buffer.alloc(0);
  let subscribed;
  const subscribedP = new Promise((resolve, reject) => { subscribed = resolve; sock.on("error", reject); });
  const wake = () => { for (const w of waiters) w(); };
  sock.on("data", (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      let len = 0;
      let mult = 1;
      let i = 1;
      for (;; i++) {
        if (i >= buf.length) return;
        len += (buf[i] & 127) * mult;
        mult *= 128;
        if (!(buf[i] & 128)) break;
      }
      const start = i + 1;
      if (buf.length < start + len) return;
      const type = buf[0] >> 4;
      const body = buf.subarray(start, start + len);
      if (type === 3) {
        const qos = (buf[0] >> 1) & 3;
        const tlen = body.readUInt16BE(0);
        const topic = body.subarray(2, 2 + tlen).toString("utf8");
        const payload = Buffer.from(body.subarray(2 + tlen + (qos > 0 ? 2 : 0)));
        messages.push({ topic, payload, at: Date.now() });
        wake();
      } else if (type === 9) {
        subscribed();
      }
      buf = buf.subarray(start + len);
    }
  });
  await new Promise((resolve) => sock.on("connect", resolve));
  // CONNECT: protocol MQTT level 4, clean session, keep-alive off
  const id = `tesseld-test-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
  sock.write(packet(0x10, Buffer.concat([mqttString("MQTT"), Buffer.from([4, 2, 0, 0]), mqttString(id)])));
  sock.write(packet(0x82, Buffer.concat([Buffer.from([0, 1]), mqttString(filter), Buffer.from([0])])));
  await subscribedP;
  return {
    messages: () => messages,
    async waitFor(pred, timeoutMs = 30000, what = "an MQTT message") {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const v = pred(messages);
        if (v) return v;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
        await new Promise((resolve) => {
          const t = setTimeout(done, left);
          function done() { clearTimeout(t); waiters.delete(done); resolve(); }
          waiters.add(done);
        });
      }
    },
    close: () => new Promise((resolve) => { sock.end(packet(0xe0, Buffer.alloc(0)), resolve); }),
  };
}

// -- Sparkplug B payloads (protobuf) ------------------------------------------

function reader(bytes) {
  let pos = 0;
  const varint = () => {
    let v = 0n;
    let shift = 0n;
    for (;;) {
      const b = bytes[pos++];
      v |= BigInt(b & 127) << shift;
      if (!(b & 128)) return v;
      shift += 7n;
    }
  };
  return {
    done: () => pos >= bytes.length,
    field() {
      const key = Number(varint());
      const wire = key & 7;
      let value;
      if (wire === 0) value = varint();
      else if (wire === 1) { value = bytes.subarray(pos, pos + 8); pos += 8; }
      else if (wire === 2) { const n = Number(varint()); value = bytes.subarray(pos, pos + n); pos += n; }
      else if (wire === 5) { value = bytes.subarray(pos, pos + 4); pos += 4; }
      else throw new Error(`protobuf wire type ${wire}`);
      return { no: key >> 3, wire, value };
    },
  };
}

function decodeProperties(bytes) {
  const keys = [];
  const values = [];
  for (const r = reader(bytes); !r.done();) {
    const f = r.field();
    if (f.no === 1) keys.push(Buffer.from(f.value).toString("utf8"));
    if (f.no === 2) {
      let v = null;
      for (const pr = reader(f.value); !pr.done();) {
        const pf = pr.field();
        if (pf.no === 3) v = Number(BigInt.asIntN(32, pf.value));
        else if (pf.no === 4) v = pf.value;
        else if (pf.no === 8) v = Buffer.from(pf.value).toString("utf8");
      }
      values.push(v);
    }
  }
  return Object.fromEntries(keys.map((k, i) => [k, values[i]]));
}

function decodeMetric(bytes) {
  const m = { name: undefined, alias: undefined, timestamp: undefined, datatype: undefined, isNull: false, value: undefined, properties: {} };
  for (const r = reader(bytes); !r.done();) {
    const f = r.field();
    switch (f.no) {
      case 1: m.name = Buffer.from(f.value).toString("utf8"); break;
      case 2: m.alias = Number(f.value); break;
      case 3: m.timestamp = Number(f.value); break;
      case 4: m.datatype = Number(f.value); break;
      case 7: m.isNull = f.value !== 0n; break;
      case 9: m.properties = decodeProperties(f.value); break;
      case 10: m.value = Number(f.value); break;
      case 11: m.value = f.value; break;
      case 12: m.value = Buffer.from(f.value).readFloatLE(0); break;
      case 13: m.value = Buffer.from(f.value).readDoubleLE(0); break;
      case 14: m.value = f.value !== 0n; break;
      case 15: m.value = Buffer.from(f.value).toString("utf8"); break;
      default: break;
    }
  }
  return m;
}

/** {timestamp, seq, metrics: [{name, alias, timestamp, datatype, isNull, value, properties}]} */
export function decodePayload(bytes) {
  const p = { timestamp: undefined, seq: undefined, metrics: [] };
  for (const r = reader(bytes); !r.done();) {
    const f = r.field();
    if (f.no === 1) p.timestamp = Number(f.value);
    else if (f.no === 2) p.metrics.push(decodeMetric(f.value));
    else if (f.no === 3) p.seq = Number(f.value);
  }
  return p;
}
