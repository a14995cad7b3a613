#!/usr/bin/env python3
"""A WebSocket client (RFC 6455) for the black-box tests, on Python's own
socket and ssl modules.

  ws_client.py PORT TARGET [--ca CA] [--drop N | --leave N] [--limit S]

Asks for the upgrade of TARGET (a path with its query) on 127.0.0.1:PORT,
over TLS when a CA file is given. Answered 101, it checks the accept key,
then reads messages until the server closes. --drop N closes the TCP
connection without a word after N messages; --leave N sends a close frame
(1001, going away) after N messages and reads until the server closes.
Prints one JSON object: status, and then either body (no upgrade) or
messages (each text message parsed as JSON), close (the server's close
code, null when there was none) and closedBy ("server", "client", "eof").
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def connect(port, ca, limit):
    raw = socket.create_connection(("127.0.0.1", port), timeout=limit)
    if not ca:
        return raw
    ctx = ssl.create_default_context(cafile=ca)
    return ctx.wrap_socket(raw, server_hostname="localhost")


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def exactly(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        return head.decode("latin-1")

    def frame(self):
        first, second = self.exactly(2)
        length = second & 0x7F
        if second & 0x80:
            raise ValueError("a server's frame must not be masked")
        if length == 126:
            length = struct.unpack("!H", self.exactly(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.exactly(8))[0]
        return first & 0x80, first & 0x0F, self.exactly(length)


def send_frame(sock, opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    elif len(payload) < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(head + mask + masked)


def upgrade(sock, reader, target):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {target} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    lines = reader.head().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if status == 101:
        expected = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != expected:
            raise ValueError("wrong Sec-WebSocket-Accept")
    return status, headers


def messages_until_close(sock, reader, drop, leave):
    result = {"messages": [], "close": None, "closedBy": "eof"}
    partial = b""
    while True:
        try:
            fin, opcode, payload = reader.frame()
        except EOFError:
            return result
        if opcode == 0x8:
            result["close"] = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            if result["closedBy"] != "client":
                result["closedBy"] = "server"
                send_frame(sock, 0x8, payload[:2])
            return result
        if opcode == 0x9:
            send_frame(sock, 0xA, payload)
            continue
        if opcode in (0x1, 0x0):
            partial += payload
            if not fin:
                continue
            result["messages"].append(json.loads(partial.decode()))
            partial = b""
            count = len(result["messages"])
            if drop is not None and count == drop:
                sock.close()
                result["closedBy"] = "client"
                return result
            if leave is not None and count == leave:
                send_frame(sock, 0x8, struct.pack("!H", 1001))
                result["closedBy"] = "client"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("target")
    parser.add_argument("--ca")
    parser.add_argument("--drop", type=int)
    parser.add_argument("--leave", type=int)
    parser.add_argument("--limit", type=float, default=60)
    args = parser.parse_args()
    started = time.monotonic()
    sock = connect(args.port, args.ca, args.limit)
    reader = Reader(sock)
    status, headers = upgrade(sock, reader, args.target)
    result = {"status": status}
    if status != 101:
        length = int(headers.get("content-length", "0"))
        result["body"] = reader.exactly(length).decode()
        result["headers"] = headers
    else:
        result.update(messages_until_close(sock, reader, args.drop, args.leave))
    result["seconds"] = time.monotonic() - started
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
