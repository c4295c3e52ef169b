// Variables made when first needed (the UA face's address space), over a
// small stand-in for the DA server: nothing is made at the start; a look-up
// of an item's NodeId, of its property's or of a child the stack named
// after it makes that item only; browsing a folder (or a path of names
// through it) makes its items; an item of two folders is one node
// whichever comes first; closed, nothing more.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { OPCUAServer, nodesets, BrowseDirection, BrowseDescription, makeBrowsePath } from "node-opcua";
import { buildAddressSpace, hookLazyLookup } from "../src/address_space.js";
import { VT } from "../src/mapping.js";

const prop = (id, vt, value) => ({ id, name: `Property ${id}`, vt, value, error: 0 });
// id -> [canonical type, properties]
const ITEMS = {
  "Plant.Level": [VT.R8, [prop(102, VT.R8, 12), prop(103, VT.R8, 0)]],
  "Plant.Count": [VT.I4, [prop(5001, VT.BSTR, "vendor text")]],
  "Plant.Flow": [VT.R4, []],
  "Plant.Shared": [VT.I2, []],
  "Other.Shared": [VT.I2, []],
};
const described = [];
const fakeDa = {
  browse: (path) => {
    if (path.length === 0) return { branches: ["Plant", "Mirror"], leaves: [] };
    if (path[0] === "Plant") return { branches: [], leaves: ["Plant.Level", "Plant.Count", "Plant.Flow", "Plant.Shared"].map((id) => ({ name: id.split(".")[1], id })) };
    return { branches: [], leaves: [{ name: "Shared", id: "Plant.Shared" }] };
  },
  addIoItems: (ids) => ({ handles: ids.map((_, i) => i + 1), vts: ids.map((id) => ITEMS[id]?.[0] ?? 0), rights: ids.map(() => 3), errors: ids.map((id) => (ITEMS[id] ? 0 : -1)) }),
  describe: (ids) => {
    described.push(ids);
    return ids.map((id) => ({ error: 0, props: ITEMS[id][1] }));
  },
};

let server, addressSpace, ns, built;
before(async () => {
  server = new OPCUAServer({ port: 0, nodeset_filename: [nodesets.standard] });
  await server.initialize();
  addressSpace = server.engine.addressSpace;
  ns = addressSpace.registerNamespace("urn:tessel:da");
  const bind = () => ({ timestamped_get: (cb) => cb(null, null), timestamped_set: (_dv, cb) => cb(null, null) });
  built = buildAddressSpace({ addressSpace, ns, da: fakeDa, rootName: "Dev", prefix: "Dev/", extraItems: ["Other.Shared", "Nope"], bind, lazy: true });
  hookLazyLookup(ns, (value) => value.startsWith("Dev/") && built.lazy.find(value.slice(4)));
});
after(async () => {
  await server.shutdown(0);
});

const made = () => [...built.items.values()].filter((item) => item.variable).map((item) => item.id).sort();
const find = (id) => addressSpace.findNode(`ns=${ns.index};s=Dev/${id}`);
// HierarchicalReferences (i=33) forward
const forward = new BrowseDescription({ browseDirection: BrowseDirection.Forward, referenceTypeId: "i=33", includeSubtypes: true, resultMask: 63 });

describe("lazy variables", () => {
  it("makes the folders at once and no variable until one is needed", () => {
    assert.deepEqual(made(), []);
    assert.deepEqual(described, [], "no property asked for");
    assert.ok(find("/Plant"), "the branch folders exist");
    assert.deepEqual([...built.items.keys()].sort(), Object.keys(ITEMS).sort(), "registered, the unknown item left out");
  });

  it("a look-up of an item's, its property's or its child's NodeId makes that item only", () => {
    const cases = [
      ["Plant.Count#5001", "Plant.Count"],
      ["Plant.Level-EURange", "Plant.Level"],
      ["Plant.Flow", "Plant.Flow"],
    ];
    for (const [nodeId, item] of cases) {
      assert.ok(find(nodeId), nodeId);
      assert.ok(made().includes(item), `${nodeId} made ${item}`);
      assert.equal(find(nodeId), find(nodeId), `${nodeId} is made once`);
    }
    assert.deepEqual(made(), ["Plant.Count", "Plant.Flow", "Plant.Level"]);
    assert.equal(find("Plant.Level").typeDefinitionObj.browseName.name, "AnalogItemType", "the same node the eager build makes");
    for (const nodeId of ["Nope", "Plant.Nope#5001", "Mirror", ""]) assert.equal(find(nodeId), null, `${nodeId}: unknown`);
  });

  it("browsing a folder makes its items; an item of two folders is one node referenced from both", () => {
    // a path of names (TranslateBrowsePathsToNodeIds) through a folder not browsed yet
    const path = addressSpace.browsePath(makeBrowsePath("i=85", `/${ns.index}:Dev/${ns.index}:Mirror/${ns.index}:Shared`));
    assert.equal(path.statusCode.name, "Good");
    assert.equal(path.targets[0].targetId.toString(), `ns=${ns.index};s=Dev/Plant.Shared`);
    const mirror = find("/Mirror");
    const refs = mirror.browseNode(forward);
    assert.deepEqual(refs.map((r) => r.nodeId.toString()), [`ns=${ns.index};s=Dev/Plant.Shared`]);
    const plant = find("/Plant").browseNode(forward);
    assert.deepEqual(plant.map((r) => r.browseName.name).sort(), ["Count", "Flow", "Level", "Shared"]);
    assert.equal(plant.find((r) => r.browseName.name === "Shared").nodeId.toString(), refs[0].nodeId.toString());
    assert.deepEqual(made(), ["Plant.Count", "Plant.Flow", "Plant.Level", "Plant.Shared"]);
    // each item's properties asked for once, a folder's in one call
    assert.deepEqual(described.flat().sort(), made());
  });

  it("once closed, nothing more is made", () => {
    built.lazy.close();
    assert.equal(find("Other.Shared"), null);
    assert.equal(find("/:configured").browseNode(forward).length, 0);
  });
});
