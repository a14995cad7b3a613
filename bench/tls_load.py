#!/usr/bin/env python3
"""Status requests over TLS, and the agent's own CPU per request.

  tls_load.py --port P --pid PID --key K --mode plain|keepalive|handshake
              [--ca CA] [--conns 8] [--seconds 10] [--target /stat]
  tls_load.py --port P --pid PID --key K --mode pollers --ca CA --conns 1000

plain: keep-alive plain HTTP; keepalive: keep-alive TLS connections;
handshake: a new TLS connection, full handshake, for every request.
Prints one line of key=value: requests, errors, p50_ms, cpu_ms_per_req
(the agent's threads' time on CPU, from schedstat, over the requests).

pollers: CONNS keep-alive TLS connections, each asking the target once and
then staying open and idle; the agent's VmRSS before and with all open
(idle between requests), and again after each asked once more. Prints
errors, rss_before_kib, rss_open_kib, kib_per_conn.
"""
import argparse
import asyncio
import glob
import resource
import ssl
import statistics
import time


def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    await reader.readexactly(length)
    return int(lines[0].split()[1])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def pollers(args):
    resource.setrlimit(resource.RLIMIT_NOFILE, (args.conns + 64, args.conns + 64))
    ctx = ssl.create_default_context(cafile=args.ca)
    ctx.set_alpn_protocols(["http/1.1"])
    request = f"GET {args.target} HTTP/1.1\r\nHost: localhost\r\nkey: {args.key}\r\n\r\n".encode()
    errors = 0
    before = rss_kib(args.pid)

    async def open_and_ask():
        nonlocal errors
        try:
            conn = await asyncio.open_connection("127.0.0.1", args.port, ssl=ctx,
                                                 server_hostname="localhost")
            conn[1].write(request)
            errors += await read_answer(conn[0]) != 200
            return conn
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
            errors += 1
            return None

    conns = []
    for start in range(0, args.conns, 100):  # in batches, as pollers arrive
        conns += await asyncio.gather(*(open_and_ask() for _ in range(min(100, args.conns - start))))
    await asyncio.sleep(1)  # the last answers' buffers are given back
    opened = rss_kib(args.pid)
    for conn in conns:
        if conn:
            conn[1].close()
    per = (opened - before) / max(1, len(conns))
    print(f"errors={errors} rss_before_kib={before} rss_open_kib={opened} kib_per_conn={per:.1f}")


async def run(args):
    ctx = None
    if args.mode != "plain":
        ctx = ssl.create_default_context(cafile=args.ca)
        ctx.set_alpn_protocols(["http/1.1"])
    request = f"GET {args.target} HTTP/1.1\r\nHost: localhost\r\nkey: {args.key}\r\n\r\n".encode()
    latencies, errors = [], 0
    deadline = time.monotonic() + args.seconds

    async def connect():
        return await asyncio.open_connection("127.0.0.1", args.port, ssl=ctx,
                                             server_hostname="localhost" if ctx else None)

    async def client(delay):
        nonlocal errors
        await asyncio.sleep(delay)
        conn = None
        while time.monotonic() < deadline:
            started = time.monotonic()
            try:
                if conn is None:
                    conn = await connect()
                conn[1].write(request)
                status = await read_answer(conn[0])
                errors += status != 200
                latencies.append(time.monotonic() - started)
            except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
                errors += 1
                conn = None
                continue
            if args.mode == "handshake":
                conn[1].close()
                conn = None
        if conn:
            conn[1].close()

    before = cpu_ns(args.pid)
    spread = 0.5 / args.conns
    await asyncio.gather(*(client(i * spread) for i in range(args.conns)))
    after = cpu_ns(args.pid)
    n = len(latencies)
    p50 = statistics.median(latencies) * 1000 if n else 0
    per = (after - before) / 1e6 / n if n else 0
    print(f"requests={n} errors={errors} p50_ms={p50:.1f} cpu_ms_per_req={per:.4f}")


def main():
    parser = argparse.ArgumentParser()
    for name, kind, default in [("port", int, None), ("pid", int, None), ("key", str, ""),
                                ("mode", str, "plain"), ("ca", str, None), ("conns", int, 8),
                                ("seconds", float, 10), ("target", str, "/stat")]:
        parser.add_argument("--" + name, type=kind, default=default)
    args = parser.parse_args()
    asyncio.run(pollers(args) if args.mode == "pollers" else run(args))


if __name__ == "__main__":
    main()
