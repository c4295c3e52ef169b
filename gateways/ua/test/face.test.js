// The UA face over several devices of one runtime (naming "device"), in
// this process: two simulated devices on stores of their own, one whose
// driver cannot be loaded and one whose link is down, under one endpoint;
// browse, status folders, reads, writes and subscriptions reaching the
// right device, Bad_NotConnected from the device that is down, and a reload
// that removes devices and adds one while a kept one keeps delivering.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { AttributeIds, BrowseDirection, ClientSubscription, DataType, NodeClass, TimestampsToReturn } from "node-opcua-client";
import { makeEnv, connect, freePort, waitFor, tessel, LIB_DIR, SERVER_MODULE } from "./helpers.js";

const STORE = (name) => `face${name}${process.pid}`;
let world, addon, runtime, face, conn, ns, configFile;
const node = (id) => `ns=${ns};s=${id}`;

// a configuration of the runtime with these devices ({name, driver?, set?, items?})
function writeConfig(devices) {
  const text = devices.map(({ name, driver = "Tessel.SimDriver", set = { Store: STORE(name) }, items = [] }) => [
    "[[device]]",
    `name = "${name}"`,
    `driver = "${driver}"`,
    `set = { ${Object.entries(set).map(([k, v]) => `${k} = "${v}"`).join(", ")} }`,
    `items = [${items.map((i) => `"${i}"`).join(", ")}]`,
  ].join("\n")).join("\n\n");
  fs.writeFileSync(configFile, `${text}\n`);
}

before(async () => {
  world = makeEnv();
  configFile = path.join(world.dir, "devices.toml");
  // (a Modbus device on a port where nothing listens: its server is there, its link is down)
  tessel(world.env, ["register", SERVER_MODULE, path.join(LIB_DIR, "libtessel-simdriver.so"), path.join(LIB_DIR, "libtessel-modbus.so")]);
  const offline = { name: "Offline", driver: "Tessel.ModbusTcp", set: { Host: "127.0.0.1", Port: String(await freePort()) }, items: ["HR0"] };
  writeConfig([{ name: "Press1", items: ["R5000"] }, { name: "Press2" }, { name: "Broken", driver: "No.Such.Driver" }, offline]);
  const { loadAddon } = await import("../src/da.js");
  const { defaults } = await import("../src/config.js");
  const { startUaFace } = await import("../src/face.js");
  addon = loadAddon();
  runtime = new addon.Runtime({ file: configFile });
  await runtime.waitStarted(15000);
  const settings = { ...defaults(), host: "127.0.0.1", port: await freePort(), allowAnonymous: true, security: ["none"], pki: `${world.dir}/pki` };
  face = await startUaFace({ addon, runtime, settings, naming: "device", log: () => {} });
  conn = await connect(face.endpointUrl);
  ns = (await conn.session.readNamespaceArray()).indexOf("urn:tessel:da");
});

after(async () => {
  await conn?.close();
  await face?.stop();
  runtime?.close();
  world?.cleanup();
});

