// The UA nodes of one device of the runtime: its folder and status folder,
// the variables of its items (built lazily, see address_space.js), their
// value binding through the device (reads and writes batched per device),
// and its pool of subscriptions (one per sampling interval, over the
// device's subscription layer that the other faces share).
import { DataValue, DataType, StatusCodes, Variant } from "node-opcua";
import { DeviceIo } from "./da.js";
import { buildAddressSpace } from "./address_space.js";
import { SubscriptionPool } from "./subscriptions.js";
import { toDataValue, carriesMore } from "./values.js";
import { readErrorToCode, deviceReadErrorToCode, writeErrorToCode, codeToStatus, fromUaValue, HR } from "./mapping.js";

/** The item (and its DeviceNodes) of a variable the face made. */
export const ITEM_OF = Symbol("tessel item");
const CARRIES_MORE = Symbol("carries a StatusCode or timestamp");
const HELD = Symbol("the node's value when the write came back");

// The status variables of a device: name, UA type, value from the
// device's health record.
const STATUS_VARIABLES = [
  ["Link", DataType.String, (h) => String(h.link ?? "unknown")],
  ["LastError", DataType.String, (h) => String(h.lastError ?? "")],
  ["ScanMs", DataType.Double, (h) => Number(h.lastScanMs ?? 0)],
  ["ReadsPerSecond", DataType.Double, (h) => Number(h.readsPerSecond ?? 0)],
  ["Items", DataType.UInt32, (h) => Number(h.items ?? 0) >>> 0],
];

// links on which the device has a server object to browse and read
const SERVED_LINKS = new Set(["up", "down"]);

export class DeviceNodes {
  /**
   * @param face   {addressSpace, ns, runtime, log, plain, rootName}
   * @param name   the device's name
   * @param extraItems the device's configured items, or (browsed IDs) -> them
   */
  constructor(face, name, extraItems) {
    this.face = face;
    this.name = name;
    this.extraItems = extraItems;
    // tessel-ua's NodeIds are the plain ones; a device's are prefixed
    this.prefix = face.plain ? "" : `${name}/`;
    this.state = "waiting"; // "waiting" (no server object yet), "built", "removed"
    this.health = {};
    this.device = null;
    this.io = null;
    this.items = new Map();
    this.lazy = null;
    this.pool = null;
    this.folder = null; // the device's folder (its root folder in tessel-ua's form)
    this.buildMs = 0;
  }

  /** The device's folder and status folder (not in tessel-ua's form, which has neither). */
  createFolders() {
    if (this.face.plain) return;
    const { ns, addressSpace } = this.face;
    this.folder = ns.addFolder(addressSpace.rootFolder.objects, { browseName: this.name, nodeId: `s=${this.name}` });
    const status = ns.addFolder(this.folder, { browseName: "Status", nodeId: `s=${this.name}/#Status` });
    for (const [name, dataType, of] of STATUS_VARIABLES) {
      ns.addVariable({
        componentOf: status,
        browseName: name,
        nodeId: `s=${this.name}/#Status/${name}`,
        dataType: DataType[dataType],
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        minimumSamplingInterval: 1000,
        value: { get: () => new Variant({ dataType, value: of(this.health) }) },
      });
    }
  }

  /**
   * Builds the items' nodes once the device has its server object (link up
   * or down); until then the device has its status folder only.  Returns
   * whether the nodes are built.
   */
  tryBuild() {
    if (this.state !== "waiting") return this.state === "built";
    const device = this.face.runtime.device(this.name);
    if (!device) return false;
    try {
      this.health = device.health();
    } catch {
      return false;
    }
    if (!SERVED_LINKS.has(this.health.link)) return false;
    this.device = device;
    this.io = new DeviceIo(device);
    const started = Date.now();
    const { ns, addressSpace, log } = this.face;
    const { root, items, lazy } = buildAddressSpace({
      addressSpace, ns, da: this.source(), rootName: this.face.rootName, root: this.folder, prefix: this.prefix,
      extraItems: this.extraItems, bind: (item) => this.bind(item), onVariable: (item) => this.prepare(item), log, lazy: true,
    });
    this.folder = root;
    this.items = items;
    this.lazy = lazy;
    this.pool = new SubscriptionPool(device, () => undefined, toDataValue, log);
    this.buildMs = Date.now() - started;
    this.state = "built";
    try {
      this.health = device.health();
    } catch {
      // (the next refresh tries again)
    }
    return true;
  }

