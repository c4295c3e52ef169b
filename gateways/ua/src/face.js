// The OPC UA face of the runtime: one UA server (its endpoints, security
// and users as tessel-ua has them) over any number of the runtime's
// devices.
//
//   const face = await startUaFace({ addon, runtime, settings, naming, log });
//   face.endpointUrl; face.itemCount
//   await face.applyReload({ added, removed, changed, kept });
//   await face.addDevice(name); await face.removeDevice(name);
//   await face.stop();
//
// naming "device": each device is a folder under Objects named by the
// device, with its browse tree, its Configured folder and a Status folder
// (Link, LastError, ScanMs, ReadsPerSecond, Items); every NodeId of a
// device is "<device>/" followed by the NodeId tessel-ua gives the same
// node (s=<device>/<ItemID>, s=<device>//<branch path>, ...; the device's
// folder is s=<device>, its status s=<device>/#Status/<name>).
// naming "plain": the one device of tessel-ua, with tessel-ua's NodeIds and
// root folder and no status folder.
import os from "node:os";
import { OPCUAServer, SecurityPolicy, MessageSecurityMode, ServerState, nodesets } from "node-opcua";
import { openPki, openUserPki, closePki, userChecker } from "./security.js";
import { defaults } from "./config.js";
import { DeviceNodes, ITEM_OF } from "./device_nodes.js";
import { hookLazyLookup } from "./address_space.js";

export const NAMESPACE_URI = "urn:tessel:da";
export const ROOT_NAME = "Valtor.TesselHalde";

// DA server states (OPCSERVERSTATE) as UA ServerState.
const SERVER_STATES = new Map([
  [1, ServerState.Running], [2, ServerState.Failed], [3, ServerState.NoConfiguration],
  [4, ServerState.Suspended], [5, ServerState.Test],
]);

function securitySettings(modes) {
  const securityModes = [];
  const securityPolicies = [];
  if (modes.includes("none")) {
    securityModes.push(MessageSecurityMode.None);
    securityPolicies.push(SecurityPolicy.None);
  }
  if (modes.includes("sign")) securityModes.push(MessageSecurityMode.Sign);
  if (modes.includes("sign-encrypt")) securityModes.push(MessageSecurityMode.SignAndEncrypt);
  if (modes.includes("sign") || modes.includes("sign-encrypt")) {
    securityPolicies.push(SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss);
  }
  return { securityModes, securityPolicies };
}

/**
 * Starts the UA face.  Besides the shared options, `extraItems(name)` may
 * give a device's configured items (the folder Configured); without it
 * they are the device's served items that its browse does not list.
 */
export async function startUaFace({ runtime, settings: given, naming = "device", log = () => {}, extraItems = null }) {
  if (naming !== "device" && naming !== "plain") throw new Error(`UA face: naming "${naming}" (device or plain)`);
  // tessel-ua's defaults for what the settings leave out (or give empty)
  const settings = { ...defaults() };
  for (const [key, value] of Object.entries(given ?? {})) if (value !== undefined && value !== null && value !== "") settings[key] = value;
  const stores = [];
  try {
    const cm = await openPki(settings.pki);
    stores.push(cm);
    // X509 user tokens are checked against a trust list of their own
    const userCm = await openUserPki(settings.pki);
    stores.push(userCm);
    const face = new UaFace({ runtime, settings, plain: naming === "plain", log, extraItems, cm, userCm });
    await face.start();
    return face;
  } catch (err) {
    // nothing stays behind a failed start: no PKI lock
    for (const cm of stores) await closePki(cm);
    throw err;
  }
}

class UaFace {
  constructor({ runtime, settings, plain, log, extraItems, cm, userCm }) {
    Object.assign(this, { runtime, settings, plain, log, cm, userCm });
    this.extraItemsOf = extraItems;
    this.rootName = ROOT_NAME;
    this.nodes = new Map(); // device name -> DeviceNodes
    this.timer = null;
    this.stopped = false;
    this.lastState = null;
  }

  async start() {
    const { settings } = this;
    const checkUser = userChecker(settings.users);
    this.server = new OPCUAServer({
      port: settings.port,
      host: settings.host ?? undefined,
      // the endpoints name the host of the "listening on" line
      hostname: settings.host ?? os.hostname(),
      serverCertificateManager: this.cm,
      userCertificateManager: this.userCm,
      userManager: {
        isValidUserAsync(username, password, callback) {
          checkUser(username, password).then((ok) => callback(null, ok), (err) => callback(err));
        },
      },
      allowAnonymous: settings.allowAnonymous,
      ...securitySettings(settings.security),
      nodeset_filename: [nodesets.standard],
      serverInfo: {
        applicationUri: `urn:${os.hostname()}:tessel:ua`,
        productUri: "urn:tessel:ua",
        applicationName: { text: "Tessel OPC UA gateway", locale: "en" },
      },
      buildInfo: { productName: "tessel-ua", manufacturerName: "Valtor", softwareVersion: "0.1.0" },
      serverCapabilities: { maxMonitoredItems: 1_000_000, maxMonitoredItemsPerSubscription: 1_000_000 },
      onCreateMonitoredItem: async (_subscription, monitoredItem) => {
        const of = monitoredItem.node?.[ITEM_OF];
        if (of && of.nodes.state === "built") await of.nodes.pool.attach(monitoredItem, of.item);
      },
    });
    try {
      await this.server.initialize();
      this.prepareAddressSpace();
      for (const { name } of this.runtime.devices()) this.addNodes(name);
      await this.server.start();
    } catch (err) {
      await this.server.shutdown(0).catch(() => {});
      throw err;
    }
    this.followState();
    // a device that comes up gets its nodes at once (the refresh below
    // would find it within a second too)
    this.runtime.onStateChange?.((name, link) => {
      const nodes = this.nodes.get(name);
      if (this.stopped || !nodes) return;
      if (nodes.state === "waiting") this.addNodes(name);
    });
    this.timer = setInterval(() => this.refresh(), 1000);
    this.timer.unref();
    const host = settings.host ?? os.hostname();
    this.endpointUrl = `opc.tcp://${host}:${this.server.endpoints[0].port}`;
  }

