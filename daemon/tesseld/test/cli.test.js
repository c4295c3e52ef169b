// tesseld's command line: the embedded default (two simulated devices over
// UA), --check, the status socket (its mode, a stale one, a second
// process), usage errors.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { connectUa, freePort, makeEnv, runTesseld, startTesseld, BIN_DIR } from "./harness.js";

describe("tesseld on the embedded default", () => {
  let env; let tesseld; let port; let socket;
  before(async () => {
    env = makeEnv();
    port = await freePort();
    socket = env.file("status.sock");
    tesseld = startTesseld(env.env, ["--port", String(port), "--socket", socket]);
    await tesseld.waitOut(/^ready$/);
  });
  after(async () => {
    await tesseld?.stop("SIGKILL");
    env?.cleanup();
  });

  it("serves two simulated devices of their own to UA and says where to connect", async () => {
    const url = `opc.tcp://127.0.0.1:${port}`;
    assert.deepEqual(tesseld.lines.out.slice(0, 2), [`ua listening on ${url}`, "ready"]);
    const hints = tesseld.lines.out.slice(2).join("\n");
    assert.match(hints, new RegExp(`connect a UA client to ${url}`));
    assert.match(hints, /Ctrl-C/);
    // each device has a store of its own
    const tessel = (store, ...args) => execFileSync(path.join(BIN_DIR, "tessel"), ["--set", `Store=${store}`, ...args], { env: env.env, encoding: "utf8" });
    tessel("sim1", "write", "R1=5");
    tessel("sim2", "write", "R1=6");
    const ua = await connectUa(url);
    try {
      const read = async (device) => (await ua.session.read({ nodeId: ua.node(device, "R1"), maxAge: 0 })).value.value;
      assert.deepEqual([await read("Sim1"), await read("Sim2")], [5, 6]);
    } finally {
      await ua.close();
    }
  });

  it("answers status; SIGHUP without a file changes nothing", async () => {
    const from = tesseld.lines.err.length;
    tesseld.signal("SIGHUP");
    await tesseld.waitErr(/no file to read again/, from);
    const r = await runTesseld(env.env, ["status", "--socket", socket, "--json"]);
    assert.equal(r.code, 0, r.stderr);
    const status = JSON.parse(r.stdout);
    assert.equal(status.config, "(embedded default)");
    assert.deepEqual(status.devices.map((d) => [d.name, d.link]), [["Sim1", "up"], ["Sim2", "up"]]);
  });

  it("refuses a second tesseld on the same socket, replaces a stale one, and removes its own", async () => {
    const second = await runTesseld(env.env, ["--port", String(await freePort()), "--socket", socket]);
    assert.equal(second.code, 1);
    assert.match(second.stderr, /another tesseld answers on it/);
    tesseld.signal("SIGKILL");
    await tesseld.exited;
    assert.ok(fs.existsSync(socket), "a killed tesseld leaves its socket");
    tesseld = startTesseld(env.env, ["--port", String(port), "--socket", socket]);
    await tesseld.waitOut(/^ready$/);
    assert.equal(fs.statSync(socket).mode & 0o777, 0o600);
    tesseld.signal("SIGKILL");
    await tesseld.exited;
    // without --socket: the service's runtime folder ($RUNTIME_DIRECTORY)
    const service = { ...env.env, RUNTIME_DIRECTORY: env.file("rt") };
    fs.mkdirSync(service.RUNTIME_DIRECTORY, { mode: 0o700 });
    tesseld = startTesseld(service, ["--port", String(port)]);
    await tesseld.waitOut(/^ready$/);
    const dflt = path.join(service.RUNTIME_DIRECTORY, "tesseld.sock");
    assert.equal(fs.statSync(dflt).mode & 0o777, 0o600);
    assert.equal((await runTesseld(service, ["status"])).code, 0);
    tesseld.signal("SIGINT");
    assert.deepEqual(await tesseld.exited, { code: 0, signal: null });
    assert.equal(fs.existsSync(dflt), false);
    const none = await runTesseld(service, ["status"]);
    assert.equal(none.code, 1);
    assert.match(none.stderr, /no tesseld is running there/);
  });
});

describe("tesseld with a device that cannot be loaded", () => {
  let env; let tesseld;
  after(async () => {
    await tesseld?.stop("SIGKILL");
    env?.cleanup();
  });

  it("reports it on stderr and in status, retried, while the other device serves", async () => {
    env = makeEnv();
    const port = await freePort();
    const file = env.file("t.toml");
    fs.writeFileSync(file, `[[device]]
name = "Ghost"
driver = "Tessel.NoSuchDriver"

[[device]]
name = "Sim"
driver = "Tessel.SimDriver"
set = { Store = "ghost-test" }

[ua]
port = ${port}
host = "127.0.0.1"
allow_anonymous = true
security = ["none"]
`);
    const socket = env.file("s.sock");
    tesseld = startTesseld(env.env, ["--config", file, "--socket", socket]);
    await tesseld.waitOut(/^ready$/);
    await tesseld.waitErr(/^device Ghost: failed: .+ \(retried\)$/);
    const status = JSON.parse((await runTesseld(env.env, ["status", "--socket", socket, "--json"])).stdout);
    const ghost = status.devices.find((d) => d.name === "Ghost");
    assert.equal(ghost.link, "failed");
    assert.notEqual(ghost.lastError, "");
    const ua = await connectUa(`opc.tcp://127.0.0.1:${port}`);
    try {
      assert.equal((await ua.session.read({ nodeId: ua.node("Sim", "R1") })).statusCode.name, "Good");
    } finally {
      await ua.close();
    }
  });
});

describe("tesseld --check and usage", () => {
  let env;
  before(() => { env = makeEnv(); });
  after(() => env?.cleanup());

  it("exits 0 on a good file, 1 with FILE:LINE: message on a bad one", async () => {
    const good = env.file("good.toml");
    fs.writeFileSync(good, '[[device]]\nname = "A"\ndriver = "Tessel.SimDriver"\n');
    const ok = await runTesseld(env.env, ["--check", "--config", good]);
    assert.equal(ok.code, 0, ok.stderr);
    assert.match(ok.stdout, /1 device/);
    const cases = [
      ["syntax error", '[[device]]\nname = "A"\ndriver = \n', [3]],
      ["unknown key", '[[device]]\nname = "A"\ndriver = "Tessel.SimDriver"\ncolour = "red"\n', [4]],
    ];
    for (const [what, text, lines] of cases) {
      const file = env.file(`${what.replace(/ /g, "-")}.toml`);
      fs.writeFileSync(file, text);
      const r = await runTesseld(env.env, ["--check", "--config", file]);
      assert.equal(r.code, 1, what);
      const got = r.stderr.trim().split("\n").map((l) => Number(/^(.*):(\d+): ./.exec(l)?.[2] ?? NaN));
      assert.deepEqual(got, lines, `${what}: ${r.stderr}`);
      assert.ok(r.stderr.startsWith(`${file}:`), r.stderr);
    }
    const missing = await runTesseld(env.env, ["--check", "--config", env.file("none.toml")]);
    assert.equal(missing.code, 1);
    assert.match(missing.stderr, /none\.toml/);
  });

  it("exits 2 on a usage error", async () => {
    for (const args of [["--check"], ["--bogus"], ["--port", "0"], ["status", "--config", "x"], ["--json"]]) {
      const r = await runTesseld(env.env, args);
      assert.equal(r.code, 2, `${args.join(" ")}: ${r.stderr}`);
      assert.match(r.stderr, /^tesseld: .*\nusage: tesseld/);
    }
  });
});
