// The running tesseld: the runtime of a configuration (every device one DA
// server object in this process), the UA face and the MQTT face over it,
// the status socket, and the signals (SIGHUP reload, SIGINT/SIGTERM stop).
import { DEFAULT_CONFIG, DEFAULT_NAME, defaultHints } from "./default.js";
import { importUa, loadAddon } from "./locate.js";
import { defaultSocketPath, startStatusServer } from "./status.js";

const out = (line) => process.stdout.write(`${line}\n`);
const err = (line) => process.stderr.write(`${line}\n`);

/** How long start-up waits for every device to be tried once. */
const START_WAIT_MS = 30000;
/** How long the MQTT face's first connection is waited for before saying so, and how often after. */
const MQTT_WAIT_MS = 10000;
const MQTT_POLL_MS = 200;

/** A refused configuration's lines ("FILE:LINE: message" each), or the error's text. */
export function issueText(error) {
  return String(error?.message ?? error).replace(/\n+$/, "");
}

function describeDevice(d) {
  return `device ${d.name}: ${d.link}${d.lastError ? `: ${d.lastError}` : ""}`;
}

/** Runs until SIGINT or SIGTERM; resolves to the exit status. */
export async function run({ config: file, socket, host, port }) {
  const addon = await loadAddon();
  let config;
  try {
    config = file ? addon.loadConfig(file) : addon.parseConfig(DEFAULT_CONFIG, DEFAULT_NAME);
  } catch (e) {
    err(issueText(e));
    return 1;
  }

  // what is running; shutdown stops whatever of it there is
  const state = {
    rt: null, face: null, facePending: null, mqtt: false, status: null, ready: false, stopping: false, startedAt: new Date().toISOString(),
  };
  const snapshot = () => ({
    pid: process.pid,
    config: file ?? DEFAULT_NAME,
    startedAt: state.startedAt,
    devices: state.rt ? state.rt.devices() : [],
    faces: {
      ua: state.face ? { endpointUrl: state.face.endpointUrl, itemCount: state.face.itemCount } : null,
      mqtt: state.mqtt && typeof state.rt.mqttStatus === "function" ? state.rt.mqttStatus() : null,
    },
  });

  try {
    const socketFile = socket ?? defaultSocketPath({ forServer: true });
    state.status = await startStatusServer(socketFile, snapshot);
  } catch (e) {
    err(`tesseld: ${e.message}`);
    return 1;
  }

  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  const shutdown = async (signal) => {
    if (state.stopping) return;
    state.stopping = true;
    err(`${signal}: shutting down`);
    let code = 0;
    for (const [what, step] of [
      ["status socket", () => state.status?.close()],
      // a face still starting is let finish, then stopped
      ["ua face", async () => (state.face ?? (await state.facePending?.catch(() => null)))?.stop()],
      ["runtime", () => state.rt?.close()],
    ]) {
      try {
        await step();
      } catch (e) {
        err(`tesseld: shutdown of the ${what}: ${e.message}`);
        code = 1;
      }
    }
    finish(code);
  };
  process.on("SIGINT", () => shutdown("SIGINT"));
  process.on("SIGTERM", () => shutdown("SIGTERM"));
  const reloader = makeReloader(addon, file, state, config);
  process.on("SIGHUP", () => reloader());

  try {
    await start(addon, file, config, state, { host, port });
  } catch (e) {
    err(`tesseld: ${e.message}`);
    await shutdown("start-up failed");
    await finished;
    return 1;
  }
  return finished;
}

/**
 * The [ua] table as the face takes it: an empty text is "not set" (every
 * interface; the PKI folder and users file of tessel-ua's defaults, or the
 * file's shared users file).
 */
async function uaSettings(config) {
  const { defaultPkiDir, defaultUsersFile } = await importUa("src/security.js");
  const settings = { ...config.ua };
  if (!settings.host) delete settings.host;
  if (!settings.pki) settings.pki = defaultPkiDir();
  if (!settings.users) settings.users = config.users || defaultUsersFile();
  return settings;
}

