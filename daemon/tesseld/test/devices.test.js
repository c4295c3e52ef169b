// tesseld with two Modbus devices and a simulated one, served at once over
// OPC UA and as a Sparkplug B edge node (a real mosquitto): one connection
// per device for every face, values of one scan on both faces, writes to
// the right device, a device lost and back, a reload, a refused file.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  acceptedConnections, connectUa, freePort, haveModbus, makeEnv, ModbusDevice, runTesseld, startTesseld, ua, waitFor, watch,
} from "./harness.js";
import { decodePayload, startBroker, subscribe } from "./mqtt.js";
import { loadAddon } from "../locate.js";

const GROUP = "TestPlant";
const NODE = "Edge1";
// UA's sampling interval and the MQTT face's rate: one DA group of each
// device serves both, so both get the values of the same scan
const RATE = 100;
const skip = !haveModbus() ? "no pymodbus or no Modbus driver" : !process.env.TESSEL_MOSQUITTO ? "no mosquitto" : false;

/**
 * Whether the addon has the MQTT face built in: without it the test runs
 * the UA face alone and says so (every other answer of startMqtt, an error
 * included, counts as built in).
 */
async function mqttBuiltIn() {
  const rt = new (await loadAddon()).Runtime({ devices: [] });
  try {
    await rt.startMqtt();
    return true;
  } catch (e) {
    return !/not built in/.test(e.message);
  } finally {
    rt.close();
  }
}
const MQTT = skip ? false : await mqttBuiltIn();

const modbusDevice = (name, port) => `[[device]]
name = "${name}"
driver = "Tessel.ModbusTcp"
set = { Host = "127.0.0.1", Port = "${port}", Timeout = "500", ReconnectInterval = "100" }
items = ["HR0..HR3"]
`;
const simDevice = (name, store) => `[[device]]
name = "${name}"
driver = "Tessel.SimDriver"
set = { Store = "${store}" }
items = ["C1", "R1"]
`;

/**
 * Every metric the edge node published for a Sparkplug device, oldest
 * first, named (DATA messages carry aliases only: the births name them).
 */
function metricsOf(sub, device) {
  const names = new Map();
  const out = [];
  for (const m of sub.messages()) {
    const [, group, type, node, dev] = m.topic.split("/");
    if (group !== GROUP || node !== NODE || dev !== device) continue;
    m.decoded ??= decodePayload(m.payload);
    for (const x of m.decoded.metrics) {
      if (x.name !== undefined && x.alias !== undefined) names.set(x.alias, x.name);
      out.push({ type, ...x, name: x.name ?? names.get(x.alias) });
    }
  }
  return out;
}
const topics = (sub, type, device) => sub.messages().filter((m) => m.topic === `spBv1.0/${GROUP}/${type}/${NODE}${device ? `/${device}` : ""}`);
const good = (q) => q === undefined || q === 192;

