#!/usr/bin/env python3
"""Korvantis device simulator: speaks what a network video device speaks, on
127.0.0.1 only, for the tests and the demo.

  devsim.py [--port N] [--control-port N] [--scenario FILE] [--port-file FILE]
            [--tls-cert PEM --tls-key PEM]

Ports default to 0 (the kernel chooses). Once listening, the simulator prints one
line "devsim http=<port> control=<port>" (with "https=<port>" when TLS is on) and, with
--port-file, writes the same ports as JSON to that file. A scenario file is JSON:
{"routes": [ ... ], "voice": {...}} (route fields: see sim/state.py; voice fields:
sim/voice.py). The control channel
(sim/control.py) lets a test replace routes and read the recorded requests.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sim import alarm  # noqa: E402
from sim.control import ControlService  # noqa: E402
from sim.sdkplay import SdkPlayService  # noqa: E402
from sim.state import State  # noqa: E402
from sim.voice import VoiceService  # noqa: E402
from sim.transfer import TransferService  # noqa: E402
from sim.xmlhttp import XmlHttpService  # noqa: E402

HOST = "127.0.0.1"  # the simulator never listens anywhere else


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--scenario")
    p.add_argument("--port-file")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    return p.parse_args(argv)


async def main(argv):
    args = parse_args(argv)
    state = State()
    scenario = {}
    transfer = TransferService(state)
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
        state.set_routes(scenario.get("routes", []))
        transfer.load(scenario)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    SdkPlayService(state)
    voice = VoiceService(state)
    if "voice" in scenario:
        voice.cmd_config(scenario["voice"])
    alarm.register(state)
    xml = XmlHttpService(state)
    # The control channel listens first: once the XML port accepts, both are up.
    control = await asyncio.start_server(ControlService(state, stop).handle, HOST,
                                         args.control_port)
    servers = {"http": await asyncio.start_server(xml.handle, HOST, args.port),
               "control": control}
    if args.tls_cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        servers["https"] = await asyncio.start_server(xml.handle, HOST, 0, ssl=ctx)
    ports = {k: s.sockets[0].getsockname()[1] for k, s in servers.items()}
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(ports, f)
        os.replace(tmp, args.port_file)
    print("devsim " + " ".join("%s=%d" % kv for kv in ports.items()), flush=True)
    await stop.wait()
    for s in servers.values():
        s.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
