// The UA face over several simulated devices, for the start-up benchmark:
// DEVICES devices (Dev0, Dev1, ...) of ITEMS configured items each
// (R0..R<ITEMS-1>, on stores of their own), on an unsecured endpoint of
// 127.0.0.1:PORT; prints "listening on URL" once the face is up.
//   node devices_server.js PORT DEVICES ITEMS PKI
import { loadAddon } from "../src/da.js";
import { defaults } from "../src/config.js";
import { startUaFace } from "../src/face.js";

const [port, count, items] = process.argv.slice(2, 5).map(Number);
const pki = process.argv[5];
const addon = loadAddon();
const devices = Array.from({ length: count }, (_, i) => ({
  name: `Dev${i}`, driver: "Tessel.SimDriver", sets: [["Store", `benchdev${i}`]], items: Array.from({ length: items }, (_, n) => `R${n}`),
}));
const runtime = new addon.Runtime({ devices });
await runtime.waitStarted(30000);
const settings = { ...defaults(), host: "127.0.0.1", port, allowAnonymous: true, security: ["none"], pki };
const face = await startUaFace({ addon, runtime, settings, naming: "device", log: (line) => process.stderr.write(`${line}\n`) });
process.stderr.write(`address space: ${face.itemCount} items\n`);
process.stdout.write(`listening on ${face.endpointUrl}\n`);
process.on("SIGTERM", async () => {
  await face.stop();
  runtime.close();
  process.exit(0);
});
