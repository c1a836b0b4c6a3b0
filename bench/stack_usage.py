#!/usr/bin/env python3
"""Worst-case stack of the image, computed, not sampled.

Every function's frame is the compiler's figure: each source of the image is compiled
again with its own command from the build's compile_commands.json plus
-fcallgraph-info=su, which writes the call graph and the stack use of every function
(the same code: the option only reports); functions of the C library and libgcc, which come without
one, are measured from their code (every push, stmdb sp!, pre-indexed store to sp and
sub sp). Calls are the compiler's call-graph edges joined with the direct calls and
tail branches in the linked image; an indirect call may reach any function whose
address is stored in the image outside the vector table.

The worst case stacks the levels that can pre-empt one another: the thread (from
Reset_Handler), SysTick (lowest priority), the deepest of the application interrupts
(one shared priority: they never nest), and a fault handler; each exception adds its
8-word frame and the alignment word.
    stack_usage.py ELF BUILD_DIR
"""
import collections
import concurrent.futures
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

EXCEPTION_FRAME = 32 + 4


def tool(name, *args):
    return subprocess.run(["arm-none-eabi-" + name, *args], check=True, capture_output=True, text=True).stdout


def elf_functions(elf):
    """address -> name of every function, and name -> size."""
    by_address, size = {}, {}
    for line in tool("nm", "-S", "--defined-only", elf).splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in "TtWw":
            continue
        address, length, name = int(parts[0], 16) & ~1, int(parts[1], 16), parts[3]
        if name == "Default_Handler" or address not in by_address:  # weak aliases share its address
            by_address[address] = name
        size[name] = max(size.get(name, 0), length)
    return by_address, size


def compile_call_graphs(build_dir, out_dir):
    """Compiles every source of the build again into out_dir with -fcallgraph-info=su."""
    commands = json.load(open(os.path.join(build_dir, "compile_commands.json")))

    def compile_one(numbered):
        n, entry = numbered
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        kept, skip = [], False
        for a in args:  # the object and the dependency file go elsewhere or nowhere
            if skip:
                skip = False
            elif a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
            elif a not in ("-MD", "-MMD"):
                kept.append(a)
        args = kept + ["-o", os.path.join(out_dir, f"{n}.o"), "-fcallgraph-info=su"]
        subprocess.run(args, cwd=entry["directory"], check=True, capture_output=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
        list(pool.map(compile_one, enumerate(commands)))


def compiler_graph(build_dir):
    frames, edges, dynamic = {}, collections.defaultdict(set), set()
    node = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \((static|dynamic[^)]*)\)')
    edge = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    files = glob.glob(os.path.join(build_dir, "**", "*.ci"), recursive=True)
    symbol = lambda title: title.rsplit(":", 1)[-1]  # file-local functions carry "source:" in front
    for path in files:
        for line in open(path):
            if m := node.search(line):
                name = symbol(m[1])
                frames[name] = max(frames.get(name, 0), int(m[2]))
                if m[3] != "static":
                    dynamic.add(name)
            elif m := edge.search(line):
                edges[symbol(m[1])].add(symbol(m[2]))
    return frames, edges, dynamic, len(files)


def disassembly(elf, by_address):
    """name -> frame measured from the code, name -> direct and indirect calls."""
    measured, calls, indirect = collections.Counter(), collections.defaultdict(set), set()
    current = None
    head = re.compile(r"^([0-9a-f]+) <([^>]+)>:")
    insn = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4} ?){1,2}\s+(\S+)\s*(.*)$")
    for line in tool("objdump", "-d", "--no-show-raw-insn", elf).splitlines():
        if m := head.match(line):
            current = m[2]
            continue
        line = re.sub(r"^(\s*[0-9a-f]+:)\s+", r"\1 0000 ", line)  # keep one shape
        m = insn.match(line)
        if not m or current is None:
            continue
        op, args = m[2], m[3].split(";")[0].strip()
        op = op.split(".")[0]
        if op == "push" or (op == "stmdb" and args.startswith("sp!")):
            measured[current] += 4 * (args.count(",") + 1 if "-" not in args else register_count(args))
        elif op in ("str", "strd") and re.search(r"\[sp, #-(\d+)\]!", args):
            measured[current] += int(re.search(r"\[sp, #-(\d+)\]!", args)[1])
        elif op == "sub" and re.match(r"sp, (sp, )?#(\d+)", args):
            measured[current] += int(re.match(r"sp, (sp, )?#(\d+)", args)[2])
        elif op in ("bl", "blx", "b") and (t := re.match(r"([0-9a-f]+) <([^>+]+)>", args)):
            target = by_address.get(int(t[1], 16))
            if target and target != current:
                calls[current].add(target)
        elif op == "blx" and re.match(r"r\d+|ip|lr", args):
            indirect.add(current)
    return measured, calls, indirect


def register_count(args):
    n = 0
    for part in args.strip("sp!, {}").split(","):
        part = part.strip("{} ")
        if "-" in part:
            a, b = (int(x.strip()[1:]) for x in part.split("-"))
            n += b - a + 1
        elif part:
            n += 1
    return n


