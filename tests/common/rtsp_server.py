#!/usr/bin/python3
"""RTSP test peer: GStreamer's RTSP server (through python3-gi) on 127.0.0.1.

Serves test sources on a port the kernel chooses, over TCP interleaved and UDP:
  /live       H.264 live source, parameter sets in-band and in the SDP
  /sdponly    H.264 live source, parameter sets only in the SDP
  /live265    H.265 live source
  /file       an H.264 file given with --file (seekable: Range and Scale)
  /bench      one shared H.264 source at a high packet rate, for the benchmarks
  /cam/...    mounts configured like cameras: one shared source each (a client joins the
              running media mid-GOP), 640x360 at 25 fps, solid colour 0x2060c0, a key frame every 50:
    /cam/h264-both     H.264, parameter sets in band ahead of every key frame and in the SDP
    /cam/h264-sdp      H.264 from the file given with --cam-clip (MP4), parameter sets only in
                       the SDP (the clip's own pictures and rate)
    /cam/h265          H.265, parameter sets in band ahead of every key frame and in the SDP
    /cam/h264-bframes  H.264 with 3 B-frames between references (decode order differs from
                       presentation order)
  /latency    one shared H.264 live source of 320x240 grey pictures at 25 fps whose frame
              number (counted from 0, 12 bits) is drawn as 12 bands of 20 rows, most
              significant first, luma 235 for a 1 and 16 for a 0; with --send-log the server
              prints "SENT <frame number> <CLOCK_MONOTONIC ns> <RTP time>" as the last RTP
              packet of each frame leaves the payloader
With --no-sprop-proxy it also serves every mount through a proxy (rtsp_sdp_proxy.py) whose
DESCRIBE answers carry no sprop-parameter-sets nor sprop-vps/sps/pps (parameter sets in band
only), and prints "NOSPROP_PORT <n>" after "PORT <n>".
Prints "PORT <n>" once it listens, then one line per request it receives:
  "REQ <METHOD> <path>" followed by "HDR <name> <value>" for Range, Scale, Session, Transport;
and "EXPIRED <n>" when the session pool drops sessions that timed out.
Exit code 3: the GStreamer modules or elements are missing.
"""
import argparse
import collections
import os
import signal
import sys
import time

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError) as exc:
    print("MISSING %s" % exc, flush=True)
    sys.exit(3)

SRC = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! ")
X264 = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=500 ! "
MOUNTS = {
    "/live": SRC + X264 + "video/x-h264,stream-format=byte-stream ! rtph264pay name=pay0 pt=96 config-interval=1",
    "/sdponly": SRC + X264 + "video/x-h264,stream-format=avc ! rtph264pay name=pay0 pt=96 config-interval=0",
    "/bench": "videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=480,framerate=30/1 ! "
              "x264enc tune=zerolatency speed-preset=ultrafast bitrate=16000 key-int-max=30 ! "
              "rtph264pay name=pay0 pt=96 mtu=1400",
    "/latency": "appsrc name=numbers is-live=true do-timestamp=true format=time "
                "caps=video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! " + X264 +
                "video/x-h264,stream-format=byte-stream ! rtph264pay name=pay0 pt=96 config-interval=1",
    "/live265": SRC + "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
                "rtph265pay name=pay0 pt=96 config-interval=-1",
}
CAM_SRC = ("videotestsrc is-live=true pattern=solid-color foreground-color=0xff2060c0 ! "
           "video/x-raw,format=I420,width=640,height=360,framerate=25/1 ! ")
CAM_X264 = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=1000 ! "
CAM_MOUNTS = {
    "/cam/h264-both": CAM_SRC + CAM_X264 + "rtph264pay name=pay0 pt=96 config-interval=-1",
    # Closed GOPs: every key frame an IDR, which the payloader precedes with VPS/SPS/PPS (its
    # open-GOP CRA key frames would carry none after the first).
    "/cam/h265": CAM_SRC + "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=1000 "
                 "option-string=open-gop=0 ! rtph265pay name=pay0 pt=96 config-interval=-1",
    # No zero-latency tuning: it would switch the B-frames off. Inside the server x264enc
    # negotiates constrained-baseline (no B-frames) unless a profile is asked for.
    "/cam/h264-bframes": CAM_SRC + "x264enc speed-preset=veryfast bframes=3 b-adapt=false b-pyramid=false "
                         "key-int-max=50 rc-lookahead=10 bitrate=1000 ! video/x-h264,profile=main ! "
                         "rtph264pay name=pay0 pt=96 config-interval=-1",
}
ELEMENTS = ["videotestsrc", "x264enc", "x265enc", "rtph264pay", "rtph265pay", "qtdemux",
            "h264parse", "filesrc"]
LOGGED_HEADERS = [("Range", GstRtsp.RTSPHeaderField.RANGE), ("Scale", GstRtsp.RTSPHeaderField.SCALE),
                  ("Session", GstRtsp.RTSPHeaderField.SESSION), ("Transport", GstRtsp.RTSPHeaderField.TRANSPORT)]


def log(text):
    print(text, flush=True)


def on_request(method):
    def handler(client, ctx):
        path = ""
        try:
            req = ctx.request
            path = ctx.uri.abspath if ctx.uri is not None else ""
            log("REQ %s %s" % (method, path))
            for name, field in LOGGED_HEADERS:
                res, value = req.get_header(field, 0)
                if res == GstRtsp.RTSPResult.OK:
                    log("HDR %s %s" % (name, value))
        except Exception:  # the log is a test aid; the server goes on
            log("REQ %s %s" % (method, path))
    return handler


