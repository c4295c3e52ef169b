#!/usr/bin/env python3
"""A Modbus TCP device for tesseld's tests: the units of
tests/modbus/modbus_server.py (found through TESSEL_MODBUS_SERVER_SCRIPT),
whose registers the test sets and reads on standard input, so that no
second Modbus connection reaches the server:

    modbus_device.py [--port N]      prints "LISTENING <port>" once it accepts
    stdin:  set UNIT ADDRESS VALUE   holding register ADDRESS of UNIT := VALUE
            get UNIT ADDRESS         the holding register's value
    stdout: "OK" or "VALUE <n>" (or "ERROR <text>"), one line per command
"""

import argparse
import asyncio
import logging
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.environ["TESSEL_MODBUS_SERVER_SCRIPT"]))
import modbus_server as ms  # noqa: E402
from pymodbus.datastore import ModbusServerContext  # noqa: E402
from pymodbus.server.async_io import ModbusTcpServer  # noqa: E402

HOLDING = 3


def command(context, line):
    parts = line.split()
    try:
        if parts[0] == "set" and len(parts) == 4:
            context[int(parts[1])].setValues(HOLDING, int(parts[2]), [int(parts[3]) % 65536])
            return "OK"
        if parts[0] == "get" and len(parts) == 3:
            return f"VALUE {context[int(parts[1])].getValues(HOLDING, int(parts[2]), 1)[0]}"
    except Exception as exc:  # a bad line is the test's mistake: say so
        return f"ERROR {exc}"
    return f"ERROR unknown command {line!r}"


async def serve(port):
    stats = ms.Stats()
    context = ModbusServerContext(slaves={1: ms.make_unit(stats, 0), 2: ms.make_unit(stats, 1000)}, single=False)
    server = ModbusTcpServer(context, address=("127.0.0.1", port), allow_reuse_address=True,
                             ignore_missing_slaves=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    loop = asyncio.get_running_loop()

    def reader():
        for line in sys.stdin:
            if not line.strip():
                continue
            # on the loop's thread, between requests of the clients
            done = threading.Event()
            out = []

            def run(text=line):
                out.append(command(context, text))
                done.set()

            loop.call_soon_threadsafe(run)
            done.wait()
            print(out[0], flush=True)
        # the test has gone (or closed its end): so does the device
        loop.call_soon_threadsafe(task.cancel)

    threading.Thread(target=reader, daemon=True).start()
    print(f"LISTENING {server.server.sockets[0].getsockname()[1]}", flush=True)
    try:
        await task
    except asyncio.CancelledError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    try:
        asyncio.run(serve(args.port))
    except KeyboardInterrupt:
        pass
    except OSError as exc:
        print(f"ERROR {exc}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
