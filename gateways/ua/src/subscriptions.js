// Monitored items on DA variables: per device, one subscription of the
// device's subscription layer (d.subscribe, shared with the other faces of
// the process) per distinct sampling interval, values pushed from its
// change callback straight into the monitored items (the stack's own
// sampling timer is given a sampling function that does nothing).
//
// A PercentDeadband filter is applied here, by the stack's filter of the
// monitored item, on the variable's EURange: a value is reported when it
// differs from the last one reported by more than
// deadband x (EURange.high - EURange.low) / 100.  The DA groups run without
// a deadband: the group deadband is measured on the magnitude of the old
// value, not on the EU range, and would hold back changes the UA filter
// must report.  (The DA item deadband is measured on the EU range, but on
// the EU info property only, which need not be where the EURange came
// from, and it would take a DA item of its own per deadband.)
import { DataChangeFilter, DataChangeTrigger, DeadbandType, MonitoringMode, AttributeIds } from "node-opcua";

const HR_E_FAIL = 0x80004005 | 0;

/**
 * Whether the stack's own filter must judge a monitored item's values: a
 * deadband, or a trigger on the status alone.  Otherwise every report of
 * the DA group is a change (the DA server reports a value when it or its
 * quality changed, never the same one again), and it is recorded as it is.
 */
function filteredByStack(monitoredItem) {
  const f = monitoredItem.filter;
  return f instanceof DataChangeFilter && (f.deadbandType !== DeadbandType.None || f.trigger === DataChangeTrigger.Status);
}

export class SubscriptionPool {
  /**
   * @param device    the runtime's device: subscribe({rate, deadband}, onChange)
   *                  -> {add(keys, handles), remove(handles), stats(), close()}
   * @param itemOfNode (nodeId string) -> item of the address space, or undefined
   * @param toDataValue (item, value, quality, time, error) -> DataValue
   */
  constructor(device, itemOfNode, toDataValue, log = () => {}) {
    this.device = device;
    this.itemOfNode = itemOfNode;
    this.toDataValue = toDataValue;
    this.log = log;
    this.groups = new Map(); // key -> GroupEntry
    this.notifications = 0;
  }

  /** The hook of OPCUAServer's onCreateMonitoredItem (item: the node's item, else looked up). */
  attach(monitoredItem, item = null) {
    const node = monitoredItem.node;
    if (this.closed || !node || monitoredItem.itemToMonitor.attributeId !== AttributeIds.Value) return;
    item ??= this.itemOfNode(node.nodeId.toString());
    if (!item) return;
    // Values arrive from the group: the stack gets no sampling timer (it
    // would read the device), nor an initial read that could overtake the
    // group's first report (the group reports every new item at once).
    monitoredItem.samplingFunc = (_ctx, oldDataValue, callback) => callback(null, oldDataValue);
    monitoredItem._set_timer = () => {};
    monitoredItem.__acquireInitialValue = (_ctx, callback) => callback(null, null);
    let group = this.groupOf(monitoredItem);
    const added = group.add(item, monitoredItem);
    // a new sampling interval or deadband moves the item to its group
    const modify = monitoredItem.modify.bind(monitoredItem);
    monitoredItem.modify = (timestampsToReturn, parameters) => {
      const result = modify(timestampsToReturn, parameters);
      const next = this.groupOf(monitoredItem);
      if (next !== group) {
        group.remove(item, monitoredItem);
        group = next;
        group.add(item, monitoredItem);
      }
      return result;
    };
    const dispose = monitoredItem.dispose.bind(monitoredItem);
    monitoredItem.dispose = () => {
      group.remove(item, monitoredItem);
      dispose();
    };
    return added;
  }

  /** The group of a monitored item's sampling interval (made when missing). */
  groupOf(monitoredItem) {
    const rate = Math.max(0, Math.round(monitoredItem.samplingInterval));
    const key = String(rate);
    let group = this.groups.get(key);
    if (!group) {
      group = new GroupEntry(this, key, rate);
      this.groups.set(key, group);
    }
    return group;
  }

  dropGroup(entry) {
    this.groups.delete(entry.key);
    entry.close();
  }

  close() {
    this.closed = true;
    for (const g of this.groups.values()) g.close();
    this.groups.clear();
    this.device = null;
  }

