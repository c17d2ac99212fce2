"""Dynamic registration against the stand-in endpoint, which recomputes the
signature on its own and answers with the enciphered device secret."""
import json

import pytest

from cloud import netns
from cloud.dyn_reg import (CODE_REFUSED, CODE_SIGNATURE, CODE_UNKNOWN_PRODUCT, DynRegServer, decipher, encipher)
from device_probe import probe

# The local profile's registration endpoint: a fixed port, bound only inside the test's
# own network namespace.
PORT = 18444
PRODUCT = "PRODUCT001"
PRODUCT_SECRET = "k3yS3cretOfTheProduct0123456789Z"  # 32 characters
PLACEHOLDER = "ZLYP_SHYAWA_RHYWTN"


def device_file(tmp_path, name, product=PRODUCT, product_secret=PRODUCT_SECRET, region="china"):
    path = tmp_path / "device_info.json"
    path.write_text(json.dumps({"auth_mode": "KEY", "productId": product, "deviceName": name, "region": region,
                                "productSecret": product_secret,
                                "key_deviceinfo": {"deviceSecret": PLACEHOLDER}}, indent=1))
    return path


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network()


@pytest.fixture
def reg():
    with DynRegServer({PRODUCT: PRODUCT_SECRET}, port=PORT) as server:
        yield server


def secrets_in(text, reg, *extra):
    sigs = [r["signature"] for r in reg.requests]
    return [s for s in [PRODUCT_SECRET, *reg.issued.values(), *sigs, *extra] if s and s in text]


@pytest.mark.parametrize("region,name", [
    ("china", "cam1"),
    ("us-east", "cam1"),
    ("china", "chunked255cam"),  # fills the 256-byte reply buffer to its last byte
])
def test_placeholder_file_becomes_a_registered_device(tmp_path, reg, region, name):
    path = device_file(tmp_path, name, region=region)
    r = probe("dynreg", path)
    assert (r["rc"], r["saved"]) == (0, 0)
    doc = json.loads(path.read_text())
    assert doc["key_deviceinfo"]["deviceSecret"] == reg.issued[(PRODUCT, name)] != PLACEHOLDER
    assert (doc["productId"], doc["deviceName"], doc["productSecret"], doc["region"]) == \
        (PRODUCT, name, PRODUCT_SECRET, region)
    assert (path.stat().st_mode & 0o777) == 0o600
    req = reg.requests[-1]
    assert set(req) == {"deviceName", "nonce", "productId", "timestamp", "signature"}
    assert len(req["signature"]) == 56 and 0 < req["nonce"] < 2**31
    assert secrets_in(r["log"], reg) == []  # the probe logs at debug level


@pytest.mark.parametrize("name,rc", [
    ("refused1", CODE_REFUSED),
    ("type1cam", -1001),
    ("nopskcam", -1001),
    ("longpskcam", -1001),
    ("bigreplycam", -1001),
    ("chunked256cam", -1001),
    ("badpayloadcam", -1001),
    ("nocodecam", -1),
])
def test_refusals_and_bad_replies_leave_the_file_alone(tmp_path, reg, name, rc):
    path = device_file(tmp_path, name)
    before = path.read_text()
    r = probe("dynreg", path)
    assert (r["rc"], r["untouched"], r["saved"]) == (rc, 1, -1)
    assert path.read_text() == before
    assert secrets_in(r["log"], reg) == []


def test_wrong_product_secret_fails_the_signature_check(tmp_path, reg):
    path = device_file(tmp_path, "cam2", product_secret="Another0Secret0Of0The0Product000")
    assert probe("dynreg", path)["rc"] == CODE_SIGNATURE
    assert probe("dynreg", device_file(tmp_path, "cam2", product="OTHERPROD1"))["rc"] == CODE_UNKNOWN_PRODUCT


def test_short_product_secret_is_refused_before_any_request(tmp_path, reg):
    r = probe("dynreg", device_file(tmp_path, "cam3", product_secret="fifteen-chars15"))
    assert r["rc"] == -1001 and "product key inllegal" in r["log"]
    assert reg.requests == []


def test_no_endpoint_is_a_connection_error(tmp_path):
    assert probe("dynreg", device_file(tmp_path, "cam4"))["rc"] == -8


def test_stand_in_cipher_round_trip():
    doc = '{"encryptionType":2,"psk":"abc"}'
    assert decipher(PRODUCT_SECRET, encipher(PRODUCT_SECRET, doc)) == doc
