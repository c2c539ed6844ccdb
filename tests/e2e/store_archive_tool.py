#!/usr/bin/env python3
"""An independent writer and reader of configuration archives for the tests.

It shares no code with the tool: Python's tarfile and the cryptography
package's AES stand in for another appliance's implementation.

  write OUT KEY SAPASS [--relative]   archive with a fresh master key
  read IN KEY                         prints names, key check and secrets
"""
import base64
import json
import os
import sys
import tarfile
import io
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

try:
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    from cryptography.hazmat.primitives.ciphers.modes import CFB

IV = base64.b64encode(b"pQnTzhUkoYdL")
# The 21-character check phrase of this tool: another implementation has its own.
CHECK_PHRASE = b"kiv-master-key-check!"


def cfb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), CFB(IV))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def operator_key(text):
    return text.rjust(32).encode()


def write(out, key, sapass, relative):
    master = os.urandom(16)
    token = cfb(master, CHECK_PHRASE, True)
    b64 = lambda b: base64.b64encode(b).decode()
    stored_key = "B64:" + b64(master)
    system = (
        "############# Lumtra System environments ################\n"
        "kiv.system.version=4\n"
        "kiv.system.masterkey=" + b64(cfb(operator_key(key), stored_key.encode(), True)) + "\n"
        "kiv.system.token=B64:" + b64(token) + "\n"
        "kiv.system.cipher=B64:" + b64(b"AES_CFB") + "\n"
        "kiv.system.blocksize=B64:" + b64(b"128") + "\n"
        "kiv.system.padding=B64:" + b64(b"NoPadding") + "\n"
        "kiv.system.deployer.auth_token=" + b64(os.urandom(32)) + "\n"
    )
    runtime = (
        "############# Lumtra runtime environments ###############\n"
        "\n#Drovik\n"
        "kiv.drovik-endpoint.url=https://independent\n"
        "kiv.drovik-endpoint.sapass=ENC:" + b64(cfb(master, sapass.encode(), True)) + "\n"
        "\n#AMQP\n"
        "\n#Optionals\n"
        "from.archive=yes\n"
    )
    prefix = "etc/" if relative else "/etc/"
    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
        extra = tarfile.TarInfo("/etc/unrelated")
        extra.size = 5
        tar.addfile(extra, io.BytesIO(b"other"))
        for name, text in (("KIVSystem", system), ("KIVEnvironments", runtime)):
            info = tarfile.TarInfo(prefix + name)
            data = text.encode()
            info.size = len(data)
            info.mode = 0o660
            info.mtime = int(time.time())
            info.uname = info.gname = "tarsel-kiv"
            tar.addfile(info, io.BytesIO(data))


def read(path, key):
    with tarfile.open(path, "r") as tar:
        members = tar.getmembers()
        files = {m.name: tar.extractfile(m).read().decode() for m in members}
        info = {m.name: {"mode": m.mode, "uid": m.uid, "gid": m.gid, "uname": m.uname, "gname": m.gname,
                         "size": m.size} for m in members}
    system, runtime = files["/etc/KIVSystem"], files["/etc/KIVEnvironments"]
    values = {}
    for line in system.splitlines() + runtime.splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    stored_key = cfb(operator_key(key), base64.b64decode(values["kiv.system.masterkey"]), False).decode()
    master = base64.b64decode(stored_key[len("B64:"):])
    token = base64.b64decode(values["kiv.system.token"][len("B64:"):])
    sapass = values.get("kiv.drovik-endpoint.sapass", "")
    result = {
        "names": [m.name for m in members],
        "format_ustar": open(path, "rb").read()[257:263] == b"ustar\x00",
        "info": info,
        "stored_key_marker": stored_key.startswith("B64:"),
        "key_check": cfb(master, token, False) == CHECK_PHRASE,
        "sapass": cfb(master, base64.b64decode(sapass[len("ENC:"):]), False).decode() if sapass else "",
        "runtime": runtime,
        "system": system,
    }
    print(json.dumps(result))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4], "--relative" in sys.argv[5:])
    else:
        read(sys.argv[2], sys.argv[3])
