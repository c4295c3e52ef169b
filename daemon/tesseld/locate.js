// Where tesseld finds the UA face (its JavaScript, node_modules and the
// native addon that hosts the runtime), in the build tree and installed.
//
//   build tree:  daemon/tesseld/ beside gateways/ua/ (the launcher also sets
//                TESSEL_UA_ADDON to the addon of its build folder)
//   installed:   <libdir>/tessel/tesseld/ beside <libdir>/tessel/ua/
//
// TESSEL_UA_DIR and TESSEL_UA_ADDON, when set (the launchers set them),
// win over both.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

/** The folder of the UA gateway: src/da.js, src/face.js and node_modules/ in it. */
export function uaDir() {
  const candidates = [
    process.env.TESSEL_UA_DIR,
    path.join(here, "..", "ua"),
    path.join(here, "..", "..", "gateways", "ua"),
  ].filter(Boolean);
  for (const dir of candidates) {
    if (fs.existsSync(path.join(dir, "src", "da.js"))) return path.resolve(dir);
  }
  throw new Error(`the UA gateway's files are missing (looked in ${candidates.join(", ")})`);
}

/** Imports a module of the UA gateway by its path under the gateway's folder. */
export function importUa(relative) {
  return import(pathToFileURL(path.join(uaDir(), relative)).href);
}

/**
 * Imports a package of the UA gateway's node_modules (node resolves bare
 * names from the importing file's folder, and tesseld's folder has none).
 */
export function importUaPackage(name) {
  const resolved = createRequire(path.join(uaDir(), "package.json")).resolve(name);
  return import(pathToFileURL(resolved).href);
}

/** The native addon, through the UA gateway's own loader (TESSEL_UA_ADDON first). */
export async function loadAddon() {
  const da = await importUa("src/da.js");
  return da.loadAddon();
}
