#!/usr/bin/python3
"""Decodes envelope files with Python's Thrift library and zlib, independently of the client.

    decode_envelope.py GENERATED_DIR ENVELOPE_FILE [ENTITY_FILE]

GENERATED_DIR holds the Python code that `thrift --gen py` made from idl/beacon.thrift. The
envelope is read as a BKEnvelope; its checksum is recomputed; when it is not encrypted (codex 0)
its entity is inflated, its length compared and the log read as a UsageLogEntry. ENTITY_FILE,
when given, holds an already decrypted entity to inflate instead. Prints one JSON object:
{"envelope": {...}, "checks": {...}, "log": {...}}; binary values are hexadecimal text.
"""
import hashlib
import json
import sys
import zlib

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from beacon import ttypes  # noqa: E402


def read(struct, data):
    transport = TTransport.TMemoryBuffer(data)
    struct.read(TBinaryProtocol.TBinaryProtocol(transport))
    return struct, transport


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if hasattr(value, "thrift_spec"):
        return {field[2]: plain(getattr(value, field[2]))
                for field in value.thrift_spec if field and getattr(value, field[2]) is not None}
    return value


def main():
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    envelope, transport = read(ttypes.BKEnvelope(), data)
    envelope.validate()
    checks = {"consumed_all": transport.cstringio_buf.tell() == len(data)}
    text = "%s%d%d%d%s" % (envelope.signature, envelope.serial_num, envelope.ts_secs, envelope.length, envelope.guid)
    checks["checksum_ok"] = hashlib.md5(text.encode()).hexdigest() == envelope.checksum
    entity = envelope.entity
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as f:
            entity = f.read()
    result = {"envelope": plain(envelope), "checks": checks}
    if envelope.codex != 1 or len(sys.argv) > 3:
        log_bytes = zlib.decompress(entity)
        checks["length_ok"] = len(log_bytes) == envelope.length
        log, log_transport = read(ttypes.UsageLogEntry(), log_bytes)
        checks["log_consumed_all"] = log_transport.cstringio_buf.tell() == len(log_bytes)
        result["log"] = plain(log)
    print(json.dumps(result, sort_keys=True, ensure_ascii=False))


if __name__ == "__main__":
    main()