  /** The device as the address space's builder reads it. */
  source() {
    const d = this.device;
    const log = this.face.log;
    return {
      browse: (parts) => {
        try {
          return d.browse(parts);
        } catch (err) {
          // a server without a browsable tree still serves its configured items
          log(`${this.name}: browse ${parts.join("/") || "/"}: ${err.message}`);
          return { branches: [], leaves: [] };
        }
      },
      addIoItems: (ids) => {
        const r = d.register(ids);
        return { handles: r.keys, vts: r.vts, rights: r.rights, errors: r.errors };
      },
      describe: (ids) => d.describe(ids),
    };
  }

  bind(item) {
    return {
      timestamped_get: (callback) => {
        this.readItem(item).then((dv) => callback(null, dv), (err) => callback(err));
      },
      timestamped_set: (dataValue, callback) => {
        this.writeItem(item, dataValue).then((sc) => {
          // what the node holds now (a data change or a read may have come
          // in while the write was on its way): a refused write leaves it
          dataValue[HELD] = item.variable.$dataValue;
          callback(null, sc);
        }, (err) => callback(err));
      },
    };
  }

  async readItem(item) {
    if (this.state === "removed") return new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown });
    let r;
    try {
      r = await this.io.read(item.handle);
    } catch (err) {
      // the call as a whole failed (the device went away, say): its error
      return toDataValue(item, null, 0, 0, (err.hresult ?? HR.E_FAIL) | 0);
    }
    // an error in the item's entry of a read the server made is the
    // device's; a failed call is not
    return toDataValue(item, r.value, r.quality, r.time, r.error, r.callFailed ? readErrorToCode : deviceReadErrorToCode);
  }

  async writeItem(item, dataValue) {
    // a DA write carries the whole value only (see prepare below)
    if (dataValue[CARRIES_MORE]) return StatusCodes.BadWriteNotSupported;
    if (this.state === "removed") return StatusCodes.BadNodeIdUnknown;
    let error;
    try {
      error = await this.io.write(item.handle, fromUaValue(dataValue.value), item.vt);
    } catch (err) {
      error = (err.hresult ?? HR.E_FAIL) | 0;
    }
    return codeToStatus(writeErrorToCode(error));
  }

  /** A variable just made: its first value, its write path, its cache. */
  prepare(item) {
    const variable = item.variable;
    variable[ITEM_OF] = { nodes: this, item };
    // no value yet, and no ServerTimestamp: the first read goes to the device
    // whatever its maxAge
    variable.$dataValue = new DataValue({ statusCode: StatusCodes.BadWaitingForInitialData });
    // The stack stamps a written DataValue before our setter sees it: note
    // first whether the client sent a StatusCode, a timestamp or an index
    // range.  It also makes the written value the node's value whatever
    // the write's result: a refused (or clamped) value must not be served
    // from the cache, so what the node held when the write came back is
    // put back.  (No monitored item sees the written value: they are fed
    // by the device's subscriptions only, see subscriptions.js.)
    const writeValue = variable.writeValue.bind(variable);
    variable.writeValue = (context, dataValue, ...args) => {
      const callback = args.pop();
      // a DA write replaces the whole value: no part of an array either
      const indexRange = args[0];
      const partial = Boolean(indexRange && typeof indexRange.isEmpty === "function" && !indexRange.isEmpty());
      if (dataValue && (partial || carriesMore(dataValue))) dataValue[CARRIES_MORE] = true;
      return writeValue(context, dataValue, ...args, (err, statusCode) => {
        const refused = err || !statusCode || statusCode.value !== 0;
        if (refused && variable.$dataValue === dataValue && dataValue[HELD]) variable.$dataValue = dataValue[HELD];
        callback(err, statusCode);
      });
    };
    // a value from a data change: the node's cache for reads with a maxAge
    // (set directly: setValueFromSource would check and copy it again, and
    // its change event has no listener, the monitored items being fed by
    // the pool)
    item.cache = (dv) => {
      variable.$dataValue = dv;
    };
  }

  /** A NodeId string of this device not made yet (without the prefix): builds its item's node. */
  find(rest) {
    return this.lazy?.find(rest) ?? false;
  }

  /**
   * The device goes: its subscriptions are closed, then its nodes deleted
   * (the stack tells their monitored items Bad_NodeIdInvalid).
   */
  remove() {
    if (this.state === "removed") return;
    this.state = "removed";
    this.lazy?.close();
    this.pool?.close();
    if (this.folder) {
      try {
        this.face.addressSpace.deleteNode(this.folder);
      } catch (err) {
        this.face.log(`${this.name}: removing its nodes: ${err.message}`);
      }
    }
    this.folder = null;
    this.items = new Map();
    // the runtime releases a removed device once its last holder lets go
    this.device = null;
    this.io = null;
  }

  close() {
    this.pool?.close();
  }
}
