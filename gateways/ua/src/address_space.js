// The UA address space built from the DA browse tree: folders for
// branches, DataItemType / AnalogItemType / TwoStateDiscreteType variables
// for items, PropertyType variables for the other item properties.
//
// NodeIds (namespace urn:tessel:da): an item is s=<ItemID>; a folder is
// s=/<branch path> ("/" is the root folder, named after the server's
// ProgID); the folder of the configured extra items is s=/:configured; a
// property is s=<ItemID>#<property id>.  A device of the runtime puts
// "<device>/" before each of them (see face.js).
import { AccessLevelFlag, DataType, makeEUInformation, standardUnits, VariantArrayType } from "node-opcua";
import { uaTypeOfVt, toUaValue, VT } from "./mapping.js";

const OPC_READABLE = 1;
const OPC_WRITEABLE = 2;
const OPC_ANALOG = 1;
// Properties that become attributes or the type's own members (7 and 8
// only on an analog item, where they give the EURange: see analogRange).
const MAPPED_PROPERTIES = new Set([1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 106, 107]);

let unitsBySymbol = null;

/**
 * The EUInformation of a DA EU Units text (property 100): the UNECE unit
 * whose symbol it is ("%", "m", "kg", ...), with its unitId, as UA clients
 * look units up; any other text keeps its name with unitId -1 (no code).
 */
export function euInformation(units) {
  if (!unitsBySymbol) {
    unitsBySymbol = new Map();
    for (const unit of Object.values(standardUnits)) {
      const symbol = unit.displayName?.text;
      if (symbol && !unitsBySymbol.has(symbol)) unitsBySymbol.set(symbol, unit);
    }
  }
  const known = unitsBySymbol.get(units);
  if (known) return known;
  const other = makeEUInformation(units, units, units);
  other.unitId = -1;
  return other;
}

function typeName(dataType) {
  return dataType === DataType.Variant ? "BaseDataType" : DataType[dataType];
}

/** Item IDs of the configuration's list; "R0..R99" expands to R0, R1, ... R99. */
export function expandItemList(list) {
  const out = [];
  for (const entry of list ?? []) {
    const m = /^([A-Za-z_]*)(\d+)\.\.\1?(\d+)$/.exec(String(entry));
    if (!m) {
      out.push(String(entry));
      continue;
    }
    const from = Number(m[2]);
    const to = Number(m[3]);
    if (to < from || to - from > 1_000_000) throw new Error(`item range ${entry}: bad bounds`);
    for (let n = from; n <= to; n++) out.push(`${m[1]}${n}`);
  }
  return out;
}

/**
 * Builds the folders and variables.  `bind(item)` returns the value
 * binding of an item's variable; `onVariable(item)`, when given, is called
 * for each variable made.  `extraItems`: the IDs of the folder Configured
 * (or a function of the browsed IDs giving them).  `prefix` goes before every NodeId's string (""
 * for tessel-ua's own NodeIds, "<device>/" for a device of the runtime);
 * `root`, when given, is the folder the browse tree goes into (else a
 * folder `rootName` under Objects).
 *
 * With `lazy`, the folders are made at once and the items' variables only
 * when first needed (see LazyItems): a folder's when it is browsed, an
 * item's when its NodeId is looked up.  Returns {root, items: Map id ->
 * item, skipped: [{id, error}], lazy: LazyItems | null, folders: [folder]}.
 */
