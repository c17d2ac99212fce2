"""Reads a recording back with GStreamer's demuxers (not ffmpeg's), driven through python3-gi:
every elementary stream's buffers with their times and flags, and decoded audio."""
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

Gst.init(None)

DEMUXERS = {"flv": "flvdemux", "ts": "tsdemux", "mp4": "qtdemux"}


class Packet:
    def __init__(self, buf):
        self.pts = None if buf.pts == Gst.CLOCK_TIME_NONE else buf.pts
        self.dts = None if buf.dts == Gst.CLOCK_TIME_NONE else buf.dts
        self.duration = None if buf.duration == Gst.CLOCK_TIME_NONE else buf.duration
        self.key = not buf.has_flags(Gst.BufferFlags.DELTA_UNIT)
        self.size = buf.get_size()
        self.data = None

    def __repr__(self):
        return f"Packet(pts={self.pts}, dts={self.dts}, dur={self.duration}, key={self.key}, size={self.size})"


class _Ends:
    """Whether every sink has had its end of stream. The pipeline's own EOS message is not
    enough: now and then (about once in a thousand short files on a loaded machine) the bin
    never posts it although both sinks have had theirs, so the sinks' signals count too."""

    def __init__(self, pads_known):
        self.lock = threading.Lock()
        self.sinks = 0
        self.ended = 0
        self.pads_known = pads_known

    def add(self, sink):
        with self.lock:
            self.sinks += 1
        sink.connect("eos", self._on_eos)

    def _on_eos(self, _sink):
        with self.lock:
            self.ended += 1

    def no_more_pads(self, *_):
        with self.lock:
            self.pads_known = True

    def done(self):
        with self.lock:
            return self.pads_known and self.sinks > 0 and self.ended == self.sinks


def _run(pipeline, ends, timeout_s=120):
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    deadline = time.monotonic() + timeout_s
    try:
        while not ends.done():
            if time.monotonic() > deadline:
                raise AssertionError("GStreamer pipeline did not finish")
            msg = bus.timed_pop_filtered(50 * Gst.MSECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
            if msg is None:
                continue
            if msg.type == Gst.MessageType.ERROR:
                err, debug = msg.parse_error()
                raise AssertionError(f"GStreamer: {err.message} ({debug})")
            return
    finally:
        pipeline.set_state(Gst.State.NULL)


def packets(path, container, keep_data=False):
    """{"video"|"audio": [Packet]} as the container's demuxer hands them out."""
    pipeline = Gst.Pipeline.new("read")
    src = Gst.ElementFactory.make("filesrc")
    src.set_property("location", str(path))
    demux = Gst.ElementFactory.make(DEMUXERS[container])
    pipeline.add(src)
    pipeline.add(demux)
    src.link(demux)
    out = {}
    ends = _Ends(pads_known=False)

    def on_pad(_, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        kind = "video" if caps.to_string().startswith("video/") else "audio"
        # A queue per stream: the demuxer's one thread must never wait on one sink's preroll
        # while the other stream's buffers are due.
        queue = Gst.ElementFactory.make("queue")
        queue.set_property("max-size-buffers", 0)
        queue.set_property("max-size-bytes", 0)
        queue.set_property("max-size-time", 0)
        sink = Gst.ElementFactory.make("appsink")
        sink.set_property("sync", False)
        sink.set_property("emit-signals", True)
        got = out.setdefault(kind, [])

        def on_sample(s):
            buf = s.emit("pull-sample").get_buffer()
            p = Packet(buf)
            if keep_data:
                p.data = buf.extract_dup(0, buf.get_size())
            got.append(p)
            return Gst.FlowReturn.OK

        sink.connect("new-sample", on_sample)
        ends.add(sink)
        pipeline.add(queue)
        pipeline.add(sink)
        queue.link(sink)
        sink.sync_state_with_parent()
        queue.sync_state_with_parent()
        pad.link(queue.get_static_pad("sink"))

    demux.connect("pad-added", on_pad)
    demux.connect("no-more-pads", ends.no_more_pads)
    _run(pipeline, ends)
    return out


def decoded_audio(path, container):
    """The audio as a player decodes it: [(buffer pts in ns, rate, mono s16 samples)]."""
    desc = (f"filesrc location={path} ! {DEMUXERS[container]} name=d d. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! aacparse ! faad ! "
            "audioconvert ! audio/x-raw,format=S16LE,channels=1 ! appsink name=out sync=false emit-signals=true")
    pipeline = Gst.parse_launch(desc)
    chunks = []

    def on_sample(sink):
        s = sink.emit("pull-sample")
        buf = s.get_buffer()
        rate = s.get_caps().get_structure(0).get_value("rate")
        data = buf.extract_dup(0, buf.get_size())
        chunks.append((buf.pts, rate, memoryview(data).cast("h").tolist()))
        return Gst.FlowReturn.OK

    sink = pipeline.get_by_name("out")
    sink.connect("new-sample", on_sample)
    ends = _Ends(pads_known=True)
    ends.add(sink)
    _run(pipeline, ends)
    return chunks


def onset_ns(chunks, threshold=4000):
    """Time of the first decoded sample louder than threshold, on the stream's timeline."""
    for pts, rate, samples in chunks:
        for i, v in enumerate(samples):
            if abs(v) > threshold:
                return pts + i * Gst.SECOND // rate
    return None
