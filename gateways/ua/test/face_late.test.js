// A device that fails at the start of the UA face (its driver is not
// registered yet) has its folder with its status folder only; once its
// driver can be loaded (the runtime tries again on its own), its items come
// under the same folder, and they read and subscribe like any other.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { AttributeIds, BrowseDirection } from "node-opcua-client";
import { makeEnv, connect, freePort, waitFor, BIN_DIR, LIB_DIR, SERVER_MODULE } from "./helpers.js";

let world, runtime, face, conn, ns;
const node = (id) => `ns=${ns};s=${id}`;
const register = (...modules) => execFileSync(path.join(BIN_DIR, "tessel"), ["register", ...modules], { env: world.env, stdio: "ignore" });

before(async () => {
  world = makeEnv();
  // a registry of its own with the server and without the driver
  world.env.TESSEL_REGISTRY = process.env.TESSEL_REGISTRY = path.join(world.dir, "late.reg");
  register(SERVER_MODULE);
  const { loadAddon } = await import("../src/da.js");
  const { startUaFace } = await import("../src/face.js");
  const addon = loadAddon();
  runtime = new addon.Runtime({ devices: [{ name: "Late", driver: "Tessel.SimDriver", sets: [["Store", `late${process.pid}`]], items: ["R5000"] }] });
  await runtime.waitStarted(15000);
  const settings = { host: "127.0.0.1", port: await freePort(), allowAnonymous: true, security: ["none"], pki: `${world.dir}/pki` };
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

const names = async (id) => (await conn.session.browse({ nodeId: node(id), browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 })).references.map((r) => r.browseName.name);
const read = async (id) => conn.session.read({ nodeId: node(id), attributeId: AttributeIds.Value });

describe("a device that comes up after the start", () => {
  it("has its status folder only while it has failed, then its items under the same folder", async () => {
    assert.deepEqual(await names("Late"), ["Status"]);
    assert.equal((await read("Late/#Status/Link")).value.value, "failed");
    assert.match((await read("Late/#Status/LastError")).value.value, /Tessel\.SimDriver/);
    assert.equal((await read("Late/R1")).statusCode.name, "BadNodeIdUnknown");
    register(SERVER_MODULE, path.join(LIB_DIR, "libtessel-simdriver.so"));
    await waitFor(async () => (await read("Late/R1")).statusCode.name === "Good", 30000, "Late/R1 Good once the driver loads");
    const children = await names("Late");
    for (const name of ["Status", "Configured"]) assert.ok(children.includes(name), `${name} in ${children}`);
    assert.ok(children.length > 2, `the browse tree's branches too: ${children}`);
    assert.equal((await read("Late/R5000")).statusCode.name, "Good");
    await waitFor(async () => (await read("Late/#Status/Link")).value.value === "up", 10000, "Link up");
  });
});
