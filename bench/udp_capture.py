#!/usr/bin/env python3
# Kernel-stamped capture of the UDP datagrams of one size that pass a network
# device towards one address, for the stream benchmarks: for each datagram the
# first 16 bytes of its payload (which name it: a stream header with its
# sequence, or iperf3's time and count) and the time the kernel stamped it as
# it passed the device (outgoing or incoming). Ends at SIGTERM, after
# IDLE seconds without a datagram once one came, or after LIMIT seconds.
#
#   udp_capture.py DEVICE DESTINATION PAYLOAD_BYTES LIMIT_S IDLE_S OUT
#
# Writes "key_hex seconds.nanoseconds" lines, then a "# drops N" line with the
# datagrams the kernel dropped from the capture's buffer.
import signal
import socket
import struct
import sys
import time

SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_STATISTICS = 6


def main():
    device, destination, size, limit, idle, out = sys.argv[1:7]
    size, limit, idle = int(size), float(limit), float(idle)
    want = socket.inet_aton(destination)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((device, 0))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    rows = []
    started = time.monotonic()
    last = None
    s.settimeout(0.2)
    while not stop:
        now = time.monotonic()
        if now - started > limit or (last is not None and now - last > idle):
            break
        try:
            data, ancillary, _, _ = s.recvmsg(64, socket.CMSG_SPACE(16))
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        # Ethernet (14), IPv4 without options is all these streams use.
        if len(data) < 14 + 20 + 8 + 16 or data[12:14] != b"\x08\x00" or data[14 + 9] != 17:
            continue
        if data[14 + 16:14 + 20] != want:
            continue
        ihl = (data[14] & 0x0F) * 4
        udp = 14 + ihl
        if len(data) < udp + 8 + 16 or struct.unpack("!H", data[udp + 4:udp + 6])[0] != size + 8:
            continue
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                stamp = "%d.%09d" % (sec, nsec)
        if stamp is None:
            continue
        rows.append("%s %s\n" % (data[udp + 8:udp + 24].hex(), stamp))
        last = time.monotonic()
    stats = s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)
    drops = struct.unpack("II", stats)[1]
    with open(out, "w") as f:
        f.writelines(rows)
        f.write("# drops %d\n" % drops)


if __name__ == "__main__":
    main()
