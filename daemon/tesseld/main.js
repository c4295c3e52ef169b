// tesseld: one process serving many devices to every face (OPC UA, MQTT).
import { format } from "node:util";
import { parseArgs, UsageError, USAGE } from "./cli.js";
import { loadAddon } from "./locate.js";
import { issueText, run } from "./run.js";
import { defaultSocketPath, formatStatus, requestStatus } from "./status.js";

async function check(file) {
  const addon = await loadAddon();
  try {
    const config = addon.loadConfig(file);
    const faces = Object.entries(config.faces ?? {}).filter(([, on]) => on).map(([name]) => name);
    process.stdout.write(`${file}: ${config.devices.length} device(s), faces: ${faces.join(", ") || "none"}\n`);
    return 0;
  } catch (e) {
    process.stderr.write(`${issueText(e)}\n`);
    return 1;
  }
}

async function status({ socket, json }) {
  const file = socket ?? defaultSocketPath({ forServer: false });
  const answer = await requestStatus(file);
  process.stdout.write(json ? `${JSON.stringify(answer)}\n` : formatStatus(answer));
  return 0;
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`tesseld: ${e.message}\n${USAGE}`);
    return 2;
  }
  switch (args.command) {
    case "help": process.stdout.write(USAGE); return 0;
    case "check": return check(args.config);
    case "status": return status(args);
    default:
      // standard output carries tesseld's own lines only (the faces'
      // "listening", "connected", then "ready"): what libraries print
      // with console.log (node-opcua's warnings) goes to standard error
      console.log = console.info = (...a) => process.stderr.write(`${format(...a)}\n`);
      return run(args);
  }
}

main().then(
  (code) => {
    process.exitCode = code;
    // node-opcua may leave timers behind once the face has stopped
    setTimeout(() => process.exit(code), 200).unref();
  },
  (e) => {
    process.stderr.write(`tesseld: ${e.message}\n`);
    process.exit(1);
  },
);