export function buildAddressSpace({
  addressSpace, ns, da, rootName, root: given = null, prefix = "", extraItems = [], bind, onVariable = () => {}, log = () => {}, lazy = false,
}) {
  const objects = addressSpace.rootFolder.objects;
  const root = given ?? ns.addFolder(objects, { browseName: rootName, nodeId: `s=${prefix}/` });
  const leaves = []; // {folder, name, id}
  const folders = [root];
  const walk = (parts, folder, depth) => {
    const { branches, leaves: ls } = da.browse(parts);
    for (const b of branches) {
      const sub = [...parts, b];
      const f = ns.addFolder(folder, { browseName: b, nodeId: `s=${prefix}/${sub.join("/")}` });
      folders.push(f);
      if (depth < 16) walk(sub, f, depth + 1);
    }
    for (const l of ls) leaves.push({ folder, name: l.name, id: l.id });
  };
  walk([], root, 0);
  // (a function: the extra items of the browsed ones)
  if (typeof extraItems === "function") extraItems = extraItems(leaves.map((l) => l.id));
  if (extraItems.length > 0) {
    const f = ns.addFolder(root, { browseName: "Configured", nodeId: `s=${prefix}/:configured` });
    folders.push(f);
    for (const id of extraItems) leaves.push({ folder: f, name: id, id });
  }

  const ids = [...new Set(leaves.map((l) => l.id))];
  const added = ids.length > 0 ? da.addIoItems(ids) : { handles: [], vts: [], rights: [], errors: [] };
  const items = new Map();
  const skipped = [];
  ids.forEach((id, i) => {
    if (added.errors[i] < 0) {
      skipped.push({ id, error: added.errors[i] });
      return;
    }
    items.set(id, { id, handle: added.handles[i], vt: added.vts[i], rights: added.rights[i], props: null, variable: null, leaves: [] });
  });
  for (const s of skipped) log(`item ${s.id} is not available (0x${(s.error >>> 0).toString(16).toUpperCase()}); left out`);

  const byFolder = new Map(); // folder -> its leaves still without a reference
  for (const leaf of leaves) {
    const item = items.get(leaf.id);
    if (!item) continue;
    item.leaves.push(leaf);
    let list = byFolder.get(leaf.folder);
    if (!list) byFolder.set(leaf.folder, (list = []));
    list.push(leaf);
  }
  const builder = new LazyItems({ ns, da, prefix, items, byFolder, bind, onVariable, log });
  if (!lazy) {
    // the properties of all items in one call (in batches inside), then every variable
    builder.describe([...items.values()]);
    byFolder.clear();
    builder.guarded(() => {
      for (const leaf of leaves) if (items.has(leaf.id)) builder.place(items.get(leaf.id), leaf);
    });
    return { root, items, skipped, lazy: null, folders };
  }
  builder.hookFolders();
  return { root, items, skipped, lazy: builder, folders };
}

/**
 * The variables of a device's items, made when first needed: a UA server
 * of 100,000 items would otherwise spend most of its start-up and most of
 * its memory on nodes no client ever looks at (a variable of the stack is
 * some 8 kB).  What makes a variable (the item's registration) is known
 * from the start; its properties are asked for when it is made, for all
 * items of a folder in one call.
 *
 * Folders are built when a client browses them (the stack's browseNode and
 * browseNodeByTargetName of that folder, hooked until then); single items
 * when the namespace is asked for their NodeId (`find`, hooked into the
 * namespace by the face), as a Read, Write or CreateMonitoredItems of a
 * NodeId the client already knows does.
 */
export class LazyItems {
  constructor({ ns, da, prefix, items, byFolder, bind, onVariable, log }) {
    Object.assign(this, { ns, da, prefix, items, byFolder, bind, onVariable, log });
    this.building = false;
    this.closed = false;
  }

  /** Reads the properties of the items that have none yet. */
  describe(list) {
    const todo = list.filter((item) => item.props === null);
    if (todo.length === 0) return;
    let described = [];
    try {
      described = this.da.describe(todo.map((item) => item.id));
    } catch (err) {
      this.log(`item properties: ${err.message}`);
    }
    todo.forEach((item, i) => {
      item.props = described[i]?.props ?? [];
    });
  }

  /** Makes the variables of a folder's items (and the references of those made elsewhere). */
  buildFolder(folder) {
    const list = this.byFolder.get(folder);
    if (!list || this.closed) return;
    this.byFolder.delete(folder);
    this.unhook(folder);
    this.describe(list.map((leaf) => this.items.get(leaf.id)));
    this.guarded(() => {
      for (const leaf of list) this.place(this.items.get(leaf.id), leaf);
    });
  }

