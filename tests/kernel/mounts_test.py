#!/usr/bin/env python3
"""The agent against real mounts in private mount and PID namespaces.

  mounts_test.py hung-fuse          AGENT HANG_FUSE
  mounts_test.py hung-fuse-killable AGENT HANG_FUSE
  mounts_test.py many-mounts        AGENT HANG_FUSE
  mounts_test.py no-close-range     AGENT HANG_FUSE NO_CLOSE_RANGE
  mounts_test.py ambient-capability AGENT HANG_FUSE

hung-fuse: three FUSE mounts whose server reads every statfs and answers
none (the caller's wait is uninterruptible). A status request reports all
three within the one deadline; the next ones fail them at once, without a
new wait; while a request waits on them, the agent has no thread in an
uninterruptible wait and its statfs helpers hold nothing of the agent's;
once the server answers, they are listed again. SIGKILL and SIGTERM end the
agent at once, its idle helpers with it, and a new agent binds the same port.

hung-fuse-killable: the same with a server that reads nothing (the caller's
wait is killable, as for an NFS server that is gone).

many-mounts: 200 bind mounts; every one is listed and no line is written.

no-close-range: the agent where close_range fails (ENOSYS, then EPERM),
handed descriptors it did not open: its helpers hold only their own.

ambient-capability: an unprivileged agent with CAP_DAC_READ_SEARCH as an
ambient capability, as the unit runs it, lists a mount below a directory
only root may search (its helpers have the capability); without it, the
mount is left out with its "permission denied" line.

Everything runs in namespaces of its own, so the host's mount table never
shows the test's mounts. Exits 77 (skipped) where the machine lacks what is
needed.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

KEY = "kernel-test-key"
SKIPPED = 77


def skip(reason):
    # Where everything is installed (CI sets BRISVANE_NO_SKIP), a skip hides
    # a test that was meant to run: it fails instead.
    if os.environ.get("BRISVANE_NO_SKIP", "0") not in ("", "0"):
        print("FAIL: cannot run here, and BRISVANE_NO_SKIP allows no skip: " + reason)
        sys.exit(1)
    print("skipped: " + reason)
    sys.exit(SKIPPED)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, target, timeout=30):
    """(status, body, seconds) of one GET over a fresh connection."""
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head else 0
    return status, body.decode(), time.monotonic() - began


def listening(port, within):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except FileNotFoundError:
        pass
    return found


def state(pid, task=None):
    path = f"/proc/{pid}/task/{task}/stat" if task else f"/proc/{pid}/stat"
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_for(what, within=5):
    end = time.monotonic() + within
    while time.monotonic() < end:
        value = what()
        if value:
            return value
        time.sleep(0.01)
    return what()


class Namespaces:
    """PID 1 of new mount and PID namespaces, after `setup` has run there."""

    def __init__(self, setup):
        self.holder = subprocess.Popen(
            ["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
             "sh", "-ec", setup + "\necho up\nexec sleep 600"],
            stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "up":
            self.holder.wait()
            raise SystemExit("namespace setup failed")
        self.pid1 = wait_for(lambda: children(self.holder.pid))[0]

    def start_agent(self, port, out, prefix=()):
        """(nsenter process, the agent's pid) of an agent started inside,
        through the `prefix` command if one is given."""
        runner = subprocess.Popen(
            ["nsenter", "-t", str(self.pid1), "-m", "-p", "--", *prefix, AGENT,
             "-port", str(port), "-key", KEY],
            stdout=out, stderr=subprocess.STDOUT)
        agent = wait_for(lambda: children(runner.pid))
        assert agent, "the agent did not start"
        return runner, agent[0]

    def close(self):
        os.kill(self.pid1, signal.SIGKILL)  # ends everything inside, FUSE servers too
        self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class AgentRun:
    """An agent started in `ns` on `port`, its output in `out_path`, checked
    to listen; `stop` ends it."""

    def __init__(self, ns, port, out_path, prefix=()):
        self.port, self.out_path = port, out_path
        self.out = open(out_path, "w")
        self.runner, self.pid = ns.start_agent(port, self.out, prefix)
        if not listening(port, 5):
            self.runner.kill()
            self.runner.wait()
            raise SystemExit(f"the agent does not listen on port {port}: " + self.output())

    def get(self, target):
        return get(self.port, target)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        os.kill(self.pid, sig)
        self.runner.wait(timeout=5)
        self.out.close()


failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def helper_descriptors_ok(helper):
    fds = sorted(os.listdir(f"/proc/{helper}/fd"), key=int)
    targets = [os.readlink(f"/proc/{helper}/fd/{fd}") for fd in fds]
    check(fds == ["0", "1", "2", "3"] and targets[:3] == ["/dev/null"] * 3
          and targets[3].startswith("socket:"),
          f"helper {helper} holds only /dev/null and its socket: {targets}")


def helpers_in_fuse_calls(agent, count=3):
    """Waits until `count` helpers of the agent wait on a FUSE server (a
    status request has reached the hung mounts); those helpers."""
    def waiting():
        found = [h for h in children(agent) if in_fuse_call(h)]
        return found if len(found) >= count else None
    return wait_for(waiting, 30) or []


def helpers_hold_nothing_of_the_agents(agent):
    """While a request waits on the hung mounts: no thread of the agent in
    D; each helper holds /dev/null and its socket."""
    stuck_helpers = helpers_in_fuse_calls(agent)
    check(len(stuck_helpers) >= 3, f"the agent's statfs helpers wait on the mounts ({len(stuck_helpers)})")
    threads = os.listdir(f"/proc/{agent}/task")
    stuck = [t for t in threads if state(agent, t) == "D"]
    check(not stuck, f"no thread of the agent in an uninterruptible wait ({len(threads)} threads)")
    for helper in children(agent):
        helper_descriptors_ok(helper)


def gone_or_stuck(pid):
    try:
        return state(pid) in ("Z", "D")
    except FileNotFoundError:
        return True


def stuck_request_then(ns, port, out, sig, check_helpers=False):
    """Starts an agent, leaves a status request waiting on the hung mounts,
    sends `sig` and checks that the agent is gone at once."""
    runner, agent = ns.start_agent(port, out)
    check(listening(port, 5), f"an agent listens on port {port} at once")
    waiting = threading.Thread(target=lambda: get_quietly(port), daemon=True)
    waiting.start()
    if check_helpers:
        helpers_hold_nothing_of_the_agents(agent)
    else:
        helpers_in_fuse_calls(agent)
    helpers = children(agent)
    os.kill(agent, sig)
    try:
        runner.wait(timeout=3)
        check(True, f"the agent ended within 3 s of signal {sig}")
    except subprocess.TimeoutExpired:
        check(False, f"the agent ended within 3 s of signal {sig} (state {state(agent)})")
        runner.kill()
    # Those not stuck in the kernel end with it.
    left = wait_for(lambda: all(gone_or_stuck(h) for h in helpers), 3)
    check(left, f"its helpers ended with it or wait in the kernel ({len(helpers)})")


def get_quietly(port):
    try:
        get(port, "/stat?key=" + KEY)
    except OSError:
        pass


def fuse_servers(tmp):
    """Pids of the FUSE servers of this test (seen from outside the namespaces)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0] == HANG_FUSE.encode() and len(argv) > 1 and argv[1].startswith(tmp.encode()):
            found.append(int(pid))
    return found