  stats() {
    let dropped = 0;
    for (const g of this.groups.values()) dropped += g.subscription.stats().dropped;
    return { groups: this.groups.size, notifications: this.notifications, dropped };
  }
}

class GroupEntry {
  constructor(pool, key, rate) {
    this.pool = pool;
    this.key = key;
    this.byClient = new Map(); // client handle -> {item, handle, monitored: Set}
    this.byItem = new Map(); // item id -> same
    this.nextClient = 1;
    this.pending = []; // entries waiting for the next add call
    this.flushed = null;
    this.closed = false;
    this.subscription = pool.device.subscribe({ rate, deadband: 0 }, (clients, values, qualities, times, errors) =>
      this.onChange(clients, values, qualities, times, errors));
  }

  /**
   * Adds a monitored item of `item`.  The items of one turn of the event
   * loop are added to the subscription in one call (one AddItems of the
   * device's group when they are new to it); the promise settles when that
   * call is done.
   */
  add(item, monitoredItem) {
    let entry = this.byItem.get(item.id);
    if (!entry) {
      const client = this.nextClient++;
      entry = { item, handle: 0, client, monitored: new Set(), error: 0, added: null, last: null };
      this.byItem.set(item.id, entry);
      this.byClient.set(client, entry);
      if (this.pending.length === 0) {
        this.flushed = new Promise((resolve) => setImmediate(() => { this.flush(); resolve(); }));
      }
      this.pending.push(entry);
      entry.added = this.flushed;
    }
    entry.monitored.add(monitoredItem);
    if (entry.error < 0) this.reportError(entry, monitoredItem);
    // an item the group already has: its last value is the initial one
    else if (entry.last) setImmediate(() => monitoredItem.recordValue(entry.last, true));
    return entry.added;
  }

  flush() {
    const batch = this.pending.filter((e) => this.byItem.get(e.item.id) === e);
    this.pending = [];
    // (a shutdown may have closed the group since the flush was scheduled)
    if (batch.length === 0 || this.closed) return;
    let r;
    try {
      r = this.subscription.add(Uint32Array.from(batch, (e) => e.item.handle), Uint32Array.from(batch, (e) => e.client));
    } catch (err) {
      this.pool.log(`subscription at ${this.key} ms: ${err.message}`);
      r = { errors: batch.map(() => (err.hresult ?? HR_E_FAIL) | 0) };
    }
    batch.forEach((e, i) => {
      e.handle = e.item.handle;
      e.error = r?.errors?.[i] ?? 0;
      // an item the subscription refuses cannot be sampled: report its error once
      if (e.error < 0) for (const mi of e.monitored) this.reportError(e, mi);
    });
  }

  reportError(entry, monitoredItem) {
    const dv = this.pool.toDataValue(entry.item, null, 0, Date.now(), entry.error);
    setImmediate(() => monitoredItem.recordValue(dv, true));
  }

  remove(item, monitoredItem) {
    const entry = this.byItem.get(item.id);
    if (!entry) return;
    entry.monitored.delete(monitoredItem);
    if (entry.monitored.size > 0) return;
    this.byItem.delete(item.id);
    this.byClient.delete(entry.client);
    if (this.closed) return;
    if (entry.handle && entry.error >= 0) this.subscription.remove(Uint32Array.of(entry.client));
    if (this.byItem.size === 0) this.pool.dropGroup(this);
  }

  onChange(clients, values, qualities, times, errors) {
    for (let i = 0; i < clients.length; i++) {
      const entry = this.byClient.get(clients[i]);
      if (!entry) continue;
      let dv;
      try {
        dv = this.pool.toDataValue(entry.item, values[i], qualities[i], times[i], errors[i]);
      } catch (err) {
        this.pool.log(`item ${entry.item.id}: value not representable (${err.message})`);
        continue;
      }
      entry.last = dv;
      entry.item.cache(dv);
      for (const mi of entry.monitored) {
        if (mi.monitoringMode === MonitoringMode.Disabled) continue;
        try {
          mi.recordValue(dv, !filteredByStack(mi));
          this.pool.notifications++;
        } catch (err) {
          // one monitored item's failure must not stop the others' changes
          this.pool.log(`monitored item ${entry.item.id}: ${err.message}`);
        }
      }
    }
  }

  close() {
    this.closed = true;
    this.subscription.close();
  }
}