async function start(addon, file, config, state, overrides) {
  // the COM registry is one per process: the file's, else the environment's
  if (config.registry) process.env.TESSEL_REGISTRY = config.registry;
  const rt = file ? new addon.Runtime({ file }) : new addon.Runtime({ devices: config.devices });
  state.rt = rt;
  // every link change on standard error: a device that failed is retried
  // by the runtime, one that is down is the driver's to reconnect
  rt.onStateChange((name, link) => {
    const health = rt.device(name)?.health() ?? { link };
    err(`${describeDevice({ name, ...health, link })}${link === "failed" ? " (retried)" : ""}`);
  });
  if (!(await rt.waitStarted(START_WAIT_MS))) err(`tesseld: devices still starting after ${START_WAIT_MS} ms`);
  if (state.stopping) return;

  if (config.faces?.ua ?? config.ua?.enabled) {
    const { startUaFace } = await importUa("src/face.js");
    const settings = await uaSettings(config);
    if (overrides.host !== undefined) settings.host = overrides.host;
    if (overrides.port !== undefined) settings.port = overrides.port;
    state.facePending = startUaFace({ addon, runtime: rt, settings, naming: "device", log: (t) => err(`ua: ${t}`) });
    const face = await state.facePending;
    if (state.stopping) return;
    state.face = face;
    out(`ua listening on ${state.face.endpointUrl}`);
  }
  if (config.faces?.mqtt) {
    if (typeof rt.startMqtt !== "function") throw new Error("the file has an [mqtt] table, but this addon has no MQTT face (Runtime.startMqtt)");
    state.mqtt = true;
    const line = await startMqtt(rt, state);
    if (state.stopping) return;
    out(line);
  }
  state.ready = true;
  out("ready");
  if (!file && state.face) for (const line of defaultHints(state.face.endpointUrl)) out(line);
}

/**
 * The MQTT face: its ready line once its births went out.  A broker that
 * does not answer in time is reported and waited for (the edge node goes
 * on trying and keeps the changes meanwhile); the UA face serves already.
 */
async function startMqtt(rt, state) {
  try {
    return await rt.startMqtt(MQTT_WAIT_MS);
  } catch (e) {
    if (!e.pending) throw e;
    err(e.message);
    const ready = /\((mqtt connected to .+) once the broker answers/.exec(e.message)?.[1] ?? "mqtt connected";
    while (!state.stopping && !rt.mqttStatus()?.connected) await new Promise((r) => setTimeout(r, MQTT_POLL_MS));
    return ready;
  }
}

/**
 * SIGHUP: the file read again and applied.  A file with an error is
 * refused with its lines and the running configuration stays; reloads
 * run one at a time (a SIGHUP during one runs once it is done).
 */
function makeReloader(addon, file, state, initial) {
  let running = false;
  let again = false;
  let current = initial;
  const once = async () => {
    if (!file) {
      err("SIGHUP: running the embedded default, no file to read again");
      return;
    }
    if (!state.ready || state.stopping) {
      // the faces are built from the devices as they were at their start
      err(`SIGHUP: ${state.stopping ? "stopping" : "still starting"}; ignored`);
      return;
    }
    let next;
    let result;
    try {
      next = addon.loadConfig(file);
      result = state.rt.reload(file);
    } catch (e) {
      err(`reload of ${file} refused, the running configuration stays:\n${issueText(e)}`);
      return;
    }
    if (state.face) {
      try {
        await state.face.applyReload(result);
      } catch (e) {
        err(`ua: reload: ${e.message}`);
      }
    }
    // the faces, the registry and the users file stay as they started
    const atStart = (c) => JSON.stringify([c.ua, c.faces, c.registry, c.users]);
    if (atStart(current) !== atStart(next)) {
      err("reload: [ua], [mqtt], registry or users changed; restart tesseld to apply them (the devices were reloaded)");
    }
    current = next;
    const list = (names) => (names.length ? names.join(", ") : "-");
    out(`reloaded: added ${list(result.added)}; removed ${list(result.removed)}; changed ${list(result.changed)}; kept ${list(result.kept)}`);
  };
  return async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await once();
      } while (again && !state.stopping);
    } finally {
      running = false;
    }
  };
}
