// tesseld's command line.
export const USAGE = `usage: tesseld [--config FILE] [--socket PATH] [--host HOST] [--port PORT]
       tesseld --check --config FILE
       tesseld status [--socket PATH] [--json]

  --config FILE   the devices and faces to run (TOML); without it, an
                  embedded default: two simulated devices and the UA face
  --check         validate FILE: exit 0, or 1 with FILE:LINE: message per error
  --socket PATH   the status socket (default $RUNTIME_DIRECTORY/tesseld.sock,
                  else /run/tessel/tesseld.sock, else
                  $XDG_RUNTIME_DIR/tessel/tesseld.sock, else
                  $TMPDIR/tessel-UID/tesseld.sock)
  --host, --port  where the UA face listens, over the file's [ua] table
  status          per device: link, last error, last scan, reads/s, items
  --json          status as one JSON object

Signals: SIGHUP reloads FILE (devices added, removed, changed; the others
keep their connection), SIGINT and SIGTERM stop everything and exit 0.
`;

export class UsageError extends Error {}

/** -> {command: "run"|"check"|"status"|"help", config, socket, host, port, json} */
export function parseArgs(argv) {
  const out = { command: "run", config: undefined, socket: undefined, host: undefined, port: undefined, json: false };
  let check = false;
  const args = [...argv];
  if (args[0] === "status") {
    out.command = "status";
    args.shift();
  }
  while (args.length > 0) {
    const arg = args.shift();
    const eq = arg.startsWith("--") ? arg.indexOf("=") : -1;
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const value = () => {
      if (eq > 0) return arg.slice(eq + 1);
      if (args.length === 0) throw new UsageError(`${name} needs a value`);
      return args.shift();
    };
    const runOnly = () => {
      if (out.command === "status") throw new UsageError(`${name} does not go with status`);
    };
    switch (name) {
      case "--config": runOnly(); out.config = value(); break;
      case "--socket": out.socket = value(); break;
      case "--check": runOnly(); check = true; break;
      case "--host": runOnly(); out.host = value(); break;
      case "--port": {
        runOnly();
        const text = value();
        const port = Number(text);
        if (!/^\d+$/.test(text) || port < 1 || port > 65535) throw new UsageError(`--port: '${text}' is not a port (1..65535)`);
        out.port = port;
        break;
      }
      case "--json":
        if (out.command !== "status") throw new UsageError("--json goes with status");
        out.json = true;
        break;
      case "-h": case "--help": out.command = "help"; return out;
      default: throw new UsageError(`unknown argument '${arg}'`);
    }
  }
  if (check) {
    if (!out.config) throw new UsageError("--check needs --config FILE");
    out.command = "check";
  }
  return out;
}