async function children(nodeId) {
  const r = await conn.session.browse({ nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  return r.references;
}
const names = (refs) => refs.map((r) => r.browseName.name).sort();
const readValues = (ids, maxAge = 0) => conn.session.read(ids.map((id) => ({ nodeId: node(id), attributeId: AttributeIds.Value })), maxAge);

async function watch(ids) {
  const sub = ClientSubscription.create(conn.session, { requestedPublishingInterval: 50, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20, publishingEnabled: true });
  await new Promise((resolve) => sub.once("started", resolve));
  const seen = new Map(ids.map((id) => [id, []]));
  for (const id of ids) {
    const mi = await sub.monitor({ nodeId: node(id), attributeId: AttributeIds.Value }, { samplingInterval: 100, queueSize: 50 }, TimestampsToReturn.Both);
    mi.on("changed", (dv) => seen.get(id).push(dv));
  }
  return { seen, last: (id) => seen.get(id).at(-1), close: () => sub.terminate() };
}

describe("address space of several devices", () => {
  it("each device is a folder under Objects with its browse tree, its configured items and a status folder", async () => {
    const objects = (await children("i=85")).filter((r) => r.nodeId.namespace === ns);
    assert.deepEqual(names(objects), ["Broken", "Offline", "Press1", "Press2"]);
    for (const name of ["Press1", "Press2"]) {
      const d = runtime.device(name);
      const top = d.browse([]);
      const inFolder = await children(node(name));
      const expected = [...top.branches, ...top.leaves.map((l) => l.name), "Status", ...(name === "Press1" ? ["Configured"] : [])];
      assert.deepEqual(names(inFolder), expected.sort(), name);
      const leaf = top.leaves[0] ?? null;
      if (leaf) assert.ok(inFolder.some((r) => r.nodeId.toString() === node(`${name}/${leaf.id}`)), `${name}: ${leaf.id} is s=${name}/${leaf.id}`);
    }
    assert.deepEqual(names(await children(node("Press1//:configured"))), ["R5000"]);
    // a device without a server object yet: its status folder only
    assert.deepEqual(names(await children(node("Broken"))), ["Status"]);
  });

  it("the status folder gives each device's health with its types", async () => {
    const fields = ["Link", "LastError", "ScanMs", "ReadsPerSecond", "Items"];
    assert.deepEqual(names(await children(node("Press1/#Status"))), [...fields].sort());
    const read = async (name) => Object.fromEntries((await readValues(fields.map((f) => `${name}/#Status/${f}`))).map((dv, i) => [fields[i], dv.value]));
    const up = await read("Press1");
    assert.deepEqual(fields.map((f) => up[f].dataType), [DataType.String, DataType.String, DataType.Double, DataType.Double, DataType.UInt32]);
    assert.equal(up.Link.value, "up");
    assert.equal(up.Items.value, runtime.device("Press1").health().items);
    const broken = await read("Broken");
    assert.equal(broken.Link.value, runtime.devices().find((h) => h.name === "Broken").link);
    assert.notEqual(broken.Link.value, "up");
    assert.match(broken.LastError.value, /No\.Such\.Driver/);
  });
});

describe("items of several devices", () => {
  it("reads and writes by s=<device>/<ItemID> reach that device only", async () => {
    const results = await conn.session.write([
      { nodeId: node("Press1/R1"), attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Int16, value: 111 } } },
      { nodeId: node("Press2/R1"), attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Int16, value: 222 } } },
    ]);
    assert.deepEqual(results.map((r) => r.name), ["Good", "Good"]);
    assert.deepEqual((await readValues(["Press1/R1", "Press2/R1"])).map((dv) => dv.value.value), [111, 222]);
    // the devices themselves, read through the runtime
    for (const [name, expected] of [["Press1", 111], ["Press2", 222]]) {
      const d = runtime.device(name);
      const { keys } = d.register(["R1"]);
      const r = await d.read(keys, 0);
      assert.equal(r.values[0], expected, name);
    }
    const [unknown, configured] = await readValues(["Press3/R1", "Press2/R5000"]);
    assert.equal(unknown.statusCode.name, "BadNodeIdUnknown", "no such device");
    assert.equal(configured.statusCode.name, "BadNodeIdUnknown", "R5000 is configured for Press1 only");
  });

  it("a change on one device reaches its monitored item, not the other device's", async () => {
    const w = await watch(["Press1/R2", "Press2/R2"]);
    try {
      await waitFor(() => w.last("Press1/R2") && w.last("Press2/R2"), 10000, "both initial values");
      const d = runtime.device("Press2");
      const { keys, vts } = d.register(["R2"]);
      await d.write(keys, [42], vts);
      await waitFor(() => w.last("Press2/R2").value.value === 42, 10000, "Press2/R2 = 42");
      assert.ok(w.seen.get("Press1/R2").every((dv) => dv.value.value !== 42), "Press1/R2 did not change");
    } finally {
      await w.close();
    }
  });
});

