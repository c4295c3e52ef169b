// The configuration tesseld runs without --config: two simulated devices,
// each with a shared store of its own (so `tessel --set Store=sim1 write
// R1=5` changes what UA clients of Sim1 see), and the UA face on this
// machine only, open to anonymous clients without security, for trying
// Tessel out.
export const DEFAULT_NAME = "(embedded default)";

export const DEFAULT_CONFIG = `
[[device]]
name = "Sim1"
driver = "Tessel.SimDriver"
set = { Store = "sim1" }
items = ["R0..R9", "C1", "W10"]

[[device]]
name = "Sim2"
driver = "Tessel.SimDriver"
set = { Store = "sim2" }
items = ["R0..R9", "C1", "W60"]

[ua]
port = 4840
host = "127.0.0.1"
allow_anonymous = true
security = ["none", "sign", "sign-encrypt"]
`;

/** What to tell a person who started the embedded default. */
export function defaultHints(endpointUrl) {
  return [
    `embedded default: devices Sim1 and Sim2 on the simulation driver (stores sim1 and sim2)`,
    `connect a UA client to ${endpointUrl} (anonymous, security none allowed; this machine only)`,
    `  nodes ns=<urn:tessel:da>;s=Sim1/R1, s=Sim2/W60, ...; a device's health in Sim1/Status`,
    `  tessel --set Store=sim1 write R1=5   changes Sim1/R1`,
    `tesseld status   shows the devices; Ctrl-C (SIGINT) or SIGTERM stops tesseld`,
  ];
}
