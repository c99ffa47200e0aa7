#!/usr/bin/env python3
"""Writes a UEFI boot option into a copy of an OVMF variable store, so that
the firmware's boot manager starts a program from the disk with load
options of our choosing, as an installer's boot entry would.

usage: efi-boot-option.py --template VARS -o OUT --description TEXT
                          (--file PATH | --shell) [--options TEXT]
  --template VARS  the variable store to start from (OVMF_VARS*.fd)
  -o OUT           the new store; written whole, the template is not touched
  --file PATH      the program, as a path on whichever volume holds it
                   (\\EFI\\BOOT\\BOOTX64.EFI): a short-form file path, which
                   the boot manager looks up on every file system
  --shell          the firmware's built-in shell instead of a file
  --options TEXT   the option's optional data, the program's load options
                   (UTF-16, no terminating NUL: the size ends the text);
                   --options=TEXT when TEXT may begin with "-"

The option gets the first free Boot#### number and goes first in BootOrder;
the options already there stay after it. The store's layout is the one of
OVMF's flash image: a firmware volume header, then the authenticated
variable store with its records one after another, 4-byte aligned, the free
space holding 0xFF bytes.
"""

import argparse
import struct
import sys
import uuid

GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
AUTH_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
# OVMF's main firmware volume and the shell's file in it, as its own boot
# option for the shell names them.
OVMF_DXE_FV = uuid.UUID("7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1")
SHELL_FILE = uuid.UUID("7c04a583-9e3e-4f1c-ad65-e05268d0b4d1")

FVH_SIGNATURE_AT, FVH_LENGTH_AT = 40, 48   # "_FVH", then the header's length (u16)
STORE_HEADER = 28      # GUID, size u32, format u8, state u8, 6 reserved
RECORD_HEADER = 60     # the authenticated variable record's header
START_ID = 0x55AA
VAR_ADDED = 0x3F
VAR_DELETED = 0xFD     # cleared bit 1: the record no longer counts
NV_BS_RT = 0x7         # non-volatile, boot-service and run-time access
LOAD_OPTION_ACTIVE = 0x1


class StoreError(Exception):
    pass


def records(store, start):
    """(offset, state, name, vendor, data offset, data size) of each record."""
    at = start
    while at + RECORD_HEADER <= len(store):
        at = (at + 3) & ~3
        start_id, state = struct.unpack_from("<HB", store, at)
        if start_id != START_ID:
            return
        name_size, data_size = struct.unpack_from("<II", store, at + 36)
        vendor = uuid.UUID(bytes_le=bytes(store[at + 44:at + 60]))
        name = bytes(store[at + 60:at + 60 + name_size]).decode("utf-16-le").rstrip("\0")
        data_at = at + RECORD_HEADER + name_size
        yield at, state, name, vendor, data_at, data_size
        at = data_at + data_size


def record(name, vendor, data):
    wide = (name + "\0").encode("utf-16-le")
    return (struct.pack("<HBBIQ16sIII", START_ID, VAR_ADDED, 0, NV_BS_RT, 0, bytes(16), 0,
                        len(wide), len(data)) + vendor.bytes_le + wide + data)


def device_path(args):
    end = bytes([0x7F, 0xFF, 4, 0])
    if args.shell:
        fv = bytes([4, 7, 20, 0]) + OVMF_DXE_FV.bytes_le
        file = bytes([4, 6, 20, 0]) + SHELL_FILE.bytes_le
        return fv + file + end
    path = (args.file + "\0").encode("utf-16-le")
    return struct.pack("<BBH", 4, 4, 4 + len(path)) + path + end


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--template", required=True)
    ap.add_argument("-o", dest="out", required=True)
    ap.add_argument("--description", required=True)
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--file")
    what.add_argument("--shell", action="store_true")
    ap.add_argument("--options", default="")
    args = ap.parse_args()

    with open(args.template, "rb") as f:
        store = bytearray(f.read())
    if store[FVH_SIGNATURE_AT:FVH_SIGNATURE_AT + 4] != b"_FVH":
        raise StoreError(f"{args.template}: no firmware volume header")
    base = struct.unpack_from("<H", store, FVH_LENGTH_AT)[0]
    if uuid.UUID(bytes_le=bytes(store[base:base + 16])) != AUTH_STORE:
        raise StoreError(f"{args.template}: not an authenticated variable store")
    size = struct.unpack_from("<I", store, base + 16)[0]
    limit = base + size

    order = []
    taken = set()
    end = base + STORE_HEADER
    for at, state, name, vendor, data_at, data_size in records(store, base + STORE_HEADER):
        end = data_at + data_size
        if state != VAR_ADDED or vendor != GLOBAL_VARIABLE:
            continue
        if name == "BootOrder":
            order = list(struct.unpack_from(f"<{data_size // 2}H", store, data_at))
            store[at + 2] &= VAR_DELETED
        elif len(name) == 8 and name.startswith("Boot"):
            try:
                taken.add(int(name[4:], 16))
            except ValueError:
                pass
    number = next(n for n in range(0x10000) if n not in taken)

    path = device_path(args)
    option = (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(path)) +
              (args.description + "\0").encode("utf-16-le") + path +
              args.options.encode("utf-16-le"))
    order = [number] + [n for n in order if n != number]
    new = b""
    for name, data in ((f"Boot{number:04X}", option),
                       ("BootOrder", struct.pack(f"<{len(order)}H", *order))):
        new += bytes(-(end + len(new)) % 4 * [0xFF]) + record(name, GLOBAL_VARIABLE, data)
    if end + len(new) > limit or any(b != 0xFF for b in store[end:end + len(new)]):
        raise StoreError(f"{args.template}: no free room for the boot option")
    store[end:end + len(new)] = new
    with open(args.out, "wb") as f:
        f.write(store)


if __name__ == "__main__":
    try:
        main()
    except (OSError, StoreError, UnicodeError) as e:
        print(f"efi-boot-option: {e}", file=sys.stderr)
        sys.exit(1)