def listed(body, tmp):
    """How many of the three FUSE mounts a status answer lists."""
    try:
        mounts = [d["mount"] for d in json.loads(body)["data"]["disks"]]
    except (ValueError, KeyError, TypeError):
        return -1
    return sum(f"{tmp}/hung{i}" in mounts for i in (1, 2, 3))


def in_fuse_call(pid):
    """Waiting for a FUSE answer, in either kind of wait."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            where = f.read()
        return state(pid) == "D" or "fuse" in where or "request_wait" in where
    except FileNotFoundError:
        return False


def hung_fuse(tmp, killable=False):
    if not os.path.exists("/dev/fuse"):
        skip("/dev/fuse is missing")
    unread = " --unread" if killable else ""
    setup = f"""
for i in 1 2 3; do
  mkdir -p {tmp}/hung$i
  {HANG_FUSE} {tmp}/hung$i{unread} >{tmp}/fuse$i.log 2>&1 &
done
for i in 1 2 3; do
  n=0
  until grep -q ready {tmp}/fuse$i.log; do
    n=$((n + 1)); [ $n -lt 500 ] || {{ cat {tmp}/fuse$i.log >&2; exit 1; }}; sleep 0.01
  done
done
"""
    port = free_port()
    with Namespaces(setup) as ns:
        agent = AgentRun(ns, port, f"{tmp}/agent.out")
        first = {}
        asking = threading.Thread(target=lambda: first.update(r=agent.get("/stat?key=" + KEY)))
        asking.start()
        helpers_hold_nothing_of_the_agents(agent.pid)
        asking.join(40)
        status, body, took = first["r"]
        mounts = [d["mount"] for d in json.loads(body)["data"]["disks"]] if status == 200 else []
        check(status == 200 and "/" in mounts, f"answered 200 with the other mounts ({status})")
        check(not any("/hung" in m for m in mounts), "no hung mount listed")
        # 0.5 s window + one 5 s deadline; one after another would be 15 s.
        check(took < 8.5, f"three hung mounts cost one deadline: {took:.1f} s")
        # Given up on, the helpers stay in their calls, whatever the kind of wait.
        stuck = helpers_in_fuse_calls(agent.pid)
        check(len(stuck) == 3, f"three helpers wait in the kernel ({len(stuck)})")
        for round in (1, 2, 3):
            status, body, took = agent.get("/stat?key=" + KEY)
            check(status == 200 and took < 3,
                  f"request {round} after fails them at once: {took:.1f} s")
            time.sleep(1)
        check(sorted(stuck) == sorted(h for h in children(agent.pid) if in_fuse_call(h)),
              "no further helper waits on them")
        lines = [f"获取分区 {tmp}/hung{i} 使用情况失败: {reason}\n"
                 for i in (1, 2, 3)
                 for reason in ("statfs timed out after 5s",
                                "statfs timed out earlier and has not returned yet")]
        # Lines go out from a writer thread of their own.
        wait_for(lambda: all(line in agent.output() for line in lines), 3)
        agent.stop(signal.SIGKILL)
        text = agent.output()
        for line in lines:
            check(line in text, "line: " + line.strip())
        with open(f"{tmp}/agent2.out", "w") as out:
            stuck_request_then(ns, port, out, signal.SIGTERM, check_helpers=True)
            stuck_request_then(ns, port, out, signal.SIGKILL)
        last = AgentRun(ns, port, f"{tmp}/agent3.out")
        status, _, _ = last.get("/mtr?key=" + KEY)
        check(status == 200, f"a last agent binds the port at once and answers ({status})")
        # Once the server answers, the helpers' calls return and the
        # mounts are read afresh.
        status, body, _ = last.get("/stat?key=" + KEY)
        check(status == 200 and listed(body, tmp) == 0, "the mounts hang for it too")
        for server in fuse_servers(tmp):
            os.kill(server, signal.SIGUSR1)
        check(wait_for(lambda: listed(last.get("/stat?key=" + KEY)[1], tmp) == 3, 10),
              "the mounts are listed again once they answer")
        last.stop()
        with open(f"{tmp}/agent2.out") as f:
            check("address already in use" not in f.read() + last.output(),
                  "no agent found the port taken")


def many_mounts(tmp):
    count = 200
    setup = f"""