def vector_table(elf, by_address):
    """Exception number -> handler name, the entries that are not Default_Handler."""
    words = []
    for line in tool("objdump", "-s", "-j", ".isr_vector", elf).splitlines():
        if m := re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{8} ?){1,4})", line):
            words += [int.from_bytes(bytes.fromhex(w), "little") for w in m[2].split()]
    default = next(a for a, n in by_address.items() if n == "Default_Handler")
    return {e: by_address[w & ~1] for e, w in enumerate(words)
            if e >= 2 and w & 1 and (w & ~1) != default and (w & ~1) in by_address}


def address_taken(elf, by_address, size, ours):
    """Functions whose address is stored in the image outside the vector table: all of
    them, and those stored in our own functions' code or in data (what an indirect call
    in our code can reach; the C library's own function pointers stay in the library)."""
    starts = sorted(by_address)
    owner = lambda a: next((by_address[s] for s in reversed(starts) if s <= a < s + max(size.get(by_address[s], 0), 1)), None)
    taken, taken_by_ours = set(), set()
    dump = tool("objdump", "-s", "-j", ".text", "-j", ".rodata", "-j", ".data", elf)
    for line in dump.splitlines():
        m = re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{8} ?){1,4})", line)
        if not m:
            continue
        for word in m[2].split():
            value = int.from_bytes(bytes.fromhex(word), "little")
            if value & 1 and (value & ~1) in by_address:
                taken.add(by_address[value & ~1])
                holder = owner(int(m[1], 16))
                if holder is None or holder in ours:
                    taken_by_ours.add(by_address[value & ~1])
    return taken, taken_by_ours


def main():
    elf, build_dir = sys.argv[1], sys.argv[2]
    by_address, size = elf_functions(elf)
    with tempfile.TemporaryDirectory() as graphs:
        compile_call_graphs(build_dir, graphs)
        frames, ci_edges, dynamic, ci_files = compiler_graph(graphs)
    measured, image_calls, indirect_callers = disassembly(elf, by_address)
    taken, taken_by_ours = address_taken(elf, by_address, size, set(frames))
    names = set(by_address.values())

    def frame(name):
        return frames[name] if name in frames else measured.get(name, 0)

    def callees(name):
        out = {c for c in ci_edges.get(name, ()) if c in names} | image_calls.get(name, set())
        if name in indirect_callers or "__indirect_call" in ci_edges.get(name, ()):
            out |= taken_by_ours if name in frames else taken
        return out - {name}

    memo, on_path, recursive = {}, set(), set()

    def deepest(name):
        """(bytes, path) of the deepest call chain from name."""
        if name in memo:
            return memo[name]
        if name in on_path:
            recursive.add(name)
            return 0, [name + " (recursion)"]
        on_path.add(name)
        best = (0, [])
        for c in sorted(callees(name)):
            best = max(best, deepest(c), key=lambda b: b[0])
        on_path.discard(name)
        memo[name] = (frame(name) + best[0], [name] + best[1])
        return memo[name]

    vectors = vector_table(elf, by_address)
    handlers = sorted(n for e, n in vectors.items() if e >= 16)
    faults = [n for e, n in vectors.items() if 2 <= e <= 6]

    def show(label, name):
        depth, path = deepest(name)
        source = lambda n: "" if n in frames else " (from its code)" if measured.get(n) else ""
        chain = " -> ".join(f"{p} {frame(p)}{source(p)}" for p in path)
        print(f"  {label:<22} {depth:5d} bytes: {chain}")
        return depth

    print(f"compiler call graphs of {ci_files} objects, {len(frames)} functions with the compiler's frame;"
          f" indirect calls may reach {len(taken_by_ours)} address-taken functions from our code,"
          f" {len(taken)} from the C library's")
    thread = show("thread (Reset_Handler)", "Reset_Handler")
    systick = show("SysTick (priority 15)", vectors[15]) if 15 in vectors else 0
    app = max((show(h, h) for h in handlers), default=0)
    fault = max((deepest(f)[0] for f in faults), default=0)
    print(f"  {'fault handlers':<22} {fault:5d} bytes (the deepest)")
    total = thread + 3 * EXCEPTION_FRAME + systick + app + fault
    print(f"worst case: thread {thread} + SysTick {systick} + application interrupt {app} + fault {fault}"
          f" + 3 exception frames of {EXCEPTION_FRAME} = {total} bytes")
    reserved = None
    for line in tool("nm", elf).splitlines():
        if line.endswith(" _Min_Stack_Size"):
            reserved = int(line.split()[0], 16)
    if reserved:
        print(f"reservation (_Min_Stack_Size): {reserved} bytes; worst case {100 * total / reserved:.0f} % of it,"
              f" margin {reserved - total} bytes; goal within the reservation: {'met' if total <= reserved else 'MISSED'}")
    if dynamic & set(memo):
        print("dynamic frames (not bounded by the compiler): " + ", ".join(sorted(dynamic & set(memo))))
    if recursive:
        print("call cycles, each counted once round (a bound only if each runs once): " + ", ".join(sorted(recursive)))


if __name__ == "__main__":
    main()
