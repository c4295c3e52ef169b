// tessel-ua: the OPC UA server over one DA server, the one-device form of
// the runtime (the addon's Runtime with one device, "default") and its UA
// face with tessel-ua's own NodeIds.
//
//   const gw = await startGateway(settings);   // settings: see config.js
//   gw.endpointUrl                             // opc.tcp://HOST:PORT
//   await gw.stop();                           // sessions closed, DA objects released
import path from "node:path";
import { loadAddon, deviceSets } from "./da.js";
import { expandItemList } from "./address_space.js";
import { startUaFace, NAMESPACE_URI } from "./face.js";

export { NAMESPACE_URI } from "./face.js";
export { toDataValue } from "./values.js";

const DEVICE = "default";
// how long the start waits for the device to be tried, then for its link
const START_MS = 10000;
const LINK_MS = 5000;

/** The device's health once its link is up, or LINK_MS after it was first tried. */
async function linkSettled(runtime) {
  const deadline = Date.now() + LINK_MS;
  for (;;) {
    const health = runtime.device(DEVICE)?.health() ?? runtime.devices()[0];
    if (health.link === "up" || health.link === "failed" || Date.now() > deadline) return health;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function startGateway(settings, { log = (line) => process.stderr.write(`${line}\n`), addon } = {}) {
  if (settings.registry) process.env.TESSEL_REGISTRY = settings.registry;
  addon ??= loadAddon();
  const items = expandItemList(settings.items);
  const device = settings.daConfig
    ? { name: DEVICE, daConfig: path.resolve(settings.daConfig), sets: [...settings.sets], items }
    : { name: DEVICE, driver: settings.driver, sets: deviceSets(settings.driver, settings.sets), items };
  const runtime = new addon.Runtime({ devices: [device] });
  let face = null;
  try {
    await runtime.waitStarted(START_MS);
    const health = await linkSettled(runtime);
    // tessel-ua serves its one device or nothing: a driver that cannot be
    // loaded stops it (the runtime would try again)
    if (health.link === "failed") throw new Error(health.lastError || "the DA server could not be started");
    if (health.link !== "up") log("the driver's link is not up yet: values read Bad_NotConnected until it is");
    face = await startUaFace({ addon, runtime, settings, naming: "plain", log, extraItems: () => items });
  } catch (err) {
    runtime.close();
    throw err;
  }
  const nodes = face.device(DEVICE);
  const d = runtime.device(DEVICE);
  // the DA side as the tests and tools drive it
  const da = {
    get readCalls() {
      return nodes.io?.readCalls ?? 0;
    },
    get writeCalls() {
      return nodes.io?.writeCalls ?? 0;
    },
    setDriverProperty: (name, value) => d.setDriverProperty(name, String(value)),
    status: () => d.status(),
    server: { unloadDriver: () => d.unloadDriver() },
  };
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    try {
      await face.stop();
    } finally {
      runtime.close();
    }
  };
  return {
    server: face.server, face, runtime, da, pool: nodes.pool, items: nodes.items, endpointUrl: face.endpointUrl,
    buildMs: nodes.buildMs, stop, namespaceUri: NAMESPACE_URI,
  };
}
