#!/usr/bin/python3
# Computes the vault's golden records independently of the C++ code, with Python's
# `cryptography` package (AES-GCM, ChaCha20-Poly1305, HKDF-SHA256) and hashlib/base64.
# Its output is pasted into sealed_store_test.cpp; no test runs this script.
#
#   storage key := "vostrelle/vault/" hex(SHA-256("vostrelle/vault/" record key))
#   file name   := base64url-unpadded(storage key) ".sealed"
#   layer keys  := HKDF-SHA256(root key, salt = none, info = "vostrelle/v1/layer-chacha" | "vostrelle/v1/layer-aes", 32)
#   blob        := chacha nonce || aes nonce || AES-GCM(aes key, aes nonce, ChaCha20-Poly1305(chacha key,
#                  chacha nonce, plaintext, aad), aad)     with aad = "vostrelle/vault/" record key
#   stored text := standard Base64 of the blob
import base64
import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = bytes(range(32))
CHACHA_NONCE = bytes(range(0xA0, 0xAC))
AES_NONCE = bytes(range(0xB0, 0xBC))
NS = "vostrelle/vault"


def frame(b):
    return struct.pack(">I", len(b)) + b


def hkdf(info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(ROOT)


def seal(record, plaintext):
    aad = (NS + "/" + record).encode()
    inner = ChaCha20Poly1305(hkdf(b"vostrelle/v1/layer-chacha")).encrypt(CHACHA_NONCE, plaintext, aad)
    outer = AESGCM(hkdf(b"vostrelle/v1/layer-aes")).encrypt(AES_NONCE, inner, aad)
    return base64.b64encode(CHACHA_NONCE + AES_NONCE + outer).decode()


def storage_key(record):
    return NS + "/" + hashlib.sha256((NS + "/" + record).encode()).hexdigest()


def file_name(record):
    return base64.urlsafe_b64encode(storage_key(record).encode()).decode().rstrip("=") + ".sealed"


def envelope(seq):
    return b"".join(frame(f) for f in [b"3", b"1", b"cal-1", b"device-a", str(seq).encode(), b"0", b"\x01\x02\x03"])


def epoch_keys(key):
    return frame(struct.pack(">i", 0)) + frame(key)


KEYS_A = epoch_keys(bytes(range(0x40, 0x60)))
KEYS_B = epoch_keys(bytes(range(0x60, 0x80)))

RECORDS = [
    ("calendar_id", b"cal-1"),
    ("sync_server_chosen_explicitly", b"true"),
    ("member_names", b'{"m1":"Ann"}'),
    ("partner_name", b""),
    ("lane-index", b'{"device-a":3}'),
    ("lane-bases", b'{"device-a":{"count":1,"head":"ab"}}'),
    ("lane/device-a/1", envelope(1)),
    ("lane/device-a/2", envelope(2)),
    ("vostrelle/v2/master-keys", KEYS_A),
    ("vostrelle/v1/calendar-keyring", b"\x01" + frame(b"aaaa") + frame(KEYS_A) + frame(b"bbbb") + frame(KEYS_B)),
    ("vostrelle/v2/device-signing", b"\x07" * 8),
    ("snapshot", b'{"cp":{"l":{},"r":[]}}'),
    ("snapshot-generation", b"-3"),
]

for record, plaintext in RECORDS:
    print("    {\"%s\"," % record)
    print("     \"%s\"," % storage_key(record))
    print("     \"%s\"," % file_name(record))
    print("     \"%s\"," % plaintext.hex())
    print("     \"%s\"}," % seal(record, plaintext))
