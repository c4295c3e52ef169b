// The status socket: a Unix stream socket (mode 0600) on which the running
// tesseld answers one request per connection.
//
//   client: {"command":"status"}\n      (one JSON line; an empty line is the same)
//   server: {"pid":..,"config":..,"devices":[..],"faces":{..}}\n   then closes
//   server: {"error":"text"}\n          for a request it does not know
//
// devices holds one entry per device as the runtime reports it (name, link,
// lastError, lastScanMs, readsPerSecond, items, groups, driver).
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const SOCKET_NAME = "tesseld.sock";
const REQUEST_LIMIT = 4096;

/**
 * A folder of this user's own under the temporary folder (0700), for a
 * user with neither /run/tessel nor a runtime folder of the session: made
 * when missing, refused when it is not a folder of this user's alone.
 */
function ownTempFolder() {
  const dir = path.join(os.tmpdir(), `tessel-${process.getuid()}`);
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
  } catch (err) {
    if (err.code !== "EEXIST") throw err;
  }
  const st = fs.lstatSync(dir);
  if (!st.isDirectory() || st.uid !== process.getuid() || (st.mode & 0o077) !== 0) {
    throw new Error(`${dir}: not a folder of this user's alone; give --socket PATH`);
  }
  return dir;
}

/**
 * Where the status socket is when neither the command line nor the
 * environment says: the service's runtime folder, else /run/tessel when it
 * is there and writable, else the user's runtime folder ($XDG_RUNTIME_DIR,
 * tessel/ made in it, 0700), else a folder of the user's own in the
 * temporary folder (tessel-<uid>, 0700).  `forServer`: the folder must be
 * writable; the client takes the first one whose socket exists.
 */
export function defaultSocketPath({ forServer }) {
  const candidates = [];
  if (process.env.RUNTIME_DIRECTORY) candidates.push(path.join(process.env.RUNTIME_DIRECTORY.split(":")[0], SOCKET_NAME));
  candidates.push(path.join("/run/tessel", SOCKET_NAME));
  const own = process.env.XDG_RUNTIME_DIR ? path.join(process.env.XDG_RUNTIME_DIR, "tessel") : null;
  if (own) candidates.push(path.join(own, SOCKET_NAME));
  const temp = path.join(os.tmpdir(), `tessel-${process.getuid()}`, SOCKET_NAME);
  candidates.push(temp);
  for (const file of candidates) {
    const dir = path.dirname(file);
    if (!forServer) {
      if (fs.existsSync(file)) return file;
      continue;
    }
    if (file === temp) {
      ownTempFolder();
      return file;
    }
    try {
      // the user's runtime folder gets a tessel/ of its own; the others
      // are made by whoever runs the service (systemd: RuntimeDirectory)
      if (dir === own) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      fs.accessSync(dir, fs.constants.W_OK);
      return file;
    } catch {
      // not this one
    }
  }
  return candidates[0];
}

/** Whether something answers on the socket at file. */
function answers(file) {
  return new Promise((resolve) => {
    const s = net.connect(file);
    s.on("connect", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

/**
 * Listens on file for status requests; snapshot() gives the answer.  A
 * socket left behind by a process that has gone is replaced; one that
 * answers belongs to a running tesseld and is an error.
 */
export async function startStatusServer(file, snapshot) {
  let st = null;
  try {
    st = fs.lstatSync(file);
  } catch (err) {
    if (err.code !== "ENOENT") throw err;
  }
  if (st) {
    if (!st.isSocket()) throw new Error(`status socket ${file}: exists and is not a socket`);
    if (await answers(file)) throw new Error(`status socket ${file}: another tesseld answers on it`);
    fs.unlinkSync(file);
  }
  const server = net.createServer((conn) => {
    let request = "";
    conn.setTimeout(5000, () => conn.destroy());
    conn.on("error", () => {});
    conn.on("data", (chunk) => {
      request += chunk;
      if (request.length > REQUEST_LIMIT) {
        conn.end(`${JSON.stringify({ error: "request too long" })}\n`);
        return;
      }
      const nl = request.indexOf("\n");
      if (nl < 0) return;
      conn.removeAllListeners("data");
      conn.end(`${JSON.stringify(answer(request.slice(0, nl), snapshot))}\n`);
    });
  });
  // created 0600 from the start (no moment where others may connect)
  const umask = process.umask(0o177);
  try {
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(file, () => { server.off("error", reject); resolve(); });
    });
  } finally {
    process.umask(umask);
  }
  fs.chmodSync(file, 0o600);
  return {
    file,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      try { fs.unlinkSync(file); } catch { /* gone already */ }
    }),
  };
}

function answer(line, snapshot) {
  let request = {};
  if (line.trim() !== "") {
    try {
      request = JSON.parse(line);
    } catch {
      return { error: "the request is not JSON" };
    }
  }
  const command = request?.command ?? "status";
  if (command !== "status") return { error: `unknown command '${command}'` };
  try {
    return snapshot();
  } catch (err) {
    return { error: err.message };
  }
}

/** Asks the tesseld at file for its status. */
export function requestStatus(file, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const conn = net.connect(file);
    let reply = "";
    const timer = setTimeout(() => { conn.destroy(); reject(new Error(`${file}: no answer within ${timeoutMs} ms`)); }, timeoutMs);
    conn.on("connect", () => conn.write(`${JSON.stringify({ command: "status" })}\n`));
    conn.on("data", (d) => (reply += d));
    conn.on("error", (err) => {
      clearTimeout(timer);
      const why = err.code === "ENOENT" || err.code === "ECONNREFUSED" ? "no tesseld is running there" : err.message;
      reject(new Error(`${file}: ${why}`));
    });
    conn.on("end", () => {
      clearTimeout(timer);
      try {
        const parsed = JSON.parse(reply);
        if (parsed.error) reject(new Error(`${file}: ${parsed.error}`));
        else resolve(parsed);
      } catch {
        reject(new Error(`${file}: the answer is not JSON`));
      }
    });
  });
}

const number = (v, digits) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(digits) : "-");

/** The status as a table, one device a line, then the faces. */
export function formatStatus(status) {
  const rows = [["DEVICE", "LINK", "ITEMS", "SCAN MS", "READS/S", "LAST ERROR"]];
  for (const d of status.devices) {
    rows.push([d.name, d.link, String(d.items ?? 0), number(d.lastScanMs, 1), number(d.readsPerSecond, 1), d.lastError || "-"]);
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  const lines = rows.map((r) => r.map((cell, c) => (c === r.length - 1 ? cell : cell.padEnd(widths[c]))).join("  "));
  const faces = status.faces ?? {};
  if (faces.ua) lines.push(`ua: ${faces.ua.endpointUrl} (${faces.ua.itemCount} items)`);
  if (faces.mqtt) {
    const m = faces.mqtt;
    const parts = Object.entries(m).map(([k, v]) => `${k} ${v}`);
    lines.push(`mqtt: ${parts.join(", ")}`);
  }
  return `${lines.join("\n")}\n`;
}
