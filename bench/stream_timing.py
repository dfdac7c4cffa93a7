#!/usr/bin/env python3
# Figures of one paced stream from two captures of bench/udp_capture.py: one
# where the datagrams leave the sender's device, one where they reach the
# receiver's.
#
#   stream_timing.py DEPARTURES ARRIVALS DATAGRAMS_PER_SECOND
#
# Prints one line of words:
#   datagrams=N (departures captured)  drops=N (both captures' kernel drops)
#   schedule_us: mean |departure - schedule| for the asked rate, the schedule
#     placed at the median offset of the departures from it;
#   fit_us: the same against the best straight line through the departures
#     (the sender's own rate; fit_rate gives it), so that a small rate error
#     does not count as timing error;
#   interval_us: mean |gap between departures - 1/rate|;
#   jitter_us: the RFC 3550 interarrival jitter of the datagrams found in both
#     captures (transit = arrival - departure, J += (|D| - J) / 16), its last
#     value as a receiver would report it, and matched=N.
import statistics
import sys


def read(path):
    rows, drops = [], 0
    with open(path) as f:
        for line in f:
            if line.startswith("# drops"):
                drops = int(line.split()[2])
                continue
            key, stamp = line.split()
            sec, nsec = stamp.split(".")
            rows.append((key, int(sec) * 1_000_000_000 + int(nsec)))
    return rows, drops


def main():
    departures, drops_out = read(sys.argv[1])
    arrivals, drops_in = read(sys.argv[2])
    rate = float(sys.argv[3])
    if len(departures) < 10:
        print("error too few departures (%d)" % len(departures))
        return
    period = 1e9 / rate
    t = [ns - departures[0][1] for _, ns in departures]
    n = len(t)
    offset = statistics.median(v - i * period for i, v in enumerate(t))
    schedule = sum(abs(v - i * period - offset) for i, v in enumerate(t)) / n
    mean_i, mean_t = (n - 1) / 2, sum(t) / n
    slope = sum((i - mean_i) * (v - mean_t) for i, v in enumerate(t)) / sum((i - mean_i) ** 2 for i in range(n))
    start = mean_t - slope * mean_i
    fit = sum(abs(v - start - i * slope) for i, v in enumerate(t)) / n
    interval = sum(abs(t[i] - t[i - 1] - period) for i in range(1, n)) / (n - 1)
    arrived = dict(arrivals)
    jitter, previous, matched = 0.0, None, 0
    for key, sent in departures:
        if key not in arrived:
            previous = None
            continue
        transit = arrived[key] - sent
        matched += 1
        if previous is not None:
            jitter += (abs(transit - previous) - jitter) / 16
        previous = transit
    print("datagrams=%d drops=%d schedule_us=%.2f fit_us=%.2f fit_rate=%.2f interval_us=%.2f jitter_us=%.3f matched=%d"
          % (n, drops_out + drops_in, schedule / 1e3, fit / 1e3, 1e9 / slope, interval / 1e3, jitter / 1e3, matched))


if __name__ == "__main__":
    main()
