// The addon's runtime API: devices from a configuration, reads, writes
// and subscriptions on them, configuration errors with their lines, and
// reloads.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { makeEnv, waitFor } from "./helpers.js";

let world;
let addon;

// Two simulated devices with stores of their own.
const twoDevices = (store) => `
[[device]]
name = "Sim1"
driver = "Tessel.SimDriver"
set = { Store = "${store}-1" }
items = ["R0..R3"]

[[device]]
name = "Sim2"
driver = "Tessel.SimDriver"
set = { Store = "${store}-2", BlockSize = 16 }

[ua]
port = 4850
security = ["none"]
`;

describe("runtime", () => {
  before(async () => {
    world = makeEnv();
    const { loadAddon } = await import("../src/da.js");
    addon = loadAddon();
  });
  after(() => world.cleanup());

  it("parses a configuration into devices and faces", () => {
    const c = addon.parseConfig(twoDevices("p"), "/etc/tessel/t.toml");
    assert.deepEqual(
      c.devices.map((d) => [d.name, d.driver, d.daConfig, d.line]),
      [["Sim1", "Tessel.SimDriver", null, 2], ["Sim2", "Tessel.SimDriver", null, 8]],
    );
    assert.deepEqual(c.devices[0].items, ["R0", "R1", "R2", "R3"]);
    assert.deepEqual(c.devices[1].sets, [["Store", "p-2"], ["BlockSize", "16"]]);
    assert.equal(c.ua.enabled, true);
    assert.equal(c.ua.port, 4850);
    assert.deepEqual(c.ua.security, ["none"]);
    assert.deepEqual(c.faces, { ua: true, mqtt: false, web: false, history: false });
  });

  it("refuses a bad configuration with every error and its line", () => {
    const text = `[[device]]\nname = "bad name"\ndriver = "X"\n\n[[device]]\nname = "B"\ncolour = 2\n`;
    assert.throws(
      () => addon.parseConfig(text, "t.toml"),
      (err) => {
        assert.deepEqual(err.issues.map((i) => i.line), [2, 5, 7]);
        assert.match(err.message, /^t\.toml:2: device name 'bad name'/);
        assert.match(err.message, /\nt\.toml:7: unknown device setting 'colour'/);
        return true;
      },
    );
    assert.throws(() => addon.loadConfig(path.join(world.dir, "none.toml")), /none\.toml: cannot be read/);
    // the [mqtt] table is checked by the MQTT face's own parser
    const mqtt = `[[device]]\nname = "A"\ndriver = "Tessel.SimDriver"\n[mqtt]\ngroup = "G"\nnode = "N"\ncolour = 1\n`;
    assert.throws(
      () => addon.parseConfig(mqtt, "m.toml"),
      (err) => err.issues.length === 1 && err.issues[0].line === 7 && /colour/.test(err.message),
    );
  });

  it("serves two devices: register, read, write, subscribe", async () => {
    const file = path.join(world.dir, "two.toml");
    fs.writeFileSync(file, twoDevices("rw"));
    const rt = new addon.Runtime({ file });
    const states = [];
    rt.onStateChange((name, link) => states.push([name, link]));
    try {
      assert.equal(await rt.waitStarted(10000), true);
      await waitFor(() => rt.devices().every((d) => d.link === "up"), 10000, "both devices up");
      assert.deepEqual(rt.devices().map((d) => d.name), ["Sim1", "Sim2"]);
      await waitFor(() => states.length >= 2, 10000, "state changes told");
      assert.equal(rt.device("Nope"), null);
      const d1 = rt.device("Sim1");
      const d2 = rt.device("Sim2");
      assert.equal(d1.name, "Sim1");
      const served = d1.servedItems();
      for (const id of ["R0", "R1", "R2", "R3"]) assert.ok(served.includes(id), id);
      assert.equal(new Set(served).size, served.length);
      const r = d1.register(["R1", "W10", "NotAnItem"]);
      assert.equal(r.vts[0], 2); // VT_I2
      assert.equal(r.rights[1], 1); // the sine is read-only
      assert.notEqual(r.errors[2], 0);

      const seen = [];
      const s = d1.subscribe({ rate: 50 }, (handles, values, qualities) => {
        for (let i = 0; i < handles.length; i++) seen.push([handles[i], values[i], qualities[i]]);
      });
      assert.equal(s.revisedRate, 50);
      s.add(r.keys.subarray(0, 1), [7]);
      const w = await d1.write([r.keys[0]], [123], [r.vts[0]]);
      assert.deepEqual([...w.errors], [0]);
      await waitFor(() => seen.some(([h, v]) => h === 7 && v === 123), 10000, "the written value");
      const v = await d1.read([r.keys[0], r.keys[2]], 0);
      assert.equal(v.values[0], 123);
      assert.equal(v.errors[0], 0);
      assert.notEqual(v.errors[2 - 1], 0);
      // The other device has registers of its own.
      const k2 = d2.register(["R1"]);
      assert.equal((await d2.read(k2.keys, 0)).values[0], 0);
      assert.deepEqual(s.stats(), { dropped: 0, pending: 0 });
      s.close();
      assert.throws(() => s.add(r.keys, [1, 2, 3]), /closed/);
      assert.equal(d1.health().link, "up");
      assert.equal(d1.health().items, 3);
      assert.match(d1.errorText(-1073479672), /0xC0040008/);
      assert.deepEqual(d1.browse([]).branches.length >= 0, true);
      assert.equal(typeof d1.status().vendor, "string");
    } finally {
      rt.close();
    }
  });

  it("reloads: kept, changed, added and removed devices; a bad file changes nothing", async () => {
    const file = path.join(world.dir, "reload.toml");
    fs.writeFileSync(file, twoDevices("rl"));
    const rt = new addon.Runtime({ file });
    try {
      await rt.waitStarted(10000);
      const d1 = rt.device("Sim1");
      const r = d1.register(["R2"]);
      const seen = [];
      const s = d1.subscribe({ rate: 50 }, (handles, values) => {
        for (let i = 0; i < handles.length; i++) seen.push(values[i]);
      });
      s.add(r.keys, [1]);
      fs.writeFileSync(file, `[[device]]\nname = "Sim1"\ndriver = "Tessel.SimDriver"\nset = { Store = "rl-1" }\nitems = ["R0..R3"]\n\n[[device]]\nname = "Sim3"\ndriver = "Tessel.SimDriver"\nset = { Store = "rl-3" }\n`);
      assert.deepEqual(rt.reload(file), { added: ["Sim3"], removed: ["Sim2"], changed: [], kept: ["Sim1"] });
      await d1.write(r.keys, [77], r.vts);
      await waitFor(() => seen.includes(77), 10000, "the kept device's subscription");
      fs.writeFileSync(file, `[[device]]\nname = "Sim1"\n`);
      assert.throws(() => rt.reload(file), (err) => err.issues[0].line === 1);
      assert.deepEqual(rt.devices().map((d) => d.name), ["Sim1", "Sim3"]);
      s.close();
    } finally {
      rt.close();
    }
  });

  it("runs a device list, which has no mqtt face to start", async () => {
    const rt = new addon.Runtime({ devices: [{ name: "One", driver: "Tessel.SimDriver", sets: [["Store", "list-1"]], items: [] }] });
    try {
      assert.equal(await rt.waitStarted(10000), true);
      assert.deepEqual(rt.devices().map((d) => [d.name, d.driver]), [["One", "Tessel.SimDriver"]]);
      assert.equal(rt.mqttStatus(), null);
      assert.throws(() => rt.startMqtt(), /needs a runtime made from a file|not built in/);
    } finally {
      rt.close();
    }
    assert.throws(() => rt.devices(), /closed/);
    const twice = { name: "Twin", driver: "Tessel.SimDriver" };
    assert.throws(() => new addon.Runtime({ devices: [twice, twice] }), /Twin is used twice/);
  });
});
