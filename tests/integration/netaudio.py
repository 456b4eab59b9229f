"""Streams test audio to a running Harkwell as a network receiver would get it."""
import socket
import time

import numpy as np


def pcm16(samples):
    return np.clip(np.asarray(samples) * 32767.0, -32768, 32767).astype("<i2").tobytes()


def stream_udp(samples, port, rate=11025, packet_ms=20, host="127.0.0.1"):
    """Raw 16-bit PCM in datagrams of `packet_ms`, paced in real time; `port`
    may be a list, for several receivers fed by one sender."""
    ports = port if isinstance(port, (list, tuple)) else [port]
    data = pcm16(samples)
    step = int(rate * packet_ms / 1000) * 2
    start = time.monotonic()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for n, offset in enumerate(range(0, len(data), step)):
            for p in ports:
                s.sendto(data[offset:offset + step], (host, p))
            delay = start + (n + 1) * packet_ms / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