  /** Makes one item's variable in its first folder; false when it is no item here. */
  buildItem(id) {
    const item = this.items.get(id);
    if (!item || this.closed) return false;
    if (item.variable) return true;
    this.describe([item]);
    const leaf = item.leaves[0];
    this.guarded(() => this.place(item, leaf));
    return true;
  }

  place(item, leaf) {
    if (leaf.placed) return;
    leaf.placed = true;
    if (item.variable) {
      // listed in a second branch: one node, referenced from both folders
      leaf.folder.addReference({ referenceType: "HasComponent", nodeId: item.variable });
      return;
    }
    createVariable(this.ns, leaf.folder, leaf.name, item, this.bind(item), this.prefix);
    // the variable holds what it needs of them
    item.props = NO_PROPERTIES;
    this.onVariable(item);
  }

  guarded(fn) {
    const was = this.building;
    this.building = true;
    try {
      fn();
    } finally {
      this.building = was;
    }
  }

  /**
   * The node of a string NodeId of this device not made yet: `rest` is the
   * NodeId's string without the prefix (an item ID, or an item ID with
   * "#<property>" or the stack's "-<child>" after it).  Returns whether an
   * item was built for it.
   */
  find(rest) {
    if (this.building || this.closed) return false;
    if (this.buildItem(rest)) return true;
    for (const sep of ["#", "-"]) {
      const at = rest.lastIndexOf(sep);
      if (at > 0 && this.buildItem(rest.slice(0, at))) return true;
    }
    return false;
  }

  hookFolders() {
    for (const folder of this.byFolder.keys()) {
      for (const method of HOOKED) {
        folder[method] = (...args) => {
          // (the stack looks at a folder's children when it adds one: that
          // is no reason to make the others)
          if (!this.building) this.buildFolder(folder);
          return Object.getPrototypeOf(folder)[method].apply(folder, args);
        };
      }
    }
  }

  unhook(folder) {
    for (const method of HOOKED) if (Object.hasOwn(folder, method)) delete folder[method];
  }

  /** Nothing more is built (the device's nodes are going). */
  close() {
    this.closed = true;
    for (const folder of this.byFolder.keys()) this.unhook(folder);
    this.byFolder.clear();
    this.da = null;
  }
}

/**
 * Has `build(nodeIdString)` make the nodes of string NodeIds of the
 * namespace that are not made yet: every look-up of a NodeId of the
 * namespace (the stack's Read, Write, Browse, CreateMonitoredItems...)
 * ends in its findNode2.  `build` returns whether it made one.
 */
export function hookLazyLookup(ns, build) {
  const findNode2 = ns.findNode2.bind(ns);
  ns.findNode2 = (nodeId) => {
    const node = findNode2(nodeId);
    if (node || typeof nodeId.value !== "string") return node;
    return build(nodeId.value) ? findNode2(nodeId) : null;
  };
}

const NO_PROPERTIES = Object.freeze([]);

// The folder methods through which a client (or a program over the
// address space) sees a folder's children.
const HOOKED = ["browseNode", "browseNodeByTargetName", "getFolderElements", "getComponents", "getChildByName"];

function propValue(props, id) {
  const p = props.find((x) => x.id === id && x.error >= 0);
  return p ? p.value : undefined;
}

const isNumber = (v) => typeof v === "number" && Number.isFinite(v);

/**
 * The EURange {low, high} of an item: High EU and Low EU (102, 103), else
 * the EU info {low, high} (8) of an analog EU type (7); null when neither.
 */
function analogRange(props) {
  const high = propValue(props, 102);
  const low = propValue(props, 103);
  if (isNumber(high) && isNumber(low)) return { low, high };
  const euInfo = propValue(props, 8);
  if (propValue(props, 7) === OPC_ANALOG && Array.isArray(euInfo) && euInfo.length === 2 && euInfo.every(isNumber)) {
    return { low: euInfo[0], high: euInfo[1] };
  }
  return null;
}