  prepareAddressSpace() {
    const server = this.server;
    // The stack writes the nodes of a Write request one after the other;
    // started together instead, their device writes are batched into one
    // call (see DeviceIo.write).  The empty first call prepares the
    // context as the stack's own write does.
    const accessor = server.engine.addressSpaceAccessor;
    const writeNodes = accessor.write.bind(accessor);
    accessor.write = async (context, nodesToWrite) => {
      await writeNodes(context, []);
      return Promise.all(nodesToWrite.map((writeValue) => accessor.writeNode(context, writeValue)));
    };
    this.addressSpace = server.engine.addressSpace;
    this.ns = this.addressSpace.registerNamespace(NAMESPACE_URI);
    // a NodeId of an item whose node is not made yet makes it (see LazyItems)
    hookLazyLookup(this.ns, (value) => this.build(value));
  }

  /** Makes the node of a NodeId string not made yet; whether one was. */
  build(value) {
    if (this.plain) {
      const [only] = this.nodes.values();
      return only?.find(value) ?? false;
    }
    const slash = value.indexOf("/");
    if (slash <= 0) return false;
    return this.nodes.get(value.slice(0, slash))?.find(value.slice(slash + 1)) ?? false;
  }

  /** A device's configured items, asked for when its nodes are built (which may be later than its folder). */
  extraItemsFor(name) {
    return (browsed) => {
      if (this.extraItemsOf) return this.extraItemsOf(name) ?? [];
      const listed = new Set(browsed);
      try {
        return this.runtime.device(name).servedItems().filter((id) => !listed.has(id));
      } catch (err) {
        this.log(`${name}: served items: ${err.message}`);
        return [];
      }
    };
  }

  addNodes(name) {
    let nodes = this.nodes.get(name);
    if (!nodes) {
      if (this.plain && this.nodes.size > 0) throw new Error(`UA face: the plain naming serves one device (not ${name} too)`);
      nodes = new DeviceNodes(this, name, this.extraItemsFor(name));
      this.nodes.set(name, nodes);
      nodes.createFolders();
    }
    try {
      // (tessel-ua says so in its own words)
      if (nodes.tryBuild() && !this.plain) this.log(`${name}: ${nodes.items.size} items served`);
    } catch (err) {
      this.log(`${name}: its nodes: ${err.message}`);
    }
    return nodes;
  }

  /** Once a second: the status folders' values, devices that came up, the ServerStatus. */
  refresh() {
    if (this.stopped) return;
    let list = [];
    try {
      list = this.runtime.devices();
    } catch (err) {
      this.log(`UA face: device health: ${err.message}`);
    }
    for (const health of list) {
      const nodes = this.nodes.get(health.name);
      if (!nodes) continue;
      nodes.health = health;
      if (nodes.state === "waiting") this.addNodes(health.name);
    }
    this.followState();
  }

  /**
   * The UA ServerStatus: in tessel-ua's form it follows the one DA
   * server's state; over many devices the UA server runs whatever each
   * device does (their states are in their status folders).
   */
  followState() {
    let state = ServerState.Running;
    if (this.plain) {
      const [only] = this.nodes.values();
      try {
        state = SERVER_STATES.get(only.device.status().state) ?? ServerState.Unknown;
      } catch {
        state = ServerState.Failed;
      }
    }
    if (state !== this.lastState) {
      this.server.engine.setServerState(state);
      this.lastState = state;
    }
  }

  get itemCount() {
    let n = 0;
    for (const nodes of this.nodes.values()) n += nodes.items.size;
    return n;
  }

  /** The DeviceNodes of a device (tests, tessel-ua's own form). */
  device(name) {
    return this.nodes.get(name) ?? null;
  }

  async addDevice(name) {
    if (!this.runtime.device(name)) throw new Error(`UA face: the runtime has no device ${name}`);
    this.addNodes(name);
  }

  async removeDevice(name) {
    const nodes = this.nodes.get(name);
    if (!nodes) return;
    this.nodes.delete(name);
    nodes.remove();
  }

  /** After runtime.reload(): removed devices' nodes go, added ones come, changed ones both; kept ones stay. */
  async applyReload({ added = [], removed = [], changed = [], kept: _kept = [] } = {}) {
    for (const name of [...removed, ...changed]) await this.removeDevice(name);
    for (const name of [...changed, ...added]) await this.addDevice(name);
  }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    clearInterval(this.timer);
    await this.server.shutdown(0);
    for (const nodes of this.nodes.values()) nodes.close();
    await this.cm.dispose();
    await closePki(this.userCm);
  }
}
