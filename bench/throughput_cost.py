#!/usr/bin/env python3
"""What the throughput tests cost the agent, on loopback, beside Debian's
iperf3 client on the same link (docs/benchmarks.md, "Throughput tests").

  throughput_cost.py --agent PATH [--before PATH] [--seconds 10] [--runs 3] [--idle-only]

Starts Debian's `iperf3 -s` on a free loopback port and, per agent build,
the agent with the throughput tests off, then on (`network_tests:
{iperf3: true, targets: [127.0.0.0/8]}`). Idle: resident memory (VmRSS,
and its anonymous and file-backed parts) at start and after five status
requests, and CPU per status request over 30 of
them one after another, with no test running. During a test: the agent's
CPU (utime+stime of its process) over GET /iperf3?seconds=S, forward and
reverse, per Gbit it moved; then `iperf3 -c ... -J` for the same time and
direction, its CPU (as a child of this script) per Gbit it moved. --before
names an agent built before the feature, measured idle only.

Prints key=value lines, then a table of medians. Talks to 127.0.0.1 only;
every process it starts is stopped by its id.
"""
import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")
KEY = "bench"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    """VmRSS and its anonymous (heap, stacks) and file-backed (the
    program's and libraries' pages) parts, KiB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                figures[name] = int(value.split()[0])
    return figures


def wait_port(port, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def get(port, target, limit=120):
    url = f"http://127.0.0.1:{port}{target}"
    request = urllib.request.Request(url, headers={"key": KEY})
    try:
        with urllib.request.urlopen(request, timeout=limit) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Agent:
    def __init__(self, binary, workdir, iperf3_on):
        self.port = free_port()
        config = os.path.join(workdir, f"agent-{self.port}.yaml")
        with open(config, "w") as f:
            f.write(f"key: {KEY}\nport: {self.port}\n")
            if iperf3_on:
                f.write("network_tests:\n  iperf3: true\n  targets: [127.0.0.0/8]\n")
        self.process = subprocess.Popen([binary, "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError(f"{binary} did not listen")

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()


def idle_rows(label, binary, workdir, iperf3_on):
    agent = Agent(binary, workdir, iperf3_on)
    try:
        rows = {}
        for name, value in rss_kib(agent.process.pid).items():
            rows[f"{name}_start_kib"] = value
        for _ in range(5):
            get(agent.port, "/stat")
        for name, value in rss_kib(agent.process.pid).items():
            rows[f"{name}_after5_kib"] = value
        before = cpu_seconds(agent.process.pid)
        for _ in range(30):
            get(agent.port, "/stat")
        rows["cpu_ms_per_stat"] = (cpu_seconds(agent.process.pid) - before) * 1000 / 30
    finally:
        agent.stop()
    for name, value in rows.items():
        print(f"phase=idle build={label} {name}={value:.4g}")
    return rows


def agent_test(agent, server_port, seconds, reverse):
    target = f"/iperf3?host=127.0.0.1&port={server_port}&seconds={seconds}"
    if reverse:
        target += "&reverse=1"
    before = cpu_seconds(agent.process.pid)
    status, body = get(agent.port, target, limit=seconds + 60)
    cpu = cpu_seconds(agent.process.pid) - before
    data = json.loads(body)["data"]
    if status != 200:
        raise RuntimeError(f"/iperf3 answered {status}: {data}")
    moved = data["receivedBytes"] if reverse else data["sentBytes"]
    return cpu, moved * 8 / 1e9, data["receivedBitsPerSecond"] / 1e9


def client_test(server_port, seconds, reverse):
    command = ["iperf3", "-c", "127.0.0.1", "-p", str(server_port), "-t", str(seconds), "-J"]
    if reverse:
        command.append("-R")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    output = subprocess.run(command, capture_output=True, timeout=seconds + 60, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    end = json.loads(output)["end"]
    moved = end["sum_received"]["bytes"] if reverse else end["sum_sent"]["bytes"]
    return cpu, moved * 8 / 1e9, end["sum_received"]["bits_per_second"] / 1e9


def test_rows(binary, workdir, seconds, server_port):
    rows = {}
    agent = Agent(binary, workdir, True)
    try:
        for reverse in (False, True):
            direction = "reverse" if reverse else "forward"
            for who, run in (("agent", lambda: agent_test(agent, server_port, seconds, reverse)),
                             ("iperf3", lambda: client_test(server_port, seconds, reverse))):
                cpu, gbit, rate = run()
                per_gbit = cpu * 1000 / gbit if gbit else float("nan")
                print(f"phase=test who={who} direction={direction} cpu_s={cpu:.3f} "
                      f"gbit={gbit:.2f} gbit_per_s={rate:.2f} cpu_ms_per_gbit={per_gbit:.2f}")
                rows[f"{who} {direction}: CPU ms per Gbit moved"] = per_gbit
                rows[f"{who} {direction}: Gbit/s received"] = rate
    finally:
        agent.stop()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--before")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle-only", action="store_true", help="leave out the test phase")
    args = parser.parse_args()
    print(f"load_average_start={os.getloadavg()[0]:.2f}")
    table = {}
    with tempfile.TemporaryDirectory() as workdir:
        server_port = free_port()
        log = os.path.join(workdir, "iperf3.log")
        server = subprocess.Popen(["iperf3", "-s", "-p", str(server_port), "--logfile", log],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            for _ in range(args.runs):
                builds = [("off", args.agent, False), ("on", args.agent, True)]
                if args.before:
                    builds.insert(0, ("before", args.before, False))
                for label, binary, on in builds:
                    for name, value in idle_rows(label, binary, workdir, on).items():
                        table.setdefault(f"idle, {label}: {name}", []).append(value)
                if args.idle_only:
                    continue
                for name, value in test_rows(args.agent, workdir, args.seconds, server_port).items():
                    table.setdefault(name, []).append(value)
        finally:
            server.send_signal(signal.SIGKILL)
            server.wait()
    print()
    print(f"| measure (median of {args.runs} runs) | value |")
    print("|---|---|")
    for name, values in table.items():
        median = statistics.median(values)
        print(f"| {name} | {median:.0f} |" if median >= 100 else f"| {name} | {median:.3g} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