def numbered_picture(n):
    """A 320x240 I420 picture with n drawn as 12 bands of 20 rows, most significant bit first."""
    rows = b"".join((b"\xeb" if (n >> (11 - b)) & 1 else b"\x10") * (320 * 20) for b in range(12))
    return rows + b"\x80" * (320 * 240 // 2)


def numbered_source(factory, media, send_log):
    """Feeds /latency's appsrc with numbered pictures at 25 per second; with send_log, prints
    the send time of every frame's last RTP packet (marker bit) out of pay0."""
    element = media.get_element()
    src = element.get_by_name("numbers")
    numbers = collections.deque()  # numbers of the pictures in the encoder, in order
    state = {"next": 0, "begin": time.monotonic()}

    def push():
        n = state["next"]
        if src.emit("push-buffer", Gst.Buffer.new_wrapped(numbered_picture(n % 4096))) == Gst.FlowReturn.OK:
            state["next"] = n + 1
        elif src.get_parent() is None:
            return False  # the media is gone
        # The next picture at its place on the 25 fps schedule.
        delay = state["begin"] + state["next"] / 25.0 - time.monotonic()
        GLib.timeout_add(max(0, int(delay * 1000)), push)
        return False

    def on_encoder_input(pad, info):
        ok, mapped = info.get_buffer().map(Gst.MapFlags.READ)
        if ok:
            data = mapped.data
            numbers.append(sum(1 << (11 - b) for b in range(12) if data[(20 * b + 10) * 320 + 160] > 128))
            info.get_buffer().unmap(mapped)
        return Gst.PadProbeReturn.OK

    GLib.idle_add(push)
    if not send_log:
        return
    encoder = src.get_static_pad("src").get_peer().get_parent_element()
    encoder.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_encoder_input)
    pay = element.get_by_name("pay0")

    def one(buf):
        ok, info = buf.map(Gst.MapFlags.READ)
        if not ok:
            return
        data = bytes(info.data[:8])
        buf.unmap(info)
        if len(data) >= 8 and data[1] & 0x80 and numbers:
            log("SENT %d %d %d" % (numbers.popleft(), time.monotonic_ns(), int.from_bytes(data[4:8], "big")))

    def probe(pad, info):
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            blist = info.get_buffer_list()
            for i in range(blist.length()):
                one(blist.get(i))
        else:
            one(info.get_buffer())
        return Gst.PadProbeReturn.OK
    pay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, probe)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--file", help="H.264 MP4 file served at /file")
    ap.add_argument("--cam-clip", help="H.264 MP4 file served at /cam/h264-sdp")
    ap.add_argument("--no-sprop-proxy", action="store_true",
                    help="also serve the mounts through a proxy that strips sprop-parameter-sets")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--send-log", action="store_true", help="print the send time of each frame on /latency")
    ap.add_argument("--session-timeout", type=int, default=0, help="seconds; 0 keeps the server's 60")
    args = ap.parse_args()

    Gst.init(None)
    missing = [e for e in ELEMENTS if Gst.ElementFactory.find(e) is None]
    if missing:
        log("MISSING elements %s" % " ".join(missing))
        return 3

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    mounts = server.get_mount_points()
    launches = dict(MOUNTS)
    if args.file:
        launches["/file"] = ("filesrc location=%s ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 "
                             "config-interval=1" % args.file)
    launches.update(CAM_MOUNTS)
    if args.cam_clip:
        launches["/cam/h264-sdp"] = ("filesrc location=%s ! qtdemux ! h264parse config-interval=0 ! "
                                     "rtph264pay name=pay0 pt=96 config-interval=0" % args.cam_clip)
    for path, launch in launches.items():
        f = GstRtspServer.RTSPMediaFactory()
        f.set_launch("( %s )" % launch)
        f.set_shared(path in ("/bench", "/latency") or path.startswith("/cam/"))
        if path == "/latency":
            f.connect("media-configure", numbered_source, args.send_log)
        f.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
        if args.auth != "none":
            f.add_role_from_structure(Gst.Structure.new_from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        mounts.add_factory(path, f)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)

    def on_client(srv, client):
        for sig, method in [("options-request", "OPTIONS"), ("describe-request", "DESCRIBE"),
                            ("setup-request", "SETUP"), ("play-request", "PLAY"), ("pause-request", "PAUSE"),
                            ("teardown-request", "TEARDOWN"), ("get-parameter-request", "GET_PARAMETER")]:
            client.connect(sig, on_request(method))
        if args.session_timeout > 0:
            client.connect("new-session", lambda c, s: s.set_timeout(args.session_timeout))
    server.connect("client-connected", on_client)

    pool = server.get_session_pool()

    def cleanup():
        n = pool.cleanup()
        if n:
            log("EXPIRED %d" % n)
        return True
    GLib.timeout_add(250, cleanup)

    if server.attach(None) == 0:
        log("FAILED attach")
        return 1
    log("PORT %d" % server.get_bound_port())
    if args.no_sprop_proxy:
        import rtsp_sdp_proxy
        log("NOSPROP_PORT %d" % rtsp_sdp_proxy.serve(server.get_bound_port()))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
