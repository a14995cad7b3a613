#!/usr/bin/env python3
"""TLS clients for the black-box tests, on Python's ssl module (OpenSSL).

  get PORT CA [--tls 1.2|1.3] [--cert C --key K] [--key-header K] [--path P]
      one request; prints JSON: version, alpn, serial, status, body, or error
  resume PORT CA
      for TLS 1.2 and 1.3, a second connection offering the first one's
      session; prints JSON: {"1.2": reused, "1.3": reused}
  keepalive PORT CA GOFILE
      one connection asks, waits for GOFILE to exist, asks again; prints
      JSON: [[serial, status], [serial, status]]
  pollers PORT CA PID N
      N keep-alive connections, each asking twice; prints JSON: errors, and
      the agent's resident KiB before, with all N open, and after they left
"""
import asyncio
import json
import ssl
import sys

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def context(ca, version=None, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    if version:
        ctx.minimum_version = ctx.maximum_version = VERSIONS[version]
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def request(path, key):
    return (f"GET {path} HTTP/1.1\r\nHost: localhost\r\nkey: {key}\r\n\r\n").encode()


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    body = await reader.readexactly(length)
    return int(lines[0].split()[1]), body.decode()


async def get(port, ca, version, cert, key, key_header, path):
    try:
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", port, ssl=context(ca, version, cert, key), server_hostname="localhost")
        tls = writer.get_extra_info("ssl_object")
        writer.write(request(path, key_header))
        status, body = await read_answer(reader)
        result = {"version": tls.version(), "alpn": tls.selected_alpn_protocol(),
                  "serial": tls.getpeercert()["serialNumber"], "status": status, "body": body}
        writer.close()
        return result
    except (ssl.SSLError, OSError, asyncio.IncompleteReadError) as error:
        return {"error": type(error).__name__}


def resume(port, ca):
    import socket
    reused = {}
    for version in VERSIONS:
        ctx = context(ca, version)
        session = None
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", port)) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                    tls.sendall(request("/mtr", "k"))
                    tls.recv(4096)  # a TLS 1.3 ticket comes after the handshake
                    reused[version] = tls.session_reused
                    session = tls.session
    return reused


async def keepalive(port, ca, go):
    import os
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", port, ssl=context(ca), server_hostname="localhost")
    serial = writer.get_extra_info("ssl_object").getpeercert()["serialNumber"]
    answers = []
    for round in range(2):
        writer.write(request("/mtr", "k"))
        status, _ = await read_answer(reader)
        answers.append([serial, status])
        for _ in range(600):
            if round == 1 or os.path.exists(go):
                break
            await asyncio.sleep(0.1)
    writer.close()
    return answers


def rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def pollers(port, ca, pid, count):
    ctx = context(ca)
    errors = 0
    before = rss(pid)
    opened = asyncio.Event()
    ready = 0

    async def poller():
        nonlocal errors, ready
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, ssl=ctx, server_hostname="localhost")
            for round in range(2):
                writer.write(request("/mtr", "k"))
                status, _ = await read_answer(reader)
                errors += status != 200
                if round == 0:
                    ready += 1
                    if ready == count:
                        opened.set()
                    await opened.wait()
            writer.close()
            await writer.wait_closed()
        except (ssl.SSLError, OSError, asyncio.IncompleteReadError):
            errors += 1
            opened.set()

    tasks = [asyncio.create_task(poller()) for _ in range(count)]
    await opened.wait()
    await asyncio.sleep(0.3)
    during = rss(pid)
    await asyncio.gather(*tasks)
    return {"errors": errors, "before": before, "during": during}


def main(argv):
    command, port, ca = argv[1], int(argv[2]), argv[3]
    if command == "get":
        options = dict(zip(argv[4::2], argv[5::2]))
        result = asyncio.run(get(port, ca, options.get("--tls"), options.get("--cert"),
                                 options.get("--key"), options.get("--key-header", "k"),
                                 options.get("--path", "/mtr")))
    elif command == "keepalive":
        result = asyncio.run(keepalive(port, ca, argv[4]))
    elif command == "resume":
        result = resume(port, ca)
    else:
        result = asyncio.run(pollers(port, ca, int(argv[4]), int(argv[5])))
    print(json.dumps(result, ensure_ascii=False, sort_keys=True))


if __name__ == "__main__":
    main(sys.argv)
