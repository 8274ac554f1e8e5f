#!/usr/bin/python3
"""Sends one kernel-style block-device uevent on the uevent netlink bus of the
current network namespace (run it inside the device sandbox).

    uevent_inject.py ACTION DEVPATH [KEY=VALUE ...]

The message is laid out as the kernel's: "ACTION@DEVPATH", a NUL byte, then
"ACTION=...", "DEVPATH=...", "SUBSYSTEM=block" and the extra KEY=VALUE pairs,
each ended by a NUL byte. It goes to multicast group 1, where the kernel's own
events go. Needs CAP_NET_ADMIN (root inside the sandbox)."""

import socket
import sys

NETLINK_KOBJECT_UEVENT = 15
KERNEL_EVENTS_GROUP = 1


def build(action, devpath, extra):
    fields = [f"{action}@{devpath}", f"ACTION={action}", f"DEVPATH={devpath}", "SUBSYSTEM=block"]
    fields += extra
    return b"".join(f.encode() + b"\0" for f in fields)


def send(action, devpath, extra=()):
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT) as s:
        s.bind((0, 0))
        s.sendto(build(action, devpath, list(extra)), (0, KERNEL_EVENTS_GROUP))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    send(argv[1], argv[2], argv[3:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
