#!/usr/bin/env python3
"""Self cost per source line of one object in a callgrind profile, the lines
found by addr2line (valgrind 3.19 reads no line numbers from what g++ 12
writes, so callgrind_annotate puts everything on "unidentified lines").

    valgrind --tool=callgrind --branch-sim=yes --dump-instr=yes --dump-line=no \\
        --callgrind-out-file=records.out \\
        '--toggle-collect=(anonymous namespace)::BenchModule(*' \\
        build-bench/bench/kestra_bench '--benchmark_filter=^records/dither$' \\
        --benchmark_min_time=0.00001 build-bench/bench-corpus/dither.tif
    bench/callgrind_lines.py records.out libkestra.so --top 30
"""
import argparse
import collections
import re
import subprocess


def read_costs(path, object_part):
    """{address: [event costs]} for the instructions of the object, self cost
    only (the inclusive cost lines after calls= are left out)."""
    events, names, costs = [], {}, {}
    current_object, object_path, skip_next, address = None, None, False, 0

    def name(kind, rest):
        match = re.match(r"\((\d+)\)(?: (.*))?", rest)
        if not match:
            return rest
        if match.group(2):
            names[(kind, match.group(1))] = match.group(2)
        return names.get((kind, match.group(1)), "?")

    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl",
             "fn": "fn", "cfn": "fn"}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("events:"):
                events = line.split()[1:]
                continue
            key = line.split("=", 1)[0]
            if key in kinds and "=" in line:
                value = name(kinds[key], line[len(key) + 1:])
                if key == "ob":
                    current_object = value
                    if object_part in value:
                        object_path = value
                continue
            if line.startswith("calls="):
                skip_next = True
                continue
            if not line or line[0] not in "+-*0123456789":
                continue
            fields = line.split()
            position = fields[0]
            if position == "*":
                pass
            elif position[0] in "+-":
                address += int(position, 0)
            else:
                address = int(position, 0)
            if skip_next:
                skip_next = False
                continue
            if current_object is None or object_part not in current_object:
                continue
            values = [int(v) for v in fields[1:]] + [0] * len(events)
            old = costs.get(address, [0] * len(events))
            costs[address] = [a + b for a, b in zip(old, values[:len(events)])]
    return events, costs, object_path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("profile")
    parser.add_argument("object", help="part of the object's path, e.g. libkestra.so")
    parser.add_argument("--top", type=int, default=40)
    args = parser.parse_args()
    events, costs, object_path = read_costs(args.profile, args.object)
    if not costs:
        raise SystemExit(f"no costs for an object matching {args.object}")
    addresses = sorted(costs)
    places = subprocess.run(["addr2line", "-e", object_path] + [hex(a) for a in addresses],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    by_line = collections.defaultdict(lambda: [0] * len(events))
    for address, place in zip(addresses, places):
        place = re.sub(r" \(discriminator \d+\)", "", place)
        by_line[place] = [a + b for a, b in zip(by_line[place], costs[address])]
    total = [sum(v[i] for v in by_line.values()) for i in range(len(events))]
    print("  ".join(f"{e}={t:,}" for e, t in zip(events, total)))
    print(" ".join(f"{e:>13}" for e in events) + "   share  line")
    for place, values in sorted(by_line.items(), key=lambda item: -item[1][0])[:args.top]:
        print(" ".join(f"{v:>13,}" for v in values) + f"  {100 * values[0] / max(1, total[0]):5.1f}%  {place}")


if __name__ == "__main__":
    main()
