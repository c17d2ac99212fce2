"""PCM and G.711 converted to AAC by the SDK's faac converter, checked by ffprobe and ffmpeg."""
import pytest

import media_fixtures as mf

CASES = [("pcm", 8000, 1), ("pcm", 16000, 2), ("pcm", 44100, 2), ("pcm", 48000, 1),
         ("g711a", 8000, 1), ("g711u", 8000, 1), ("g711a", 16000, 2)]


@pytest.mark.parametrize("kind,rate,channels", CASES, ids=[f"{k}-{r}-{c}" for k, r, c in CASES])
def test_converted_audio_is_aac_lc_at_the_source_format(tmp_path, kind, rate, channels):
    src = mf.make_audio(tmp_path / f"src.{kind}", kind, rate=rate, channels=channels, seconds=1)
    out = tmp_path / "out.aac"
    line = mf.tool("aac", src, out, f"audio={kind}", f"rate={rate}", f"channels={channels}").strip()
    stats = dict(kv.split("=") for kv in line.splitlines()[-1].split())
    packs = len(mf.audio_packs(src, kind, channels))
    assert int(stats["frames"]) + int(stats["primed"]) == packs
    assert 1 <= int(stats["primed"]) <= 4  # the encoder's look-ahead
    assert len(mf.adts_frames(out.read_bytes())) == int(stats["frames"])

    probe = mf.ffprobe_json(out, "-show_streams", "-count_packets", "-count_frames")
    stream = probe["streams"][0]
    assert stream["codec_name"] == "aac"
    assert stream["profile"] == "LC"
    assert int(stream["sample_rate"]) == rate
    assert stream["channels"] == channels
    assert int(stream["nb_read_packets"]) == int(stats["frames"])
    # The decoder drops the samples of the encoder delay (one frame) at the start.
    assert int(stream["nb_read_frames"]) >= int(stats["frames"]) - 1
    assert mf.decode_errors(out) == (0, "")


@pytest.mark.parametrize("law,fmt", [("a", "alaw"), ("u", "mulaw")])
def test_g711_expansion_equals_ffmpeg_decoding(tmp_path, law, fmt):
    codes = tmp_path / "codes"
    codes.write_bytes(bytes(range(256)))
    ours = tmp_path / "ours.s16"
    mf.tool("g711", law, codes, ours)
    theirs = tmp_path / "theirs.s16"
    mf.ffmpeg("-f", fmt, "-ar", 8000, "-ac", 1, "-i", codes, "-f", "s16le", theirs)
    assert ours.read_bytes() == theirs.read_bytes()
