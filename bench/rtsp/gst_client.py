#!/usr/bin/python3
"""Reference client for bench/rtsp: the pipeline of
    gst-launch-1.0 rtspsrc location=URL protocols=tcp ! fakesink sync=false
once per session, in one process (Gst.parse_launch of the same description), so that the
packets each fakesink rendered can be read at the end from its stats without a per-packet
hook. Prints "PACKETS <n> CPU <seconds> WALL <seconds>" for the measured period."""
import resource
import sys
import time

import gi
gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rendered(sinks):
    return sum(s.get_property("stats").get_value("rendered") for s in sinks)


def main():
    url, sessions, warm, measure = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    Gst.init(None)
    desc = " ".join("rtspsrc location=%s protocols=tcp latency=200 ! fakesink name=s%d sync=false" % (url, i)
                    for i in range(sessions))
    pipe = Gst.parse_launch(desc)
    sinks = [pipe.get_by_name("s%d" % i) for i in range(sessions)]
    pipe.set_state(Gst.State.PLAYING)
    ctx = GLib.MainContext.default()

    def run_for(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ctx.iteration(False)
            time.sleep(0.01)
    run_for(warm)
    p0, c0, t0 = rendered(sinks), cpu(), time.monotonic()
    run_for(measure)
    p1, c1, t1 = rendered(sinks), cpu(), time.monotonic()
    pipe.set_state(Gst.State.NULL)
    print("PACKETS %d CPU %.3f WALL %.3f" % (p1 - p0, c1 - c0, t1 - t0), flush=True)


if __name__ == "__main__":
    main()
