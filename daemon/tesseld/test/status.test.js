// The status socket's protocol on its own (no runtime): what each request
// gets, a path that is not a socket, the table of `tesseld status`.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { defaultSocketPath, formatStatus, requestStatus, startStatusServer } from "../status.js";

const ask = (file, text) => new Promise((resolve, reject) => {
  const c = net.connect(file);
  let reply = "";
  c.on("connect", () => c.write(text));
  c.on("data", (d) => (reply += d));
  c.on("end", () => resolve(reply));
  c.on("error", reject);
});

describe("status socket", () => {
  let dir; let server; let file;
  const status = { pid: 1, devices: [{ name: "A", link: "up", items: 3, lastScanMs: 2.25, readsPerSecond: 10, lastError: "" }], faces: {} };
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "tesseld-status-"));
    file = path.join(dir, "s.sock");
    server = await startStatusServer(file, () => status);
  });
  after(async () => {
    await server?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it("answers each request with one JSON line", async () => {
    const cases = [
      ['{"command":"status"}\n', status],
      ["\n", status],
      ['{"command":"stop"}\n', { error: "unknown command 'stop'" }],
      ["not json\n", { error: "the request is not JSON" }],
      [`${"x".repeat(5000)}`, { error: "request too long" }],
    ];
    for (const [request, expected] of cases) {
      const reply = await ask(file, request);
      assert.ok(reply.endsWith("\n") && !reply.slice(0, -1).includes("\n"), reply);
      assert.deepEqual(JSON.parse(reply), expected, request.slice(0, 40));
    }
    assert.deepEqual(await requestStatus(file), status);
  });

  it("refuses a path that is not a socket, and a socket nobody serves is 'not running'", async () => {
    const plain = path.join(dir, "plain");
    fs.writeFileSync(plain, "keep me");
    await assert.rejects(startStatusServer(plain, () => status), /is not a socket/);
    assert.equal(fs.readFileSync(plain, "utf8"), "keep me");
    await assert.rejects(requestStatus(path.join(dir, "none.sock")), /no tesseld is running there/);
  });

  it("formats one line per device with a header", () => {
    const text = formatStatus({ devices: [...status.devices, { name: "LongName", link: "failed", items: 0, lastScanMs: 0, readsPerSecond: 0, lastError: "class not registered" }], faces: { ua: { endpointUrl: "opc.tcp://h:1", itemCount: 3 } } });
    assert.equal(text, [
      "DEVICE    LINK    ITEMS  SCAN MS  READS/S  LAST ERROR",
      "A         up      3      2.3      10.0     -",
      "LongName  failed  0      0.0      0.0      class not registered",
      "ua: opc.tcp://h:1 (3 items)",
      "",
    ].join("\n"));
  });
  it("falls back to a folder of the user's own in the temporary folder, and refuses one open to others", () => {
    const saved = { ...process.env };
    try {
      delete process.env.RUNTIME_DIRECTORY;
      delete process.env.XDG_RUNTIME_DIR;
      process.env.TMPDIR = fs.mkdtempSync(path.join(dir, "tmp-"));
      const own = path.join(process.env.TMPDIR, `tessel-${process.getuid()}`);
      const file = defaultSocketPath({ forServer: true });
      // (unless /run/tessel is there and writable, as on a machine running the service)
      if (!file.startsWith("/run/tessel/")) {
        assert.equal(file, path.join(own, "tesseld.sock"));
        assert.equal(fs.statSync(own).mode & 0o777, 0o700);
        fs.chmodSync(own, 0o777);
        assert.throws(() => defaultSocketPath({ forServer: true }), /not a folder of this user's alone/);
      }
    } finally {
      for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
      Object.assign(process.env, saved);
    }
  });
});
