// The DA side of the gateway: the addon, a runtime device's item I/O with
// request batching (DeviceIo), and the addon's own server object with its
// I/O group (DaServer, a DA client of its own, used by the benchmark).
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";
import fs from "node:fs";

const here = path.dirname(fileURLToPath(import.meta.url));

/** The addon: $TESSEL_UA_ADDON, else tessel_ua.node beside src/ (installed layout). */
export function loadAddon() {
  const candidates = [process.env.TESSEL_UA_ADDON, path.join(here, "..", "tessel_ua.node")].filter(Boolean);
  for (const file of candidates) {
    if (fs.existsSync(file)) return createRequire(import.meta.url)(file);
  }
  throw new Error(`the tessel-ua addon is missing (looked for ${candidates.join(", ")}); build the project first`);
}

const SIMULATION_DRIVERS = new Set(["tessel.simdriver", "tessel.simdriver.1"]);

/**
 * The driver properties of a device: the given ones, with Store=default
 * first for the simulation driver when they name no Store, so that every
 * program on the simulation driver shares one simulated device.
 */
export function deviceSets(driver, sets = []) {
  const namesStore = sets.some(([name]) => name.toLowerCase() === "store");
  if (driver && SIMULATION_DRIVERS.has(driver.toLowerCase()) && !namesStore) return [["Store", "default"], ...sets];
  return [...sets];
}

/**
 * Item I/O through a device of the runtime (its keys from d.register):
 * the reads that arrive in the same turn of the event loop are one device
 * read (d.read with maxAge 0), the writes one d.write.
 */
export class DeviceIo {
  constructor(device) {
    this.device = device;
    this.pendingReads = [];
    this.pendingWrites = [];
    this.readCalls = 0;
    this.writeCalls = 0;
  }

  /** A device read of one key: {value, quality, time, error, callFailed}. */
  read(key) {
    return new Promise((resolve, reject) => {
      if (this.pendingReads.length === 0) setImmediate(() => this.flushReads());
      this.pendingReads.push({ key, resolve, reject });
    });
  }

  async flushReads() {
    const batch = this.pendingReads;
    this.pendingReads = [];
    this.readCalls++;
    try {
      const r = await this.device.read(Uint32Array.from(batch, (b) => b.key), 0);
      const callFailed = (r.hr | 0) < 0;
      batch.forEach((b, i) => b.resolve({ value: r.values[i], quality: r.qualities[i], time: r.times[i], error: r.errors[i], callFailed }));
    } catch (err) {
      for (const b of batch) b.reject(err);
    }
  }

  /** A write of one value, batched with the others of this turn; resolves to the DA error. */
  write(key, value, vt) {
    return new Promise((resolve, reject) => {
      if (this.pendingWrites.length === 0) setImmediate(() => this.flushWrites());
      this.pendingWrites.push({ key, value, vt, resolve, reject });
    });
  }

  async flushWrites() {
    const batch = this.pendingWrites;
    this.pendingWrites = [];
    this.writeCalls++;
    try {
      const r = await this.device.write(Uint32Array.from(batch, (b) => b.key), batch.map((b) => b.value), Uint16Array.from(batch, (b) => b.vt));
      batch.forEach((b, i) => b.resolve(r.errors[i]));
    } catch (err) {
      for (const b of batch) b.reject(err);
    }
  }
}

/**
 * One DA server connection.  All item I/O goes through `io`, an inactive
 * group holding every item of the address space; reads and writes that
 * arrive in the same turn of the event loop are sent as one DA call
 * (reads: IOPCSyncIO::Read from the device on a worker thread; writes:
 * IOPCAsyncIO2::Write, completed through the group's callback).
 */
export class DaServer {
  constructor(addon, log = () => {}) {
    this.addon = addon;
    this.log = log;
    this.server = null;
    this.io = null;
    this.pendingReads = [];
    this.pendingWrites = [];
    this.readCalls = 0;
    this.writeCalls = 0;
  }

  /** Creates the server, loads and connects the driver; returns whether the link came up. */
  open({ driver, config, sets = [] }) {
    this.server = new this.addon.Server();
    if (config) {
      this.server.loadConfig(path.resolve(config));
    } else {
      this.server.loadDriver(driver);
      sets = deviceSets(driver, sets);
    }
    for (const [name, value] of sets) this.server.setDriverProperty(name, value);
    const connected = this.server.connect(5000);
    // inactive, so it never reports changes; its callback receives the
    // completions of the asynchronous writes (IOPCAsyncIO2)
    this.io = new this.addon.Group(this.server, { rate: 1000, active: false }, () => {});
    return connected;
  }

  setDriverProperty(name, value) {
    this.server.setDriverProperty(name, String(value));
  }

  status() {
    return this.server.status();
  }

  browse(pathParts) {
    return this.server.browse(pathParts);
  }

  describe(ids) {
    return this.server.describe(ids);
  }

  /** Adds items to the I/O group: {handles, vts, rights, errors}. */
  addIoItems(ids) {
    return this.io.add(ids, ids.map((_, i) => i), false);
  }

  /** A device read of one handle, batched with the others of this turn. */
  read(handle) {
    return new Promise((resolve, reject) => {
      if (this.pendingReads.length === 0) setImmediate(() => this.flushReads());
      this.pendingReads.push({ handle, resolve, reject });
    });
  }

  async flushReads() {
    const batch = this.pendingReads;
    this.pendingReads = [];
    this.readCalls++;
    try {
      // (a device read while the driver's link is down answers quality not
      // connected, 0x08, as the group's scan does)
      const r = await this.io.read(Uint32Array.from(batch, (b) => b.handle), true);
      const callFailed = (r.hr | 0) < 0;
      batch.forEach((b, i) => b.resolve({ value: r.values[i], quality: r.qualities[i], time: r.times[i], error: r.errors[i], callFailed }));
    } catch (err) {
      for (const b of batch) b.reject(err);
    }
  }

  /** A write of one value, batched with the others of this turn; resolves to the DA error. */
  write(handle, value, vt) {
    return new Promise((resolve, reject) => {
      if (this.pendingWrites.length === 0) setImmediate(() => this.flushWrites());
      this.pendingWrites.push({ handle, value, vt, resolve, reject });
    });
  }

  async flushWrites() {
    const batch = this.pendingWrites;
    this.pendingWrites = [];
    this.writeCalls++;
    try {
      const r = await this.io.write(Uint32Array.from(batch, (b) => b.handle), batch.map((b) => b.value), batch.map((b) => b.vt));
      batch.forEach((b, i) => b.resolve(r.errors[i]));
    } catch (err) {
      for (const b of batch) b.reject(err);
    }
  }

  createGroup(options, onChange) {
    return new this.addon.Group(this.server, options, onChange);
  }

  close() {
    this.io?.close();
    this.io = null;
    this.server?.close();
    this.server = null;
  }
}
