#!/usr/bin/env python3
"""Watches for traffic meant for anything but loopback inside the end-to-end
runs' network namespace (tests/e2e/run.sh): a TUN device that carries the
default routes and a name server on 127.0.0.1:53 that answers every query
with REFUSED. Each attempt becomes one line in the file given as argument;
"READY" on standard output once both listen.

Usage: outside_watch.py CONTACTS_FILE TUN_NAME"""
import fcntl
import os
import socket
import struct
import sys
import threading

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
# Names a machine answers itself; a query for them never leaves it.
LOCAL_NAMES = {"localhost", socket.gethostname().lower()}

contacts_path, tun_name = sys.argv[1], sys.argv[2]
lock = threading.Lock()


def note(line):
    with lock, open(contacts_path, "a") as f:
        f.write(line + "\n")


def qname(msg):
    labels, i = [], 12
    while i < len(msg) and msg[i] != 0:
        n = msg[i]
        labels.append(msg[i + 1:i + 1 + n].decode(errors="replace"))
        i += 1 + n
    return ".".join(labels), i + 5


def dns(sock):
    while True:
        msg, peer = sock.recvfrom(4096)
        if len(msg) < 12:
            continue
        name, end = qname(msg)
        if name.lower().rstrip(".") not in LOCAL_NAMES and not name.lower().endswith(".localhost"):
            note(f"name lookup {name}")
        # REFUSED, same id and question, so the resolver gives up at once.
        flags = 0x8000 | (msg[2] & 0x01) << 8 | 0x0080 | 5
        sock.sendto(msg[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + msg[12:end], peer)


def tun(fd):
    while True:
        pkt = os.read(fd, 65536)
        if not pkt:
            continue
        if pkt[0] >> 4 == 4 and len(pkt) >= 20:
            dst, proto = socket.inet_ntop(socket.AF_INET, pkt[16:20]), pkt[9]
        elif pkt[0] >> 4 == 6 and len(pkt) >= 40:
            dst, proto = socket.inet_ntop(socket.AF_INET6, pkt[24:40]), pkt[6]
        else:
            continue
        if dst.startswith("ff02:") or dst.startswith("224.0.0."):
            continue  # the link's own multicast (the kernel's router and neighbour talk): never routed on
        note(f"packet to {dst} (protocol {proto})")


fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", tun_name.encode(), IFF_TUN | IFF_NO_PI))
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
threading.Thread(target=dns, args=(udp,), daemon=True).start()
print("READY", flush=True)
tun(fd)
