#!/usr/bin/env python3
"""A Modbus TCP server for the tests of the Modbus TCP driver (pymodbus).

    modbus_server.py [--host 127.0.0.1] [--port N]

Port 0 (the default) takes any free port.  Once the server accepts
connections it prints "LISTENING <port>" on one line of standard output.
It runs until it is killed.

Units:
  1    every table 10000 entries (addresses 0..9999; beyond: exception 2,
       illegal data address).  Holding registers and coils start at 0,
       input register i holds i, discrete input i is on when i % 3 == 0.
  2    as unit 1, but holding register i starts at 1000 + i.
  3    a failing device: every request gets exception 4 (server failure).
  200  statistics of the requests to all other units, as input registers:
         0 all requests   1 FC01  2 FC02  3 FC03  4 FC04
         5 FC05  6 FC06   7 FC15  8 FC16
         9 address and 10 count of the last read (FC01..FC04)
         11 address and 12 count of the last write (FC05, 06, 15, 16)
         13 the largest count of one read
       (each modulo 65536); writing any value to its holding register 0
       sets them all to 0.
Any other unit gets no answer at all, so the client runs into its time-out.

A request counts when it reaches the data store: requests the server
refuses before looking at the address (a count beyond the protocol's
limits) are not counted.
"""

import argparse
import asyncio
import logging
import sys
import threading

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server.async_io import ModbusTcpServer

SIZE = 10000
STATS_UNIT = 200
STAT_FIELDS = 14
FC_SLOT = {1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 6: 6, 15: 7, 16: 8}
READS = (1, 2, 3, 4)


class Stats:
    """Request counters shared by all units (the event loop is one thread,
    the lock only guards against surprises)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.values = [0] * STAT_FIELDS

    def note(self, fc, address, count):
        with self.lock:
            v = self.values
            v[0] += 1
            if fc in FC_SLOT:
                v[FC_SLOT[fc]] += 1
            if fc in READS:
                v[9], v[10] = address, count
                v[13] = max(v[13], count)
            else:
                v[11], v[12] = address, count

    def reset(self):
        with self.lock:
            self.values = [0] * STAT_FIELDS

    def snapshot(self):
        with self.lock:
            return [x % 65536 for x in self.values]


class CountingContext(ModbusSlaveContext):
    """A unit whose requests are counted (validate runs once per request)."""

    def __init__(self, stats, **kwargs):
        super().__init__(zero_mode=True, **kwargs)
        self.stats = stats

    def validate(self, fc_as_hex, address, count=1):
        self.stats.note(fc_as_hex, address, count)
        return super().validate(fc_as_hex, address, count)


class FailingContext(CountingContext):
    """Every data access fails: the server answers exception 4."""

    def getValues(self, fc_as_hex, address, count=1):
        raise RuntimeError("simulated device failure")

    def setValues(self, fc_as_hex, address, values):
        raise RuntimeError("simulated device failure")


class StatsContext(ModbusSlaveContext):
    """Unit 200: the counters as input registers, a reset on HR0."""

    def __init__(self, stats):
        super().__init__(zero_mode=True)
        self.stats = stats

    def validate(self, fc_as_hex, address, count=1):
        if fc_as_hex == 4:
            return 0 <= address and address + count <= STAT_FIELDS
        if fc_as_hex in (6, 16):
            return address == 0
        return False

    def getValues(self, fc_as_hex, address, count=1):
        if fc_as_hex == 4:
            return self.stats.snapshot()[address:address + count]
        return [0] * count

    def setValues(self, fc_as_hex, address, values):
        self.stats.reset()


def make_unit(stats, holding_base):
    return CountingContext(
        stats,
        di=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [False] * SIZE),
        hr=ModbusSequentialDataBlock(0, [(holding_base + i) % 65536 if holding_base else 0
                                         for i in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [i for i in range(SIZE)]),
    )


async def serve(host, port):
    stats = Stats()
    failing = FailingContext(
        stats,
        di=ModbusSequentialDataBlock(0, [False] * SIZE),
        co=ModbusSequentialDataBlock(0, [False] * SIZE),
        hr=ModbusSequentialDataBlock(0, [0] * SIZE),
        ir=ModbusSequentialDataBlock(0, [0] * SIZE),
    )
    context = ModbusServerContext(
        slaves={1: make_unit(stats, 0), 2: make_unit(stats, 1000), 3: failing,
                STATS_UNIT: StatsContext(stats)},
        single=False,
    )
    server = ModbusTcpServer(context, address=(host, port), allow_reuse_address=True,
                             ignore_missing_slaves=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    bound = server.server.sockets[0].getsockname()[1]
    print(f"LISTENING {bound}", flush=True)
    await task


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)  # missing units and failures are expected
    try:
        asyncio.run(serve(args.host, args.port))
    except KeyboardInterrupt:
        pass
    except OSError as exc:
        print(f"ERROR {exc}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