describe("a device that is down", () => {
  it("reads Bad_NotConnected, reports no good value, and its status says down", async () => {
    assert.equal(runtime.device("Offline").health().link, "down");
    const [read] = await readValues(["Offline/HR0"]);
    assert.equal(read.statusCode.name, "BadNotConnected");
    const w = await watch(["Offline/HR0"]);
    try {
      await waitFor(() => w.last("Offline/HR0"), 10000, "a notification");
      // (the server's group reports an item it never read as Uncertain, no
      // value, while a read answers not connected)
      const dv = w.last("Offline/HR0");
      assert.notEqual(dv.statusCode.name, "Good");
      assert.equal(dv.value.value, null);
    } finally {
      await w.close();
    }
    assert.equal((await readValues(["Offline/#Status/Link"]))[0].value.value, "down");
  });
});

describe("reload", () => {
  it("removes a device's nodes and adds another's while a kept device's subscription keeps delivering", async () => {
    const w = await watch(["Press1/C1", "Press2/C1"]);
    try {
      await waitFor(() => w.seen.get("Press1/C1").length >= 3 && w.seen.get("Press2/C1").length >= 1, 10000, "the counters moving");
      writeConfig([{ name: "Press1", items: ["R5000"] }, { name: "Press3" }]);
      const change = runtime.reload(configFile);
      assert.deepEqual(change.removed.sort(), ["Broken", "Offline", "Press2"]);
      assert.deepEqual(change.added, ["Press3"]);
      assert.deepEqual(change.kept, ["Press1"]);
      const before = w.seen.get("Press1/C1").at(-1).value.value;
      await face.applyReload(change);
      const objects = (await children("i=85")).filter((r) => r.nodeId.namespace === ns);
      assert.deepEqual(names(objects), ["Press1", "Press3"]);
      const [gone] = await readValues(["Press2/C1"]);
      assert.equal(gone.statusCode.name, "BadNodeIdUnknown");
      // the added device starts on the runtime's thread; its items come with it
      await waitFor(async () => (await readValues(["Press3/R1"]))[0].statusCode.name === "Good", 15000, "Press3/R1 Good");
      // (the stack's word for a monitored item whose node was deleted)
      await waitFor(() => w.last("Press2/C1").statusCode.name === "BadNodeIdInvalid", 10000, "the removed device's monitored item told BadNodeIdInvalid");
      // the kept device's counter goes on, every value once, in order
      await waitFor(() => w.last("Press1/C1").value.value >= before + 3, 10000, "Press1/C1 after the reload");
      const values = w.seen.get("Press1/C1").map((dv) => dv.value.value);
      for (let i = 1; i < values.length; i++) assert.equal(values[i], values[i - 1] + 1, `no change lost or repeated: ${values}`);
      assert.ok((await children(node("Press3"))).some((r) => r.browseName.name === "Status"), "the added device has its status folder");
    } finally {
      await w.close();
    }
  });

  it("rebuilds a changed device under the same NodeIds, on its new server", async () => {
    const [w] = await conn.session.write([{ nodeId: node("Press3/R1"), attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Int16, value: 7 } } }]);
    assert.equal(w.name, "Good");
    // Press3 on a store of its own again, but another one: a new server object
    writeConfig([{ name: "Press1", items: ["R5000"] }, { name: "Press3", set: { Store: STORE("Press3b") } }]);
    const change = runtime.reload(configFile);
    assert.deepEqual(change.changed, ["Press3"]);
    await face.applyReload(change);
    await waitFor(async () => (await readValues(["Press3/R1"]))[0].statusCode.name === "Good", 15000, "Press3/R1 Good again");
    assert.equal((await readValues(["Press3/R1"]))[0].value.value, 0, "the new store's R1, not the old one's 7");
    assert.equal((await children(node("Press3"))).filter((r) => r.browseName.name === "Status").length, 1, "one status folder");
  });
});