mkdir -p {tmp}/src
i=0
while [ $i -lt {count} ]; do
  mkdir -p {tmp}/bind/$i; mount --bind {tmp}/src {tmp}/bind/$i; i=$((i + 1))
done
"""
    with Namespaces(setup) as ns:
        agent = AgentRun(ns, free_port(), f"{tmp}/agent.out")
        for round in (1, 2):
            status, body, _ = agent.get("/stat?key=" + KEY)
            mounts = {d["mount"] for d in json.loads(body)["data"]["disks"]} if status == 200 else set()
            listed = sum(f"{tmp}/bind/{i}" in mounts for i in range(count))
            check(status == 200 and listed == count,
                  f"request {round}: all {count} bind mounts listed ({listed})")
        # Lines go out in order from a writer thread: once the key line of
        # a later request is written, any line of the two above is too.
        agent.get("/mtr?key=" + KEY)
        # Each key line names a key three times: count lines.
        check(wait_for(lambda: sum("密钥" in line for line in agent.output().splitlines()) >= 3, 3),
              "the key lines of the three requests written")
        agent.stop()
        lines = [l for l in agent.output().splitlines() if "获取分区" in l or "statfs" in l]
        check(not lines, f"no partition line written ({lines[:3]})")


def no_dev_null(tmp):
    """A root without /dev/null (a bare chroot): the statfs helpers start
    all the same, and the mounts are listed."""
    with Namespaces(f"mkdir -p {tmp}/src {tmp}/bind\nmount --bind {tmp}/src {tmp}/bind\n"
                    "mount -t tmpfs none /dev") as ns:
        agent = AgentRun(ns, free_port(), f"{tmp}/agent.out")
        status, body, _ = agent.get("/stat?key=" + KEY)
        data = json.loads(body)["data"] if status == 200 else {}
        mounts = {d["mount"] for d in data.get("disks", [])}
        check(status == 200 and f"{tmp}/bind" in mounts, f"the bind mount listed ({status})")
        check(data.get("disk", {}).get("total", 0) > 0, "the root filesystem's size read")
        check(len(children(agent.pid)) >= 1, "it has statfs helpers")
        agent.stop()
        # Mounts below /dev are hidden by the new /dev and fail on their own.
        lines = [l for l in agent.output().splitlines() if "not started" in l]
        check(not lines, f"no helper failed to start ({lines[:3]})")


def ambient_capability(tmp):
    """As the unit runs it: an unprivileged user with CAP_DAC_READ_SEARCH as
    an ambient capability, and a mount below a directory only root may
    search. The helpers must have the capability too."""
    if subprocess.run(["sh", "-c", "command -v setpriv"], capture_output=True).returncode:
        skip("setpriv is missing")
    os.chmod(tmp, 0o755)
    setup = f"""
