#!/usr/bin/python3
"""Writes seeds of fuzz_avt_zelp: viewer sessions as the camera server hands them to the SDK.

The parameter texts are those viewers send (the camera server passes on every pair but its
own), the talk-back is FLV as ffmpeg's encoders write it, the frames come from ffmpeg's
H.264 and AAC encoders. Record: op, argument, length (at most 255), bytes; see the target.

usage: make_binding_seeds.py OUT_DIR
"""
import os
import subprocess
import sys
import tempfile

SEND_INIT, FETCH, STOP, RECV_INIT, RECV_DATA, EVENT, COMMAND, FRAME, FINISH = range(9)


def rec(op, arg, data=b""):
    out = b""
    if isinstance(data, str):
        data = data.encode()
    # A long text goes as pieces of talk-back, or is cut for the others.
    if op == RECV_DATA:
        for i in range(0, max(len(data), 1), 255):
            piece = data[i:i + 255]
            out += bytes([op, arg, len(piece)]) + piece
        return out
    data = data[:255]
    return bytes([op, arg, len(data)]) + data


def ffmpeg(args, suffix):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out" + suffix)
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, path], check=True)
        with open(path, "rb") as f:
            return f.read()


def annexb_units(stream):
    """The NAL units of an Annex-B stream, each with its start code."""
    units, i = [], stream.find(b"\x00\x00\x01")
    while i >= 0:
        j = stream.find(b"\x00\x00\x01", i + 3)
        units.append(b"\x00" + stream[i:j if j >= 0 else len(stream)].rstrip(b"\x00"))
        i = j
    return units


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    talk = ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=0.3:sample_rate=16000",
                   "-c:a", "aac", "-b:a", "24k", "-f", "flv"], ".flv")
    talk_g711 = ffmpeg(["-f", "lavfi", "-i", "sine=frequency=300:duration=0.2:sample_rate=8000",
                        "-c:a", "pcm_alaw", "-f", "flv"], ".flv")
    h264 = ffmpeg(["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.3", "-c:v", "libx264",
                   "-profile:v", "baseline", "-g", "2", "-pix_fmt", "yuv420p", "-f", "h264"], ".h264")
    units = [u for u in annexb_units(h264) if len(u) <= 255]

    seeds = {
        "live_high_then_stop": (0, [rec(SEND_INIT, 0, "action=live&channel=0&quality=high&requester=app1&user_args=x"),
                                    *[rec(FRAME, 0x41 if k == 0 else 0x01, u) for k, u in enumerate(units[:6])],
                                    rec(FETCH, 0), rec(FETCH, 0), rec(STOP, 0)]),
        "live_repeat_same_viewer": (0, [rec(SEND_INIT, 0, "action=live&channel=0&quality=standard"),
                                        rec(SEND_INIT, 0, "action=live&channel=0&quality=standard"),
                                        rec(FETCH, 0), rec(FETCH, 1)]),
        "live_prefix_quality": (0, [rec(SEND_INIT, 1, "action=l&quality=hi&channel=1&req_id=7f3a")]),
        "playback_range": (0, [rec(SEND_INIT, 0, "action=playback&channel=0&start_time=1700000000&end_time=1700003600"
                                                 "&requester=r&user_args=u&req_id=" + "z" * 140),
                               rec(FRAME, 0x4f, units[0] if units else b"\x00\x00\x00\x01\x65"),
                               rec(FINISH, 0x30), rec(FETCH, 0), rec(FETCH, 0)]),
        "playback_no_end": (0, [rec(SEND_INIT, 0, "action=playback&start_time=4294967295")]),
        "download_chunks": (0, [rec(SEND_INIT, 2, "action=download&channel=0&file_name=rec/20261224_1200.mp4&offset=1024"),
                                rec(FETCH, 0), rec(FETCH, 0), rec(FETCH, 0), rec(FETCH, 0)]),
        "download_long_name_refused": (2, [rec(SEND_INIT, 0, "action=download&file_name=" + "n" * 200 + "&offset=-5")]),
        "start_second_viewer": (0, [rec(SEND_INIT, 0, "action=live&channel=0")]),
        "talkback_aac": (0, [rec(RECV_INIT, 0, "channel=0&"), rec(RECV_DATA, 0, talk), rec(RECV_DATA, 0, b"")]),
        "talkback_g711_finished_by_app": (0, [rec(RECV_INIT, 1, "channel=1&"), rec(RECV_DATA, 0, talk_g711[:600]),
                                              rec(FINISH, 0x0b), rec(RECV_DATA, 0, talk_g711[600:])]),
        "command_inner": (0, [rec(COMMAND, 0, "action=inner_define&channel=0&cmd=get_record_index&start_time=1700000000&end_time=1700086400"),
                              rec(COMMAND, 1, "action=inner_define&cmd=get_month_record&time=202612"),
                              rec(COMMAND, 0, "action=inner_define&cmd=playback_seek&progress=120"),
                              rec(COMMAND, 0, "action=inner_define&cmd=get_device_st&type=voice"),
                              rec(COMMAND, 0, "action=inner_define&cmd=get_file_list&start_time=0&end_time=100"),
                              rec(COMMAND, 0, "action=inner_define&cmd=call_answer")]),
        "command_user_and_unknown": (0, [rec(COMMAND, 2, "action=user_define&cmd=ptz_left&speed=3"),
                                         rec(COMMAND, 0, "action=reboot"), rec(COMMAND, 0, "channel=0")]),
        "events_on_sessions": (0, [rec(SEND_INIT, 0, "action=live&quality=super"), rec(EVENT, 5), rec(EVENT, 6),
                                   rec(EVENT, 7), rec(EVENT, 0), rec(EVENT, 3), rec(EVENT, 11), rec(FETCH, 0)]),
        "full_house": (0, [rec(SEND_INIT, 0, "action=live&channel=0"), rec(SEND_INIT, 1, "action=live&channel=0"),
                           rec(SEND_INIT, 2, "action=live&channel=0"), rec(RECV_INIT, 3, "channel=0&"),
                           rec(COMMAND, 3, "action=inner_define&cmd=get_device_st&type=ipc")]),
    }
    for name, (how, records) in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([how]) + b"".join(records))


if __name__ == "__main__":
    main()