describe("tesseld: Modbus and simulated devices over UA and MQTT", { skip }, () => {
  let env; let broker; let sub; let tesseld; let session; let watcher; let url;
  const dev = { A: new ModbusDevice(), B: new ModbusDevice() };
  let config;
  let socket;
  let simStore;
  const configText = (devices, uaPort, mqttPort) => `${devices.join("\n")}
[ua]
port = ${uaPort}
host = "127.0.0.1"
allow_anonymous = true
security = ["none"]
${MQTT ? mqttTable(mqttPort) : ""}`;
  const mqttTable = (mqttPort) => `
[mqtt]
broker = "127.0.0.1:${mqttPort}"
group = "${GROUP}"
node = "${NODE}"
rate = ${RATE}

[mqtt.store]
path = "${env.file("mqtt.db")}"
`;
  let uaPort; let mqttPort;

  before(async () => {
    env = makeEnv();
    [uaPort, mqttPort] = [await freePort(), await freePort()];
    if (MQTT) {
      broker = await startBroker(env.dir, mqttPort);
      sub = await subscribe(mqttPort, "spBv1.0/#");
    } else {
      // the UA half of every check; the MQTT half says it was not run
      sub = { waitFor: async () => null, messages: () => [], close: async () => {} };
    }
    await dev.A.start();
    await dev.B.start();
    simStore = `sim-${process.pid}`;
    config = env.file("tesseld.toml");
    socket = env.file("tesseld.sock");
    fs.writeFileSync(config, configText([modbusDevice("PressA", dev.A.port), modbusDevice("PressB", dev.B.port), simDevice("Sim", simStore)], uaPort, mqttPort));
    tesseld = startTesseld(env.env, ["--config", config, "--socket", socket]);
    await tesseld.waitOut(/^ready$/);
    url = /^ua listening on (\S+)$/.exec(tesseld.lines.out[0])?.[1];
    session = await connectUa(url);
  });

  after(async () => {
    await watcher?.close().catch(() => {});
    await session?.close().catch(() => {});
    await tesseld?.stop("SIGKILL");
    await sub?.close();
    await broker?.stop();
    await dev.A.stop();
    await dev.B.stop();
    env?.cleanup();
  });

  it("prints one line per face, then ready", (t) => {
    if (!MQTT) t.diagnostic("the addon has no MQTT face built in: the MQTT half of every check is left out");
    assert.deepEqual(tesseld.lines.out, [
      `ua listening on opc.tcp://127.0.0.1:${uaPort}`,
      ...(MQTT ? [`mqtt connected to 127.0.0.1:${mqttPort} as ${GROUP}/${NODE}`] : []),
      "ready",
    ]);
  });

  it("opens one connection per Modbus device while UA and MQTT both watch it", async () => {
    const n = session.node;
    watcher = await watch(session.session, [n("PressA", "HR0"), n("PressA", "HR1"), n("PressB", "HR0"), n("PressB", "HR2"), n("Sim", "C1")], RATE);
    await waitFor(() => [n("PressA", "HR1"), n("PressB", "HR2")].every((x) => watcher.latest(x)?.status === "Good"), 30000, "first UA values");
    await sub.waitFor(() => topics(sub, "DBIRTH", "PressA").length && topics(sub, "DBIRTH", "PressB").length, 30000, "the DBIRTHs of PressA and PressB");
    assert.deepEqual([acceptedConnections(dev.A.port).length, acceptedConnections(dev.B.port).length], [1, 1]);
  });

  it("delivers a value changed on one device's server to UA and MQTT with the same source timestamp", async () => {
    await dev.A.set(1, 1234);
    const node = session.node("PressA", "HR1");
    const uaSeen = await waitFor(() => watcher.seen(node).find((s) => s.value === 1234), 30000, "HR1 = 1234 in UA");
    const mqttSeen = await sub.waitFor(() => metricsOf(sub, "PressA").find((m) => m.name === "HR1" && m.value === 1234), 30000, "HR1 = 1234 in MQTT");
    if (MQTT) assert.equal(mqttSeen.timestamp, uaSeen.sourceTime);
    // the same register of the other device is its own
    assert.equal(await dev.B.get(1), 0);
    assert.equal((await session.session.read({ nodeId: session.node("PressB", "HR1"), maxAge: 0 })).value.value, 0);
  });

  it("sends a UA write to the right device, and MQTT shows it", async () => {
    const result = await session.session.write({
      nodeId: session.node("PressB", "HR2"), attributeId: ua.AttributeIds.Value,
      value: { value: { dataType: ua.DataType.UInt16, value: 77 } },
    });
    assert.equal(result.name, "Good");
    assert.equal(await dev.B.get(2), 77);
    assert.equal(await dev.A.get(2), 0);
    await sub.waitFor(() => metricsOf(sub, "PressB").find((m) => m.name === "HR2" && m.value === 77), 30000, "PressB HR2 = 77 in MQTT");
    assert.deepEqual([acceptedConnections(dev.A.port).length, acceptedConnections(dev.B.port).length], [1, 1]);
  });

  it("answers tesseld status on its 0600 socket, as a table and as JSON", async () => {
    assert.equal(fs.statSync(socket).mode & 0o777, 0o600);
    // reads per second are counted over the runtime's health period
    const status = await waitFor(async () => {
      const json = await runTesseld(env.env, ["status", "--socket", socket, "--json"]);
      assert.equal(json.code, 0, json.stderr);
      const s = JSON.parse(json.stdout);
      return s.devices.every((d) => d.readsPerSecond > 0) && s;
    }, 30000, "reads per second of every device");
    assert.deepEqual(status.devices.map((d) => [d.name, d.link]), [["PressA", "up"], ["PressB", "up"], ["Sim", "up"]]);
    for (const d of status.devices) {
      assert.ok(d.items >= 2, `${d.name}: ${d.items} items`);
      assert.ok(d.readsPerSecond > 0, `${d.name}: ${d.readsPerSecond} reads/s`);
    }
    assert.equal(status.faces.ua.endpointUrl, url);
    const table = await runTesseld(env.env, ["status", "--socket", socket]);
    assert.equal(table.code, 0, table.stderr);
    assert.match(table.stdout, /^DEVICE +LINK +ITEMS +SCAN MS +READS\/S +LAST ERROR\nPressA +up +\d+ /);
  });

  it("reports a stopped device's items bad on both faces while the others go on, and recovers", async () => {
    const n = session.node;
    const simC1 = () => metricsOf(sub, "Sim").filter((m) => m.name === "C1").length;
    const simBefore = () => ({ ua: watcher.seen(n("Sim", "C1")).length, mqtt: simC1() });
    await dev.A.stop();
    const hr0 = () => watcher.latest(n("PressA", "HR0"));
    await waitFor(() => hr0()?.status.startsWith("Bad"), 30000, () => `PressA/HR0 bad in UA (it is ${JSON.stringify(hr0())})`);
    await sub.waitFor(() => metricsOf(sub, "PressA").find((m) => m.name === "HR0" && m.properties.Quality !== undefined && (m.properties.Quality & 0xc0) === 0),
      30000, "a bad Quality of PressA/HR0 in MQTT");
    await waitFor(async () => {
      const status = JSON.parse((await runTesseld(env.env, ["status", "--socket", socket, "--json"])).stdout);
      return status.devices.find((d) => d.name === "PressA").link === "down";
    }, 30000, "PressA down in tesseld status");
    // once the link is seen down, not connected on both faces (whatever
    // failed read came first): UA Bad_NotConnected, Sparkplug Quality 8
    await waitFor(() => hr0()?.status === "BadNotConnected", 30000, () => `PressA/HR0 Bad_NotConnected in UA (it is ${JSON.stringify(hr0())})`);
    await sub.waitFor(() => metricsOf(sub, "PressA").filter((m) => m.name === "HR0" && m.properties.Quality !== undefined).at(-1)?.properties.Quality === 8,
      30000, "PressA/HR0 Quality 8 in MQTT");
    // while it is gone the others keep updating
    const mark = simBefore();
    await dev.B.set(0, 4242);
    await waitFor(() => watcher.latest(n("PressB", "HR0"))?.value === 4242, 30000, "PressB/HR0 = 4242 in UA");
    await sub.waitFor(() => metricsOf(sub, "PressB").find((m) => m.name === "HR0" && m.value === 4242), 30000, "PressB HR0 = 4242 in MQTT");
    await waitFor(() => watcher.seen(n("Sim", "C1")).length > mark.ua + 2, 30000, "Sim/C1 changing in UA");
    await sub.waitFor(() => simC1() > mark.mqtt + 2, 30000, "Sim C1 changing in MQTT");
    assert.equal(watcher.latest(n("PressB", "HR0")).status, "Good");

    await dev.A.start(dev.A.port);
    await dev.A.set(0, 99);
    await waitFor(() => { const l = watcher.latest(n("PressA", "HR0")); return l?.status === "Good" && l.value === 99; }, 30000, "PressA/HR0 good again");
    await sub.waitFor(() => metricsOf(sub, "PressA").find((m) => m.name === "HR0" && m.value === 99 && good(m.properties.Quality)), 30000, "PressA HR0 good in MQTT");
    await waitFor(() => acceptedConnections(dev.A.port).length === 1, 30000, "one connection to PressA again");
  });

  it("reloads on SIGHUP: a device added, one removed, the unchanged ones keep connection and subscriptions", async () => {
    const n = session.node;
    const peerA = acceptedConnections(dev.A.port);
    const simNode = n("Sim", "C1");
    fs.writeFileSync(config, configText([modbusDevice("PressA", dev.A.port), simDevice("Sim", simStore), simDevice("Sim2", `${simStore}-2`)], uaPort, mqttPort));
    const from = tesseld.lines.out.length;
    const delivered = watcher.seen(simNode).length;
    tesseld.signal("SIGHUP");
    const line = await tesseld.waitOut(/^reloaded: /, from);
    assert.match(line, /added Sim2; removed PressB; changed -; kept (PressA, Sim|Sim, PressA)$/);
    // the unchanged device's UA subscription delivers across the reload, never bad
    await waitFor(() => watcher.seen(simNode).length > delivered + 3, 30000, "Sim/C1 still delivering");
    assert.ok(watcher.seen(simNode).slice(delivered).every((s) => s.status === "Good"));
    assert.deepEqual(acceptedConnections(dev.A.port), peerA, "PressA kept its connection");
    // the removed one is released: connection, UA nodes, Sparkplug device
    await waitFor(() => acceptedConnections(dev.B.port).length === 0, 30000, "PressB's connection closed");
    await sub.waitFor(() => topics(sub, "DDEATH", "PressB").length, 30000, "the DDEATH of PressB");
    await waitFor(async () => (await session.session.read({ nodeId: n("PressB", "HR0") })).statusCode.name === "BadNodeIdUnknown", 30000, "PressB's nodes gone");
    // the added one serves
    await waitFor(async () => (await session.session.read({ nodeId: n("Sim2", "C1") })).statusCode.name === "Good", 30000, "Sim2/C1 readable");
    await sub.waitFor(() => topics(sub, "DBIRTH", "Sim2").length, 30000, "the DBIRTH of Sim2");
  });

  it("refuses a file with errors in --check and on SIGHUP, with their lines, and keeps running", async () => {
    const good = fs.readFileSync(config, "utf8");
    const bad = env.file("bad.toml");
    const text = `${good}
[[device]]
name = "Sim"
driver = "Tessel.SimDriver"

[[device]]
name = "no spaces"
driver = "Tessel.SimDriver"
`;
    fs.writeFileSync(bad, text);
    const lineOf = (needle, nth = 0) => text.split("\n").map((l, i) => [l, i + 1]).filter(([l]) => l === needle)[nth][1];
    const expected = [lineOf('name = "Sim"', 1), lineOf('name = "no spaces"')];

    const check = await runTesseld(env.env, ["--check", "--config", bad]);
    assert.equal(check.code, 1);
    // the line numbers of the "FILE:LINE: message" lines naming file
    const lines = (out, file) => out.split("\n").filter((l) => l.startsWith(`${file}:`)).map((l) => Number(/^:(\d+): ./.exec(l.slice(file.length))?.[1]));
    assert.deepEqual(lines(check.stderr, bad), expected, check.stderr);
    assert.equal((await runTesseld(env.env, ["--check", "--config", config])).code, 0);

    fs.copyFileSync(bad, config);
    const from = tesseld.lines.err.length;
    tesseld.signal("SIGHUP");
    await tesseld.waitErr(/refused/, from);
    const refused = () => lines(tesseld.lines.err.slice(from).join("\n"), config);
    await waitFor(() => refused().length >= expected.length, 10000, "the refused file's lines");
    assert.deepEqual(refused(), expected);
    fs.writeFileSync(config, good);
    const status = JSON.parse((await runTesseld(env.env, ["status", "--socket", socket, "--json"])).stdout);
    assert.deepEqual(status.devices.map((d) => d.name), ["PressA", "Sim", "Sim2"]);
    const seen = watcher.seen(session.node("Sim", "C1")).length;
    await waitFor(() => watcher.seen(session.node("Sim", "C1")).length > seen, 30000, "Sim/C1 still delivering");
  });

  it("stops on SIGTERM with the Sparkplug death and exit status 0", async () => {
    await watcher.close();
    watcher = null;
    await session.close();
    session = null;
    tesseld.signal("SIGTERM");
    assert.deepEqual(await tesseld.exited, { code: 0, signal: null });
    await sub.waitFor(() => topics(sub, "NDEATH").length, 10000, "the NDEATH");
    assert.equal(fs.existsSync(socket), false);
    await waitFor(() => acceptedConnections(dev.A.port).length === 0, 10000, "PressA's connection closed");
  });
});