mkdir -p {tmp}/locked/inner {tmp}/src
chmod 700 {tmp}/locked
mount --bind {tmp}/src {tmp}/locked/inner
"""
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    line = f"获取分区 {tmp}/locked/inner 使用情况失败: permission denied"
    with Namespaces(setup) as ns:
        for caps, listed_expected in ((["--inh-caps=+dac_read_search",
                                        "--ambient-caps=+dac_read_search"], True), ([], False)):
            agent = AgentRun(ns, free_port(), f"{tmp}/agent-{len(caps)}.out", prefix=user + caps)
            status, body, _ = agent.get("/stat?key=" + KEY)
            agent.get("/mtr?key=" + KEY)
            agent.stop()
            mounts = [d["mount"] for d in json.loads(body)["data"]["disks"]] if status == 200 else []
            text = agent.output()
            what = "with" if listed_expected else "without"
            check(status == 200 and (f"{tmp}/locked/inner" in mounts) == listed_expected,
                  f"{what} the ambient capability, the hidden mount is "
                  f"{'listed' if listed_expected else 'left out'} ({status})")
            check((line in text) != listed_expected,
                  f"{what} it, {'no' if listed_expected else 'its'} permission line")


def no_close_range(tmp):
    port = free_port()
    for error in ("ENOSYS", "EPERM"):
        # Descriptors the agent is handed open and does not know of.
        extra = os.open(tmp, os.O_RDONLY)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        runner = subprocess.Popen(
            [NO_CLOSE_RANGE, error, AGENT, "-port", str(port), "-key", KEY],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
            pass_fds=(extra, listener.fileno()))
        os.close(extra)
        listener.close()
        try:
            if runner.wait(timeout=0.5) == 77:
                skip("no seccomp filter for this architecture")
        except subprocess.TimeoutExpired:
            pass
        check(listening(port, 5), f"close_range failing with {error}: the agent listens")
        status, _, _ = get(port, "/stat?key=" + KEY)
        check(status == 200, f"and answers ({status})")
        helpers = children(runner.pid)
        check(len(helpers) >= 1, f"it has statfs helpers ({len(helpers)})")
        for helper in helpers:
            helper_descriptors_ok(helper)
        runner.kill()
        runner.wait()
        check(wait_for(lambda: all(gone_or_stuck(h) for h in helpers), 3),
              "its helpers end with it")


SCENARIOS = {
    "hung-fuse": hung_fuse,
    "hung-fuse-killable": lambda tmp: hung_fuse(tmp, killable=True),
    "many-mounts": many_mounts,
    "no-close-range": no_close_range,
    "ambient-capability": ambient_capability,
    "no-dev-null": no_dev_null,
}

if __name__ == "__main__":
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in SCENARIOS:
        print(__doc__)
        sys.exit(2)
    _, which, AGENT, HANG_FUSE = sys.argv[:4]
    NO_CLOSE_RANGE = sys.argv[4] if len(sys.argv) == 5 else None
    if os.geteuid() != 0:
        skip("needs root for namespaces and mounts")
    for tool in ("unshare", "nsenter"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            skip(tool + " is missing")
    if subprocess.run(["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
                       "true"]).returncode != 0:
        skip("private mount and PID namespaces can't be made here")
    with tempfile.TemporaryDirectory(prefix="brisvane-kernel-") as tmp:
        SCENARIOS[which](tmp)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