/** The UA AccessLevel of an item: its Access Rights property (5), else the rights AddItems gave. */
function accessLevelOf(item) {
  const property = propValue(item.props, 5);
  const rights = Number.isInteger(property) ? property : item.rights;
  const access = [];
  if (rights & OPC_READABLE) access.push("CurrentRead");
  if (rights & OPC_WRITEABLE) access.push("CurrentWrite");
  return access.join(" | ") || "None";
}

function readOnly(property) {
  if (!property) return;
  property.accessLevel = AccessLevelFlag.CurrentRead;
  property.userAccessLevel = AccessLevelFlag.CurrentRead;
}

function createVariable(ns, folder, name, item, binding, prefix = "") {
  const { dataType, valueRank, isArray } = uaTypeOfVt(item.vt);
  Object.assign(item, { dataType, isArray });
  const accessLevel = accessLevelOf(item);
  // the item's own description, or none (no text made up)
  const description = propValue(item.props, 101);
  const common = {
    componentOf: folder,
    browseName: name,
    nodeId: `s=${prefix}${item.id}`,
    dataType: typeName(dataType),
    valueRank,
    arrayDimensions: isArray ? [0] : undefined,
    accessLevel,
    userAccessLevel: accessLevel,
    // the stack never samples these nodes by itself (see subscriptions.js)
    minimumSamplingInterval: 50,
    description: typeof description === "string" && description !== "" ? description : undefined,
    value: binding,
  };
  const closeLabel = propValue(item.props, 106);
  const openLabel = propValue(item.props, 107);
  const euRange = isArray ? null : analogRange(item.props);
  let variable;
  const mapped = new Set(MAPPED_PROPERTIES);
  if (euRange) {
    const iHigh = propValue(item.props, 104);
    const iLow = propValue(item.props, 105);
    const units = propValue(item.props, 100);
    // (the stack makes InstrumentRange and EngineeringUnits for a key
    // given at all, even undefined, so each is given only with its value)
    const analog = { ...common, engineeringUnitsRange: euRange };
    if (isNumber(iHigh) && isNumber(iLow)) analog.instrumentRange = { low: iLow, high: iHigh };
    if (typeof units === "string" && units !== "") analog.engineeringUnits = euInformation(units);
    variable = ns.addAnalogDataItem(analog);
    // they are the DA server's properties: not for clients to change
    for (const name of ["EURange", "InstrumentRange", "EngineeringUnits"]) readOnly(variable.getPropertyByName(name));
    mapped.add(7).add(8);
  } else if (typeof closeLabel === "string" && typeof openLabel === "string" && dataType === DataType.Boolean && !isArray) {
    variable = ns.addTwoStateDiscrete({ ...common, trueState: closeLabel, falseState: openLabel });
  } else {
    // addVariable of DataItemType makes the same node as addDataItem at a
    // fraction of its time and memory (measured: 100,000 items)
    variable = ns.addVariable({ ...common, typeDefinition: "DataItemType" });
  }
  for (const p of item.props) {
    if (mapped.has(p.id) || p.error < 0) continue;
    const t = uaTypeOfVt(p.vt);
    const value = toUaValue(p.value, t.dataType, t.isArray);
    ns.addVariable({
      propertyOf: variable,
      accessLevel: "CurrentRead",
      userAccessLevel: "CurrentRead",
      browseName: p.name || `Property ${p.id}`,
      nodeId: `s=${prefix}${item.id}#${p.id}`,
      dataType: typeName(t.dataType),
      valueRank: t.isArray ? 1 : -1,
      value: value === null
        ? { dataType: DataType.Null }
        : { dataType: t.dataType, arrayType: t.isArray ? VariantArrayType.Array : VariantArrayType.Scalar, value },
    });
  }
  item.variable = variable;
  return variable;
}

export { VT };
