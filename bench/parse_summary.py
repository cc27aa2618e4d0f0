"""The per-parser table of bench/README.md ("Parse time per id across answer
sizes") from runs of bench/scaling_parse.py --json.

  PYTHONPATH=python taskset -c 7 .venv/bin/python bench/scaling_parse.py --json run1.json
  (two more runs to run2.json, run3.json)
  .venv/bin/python bench/parse_summary.py run1.json run2.json run3.json [--all]

Per parser: the realistic answer's ns per id at the four sizes, the median
over the runs (one run's figure can sit well off the others on a shared
machine), with its growth in every run, for parse_tokens and for parse in 16-id
spans, and the largest growth of any of the parser's rows in every run, with
the case of the run where it is largest. --all also prints every row with its
growth over every run. Needs no build: it reads the JSON only.
"""

import argparse
import json
import statistics

WHOLE, SPANS = "answer, parse_tokens", "answer, parse, 16-id spans"


def span(values, digits=2, suffix="x"):
    low, high = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return f"{low}{suffix}" if low == high else f"{low}-{high}{suffix}"


def by_family(run):
    out = {}
    for row in run["rows"]:
        out.setdefault(row["family"], {})[row["case"]] = row
    return out


def realistic_cell(runs, family, case):
    rows = [by_family(run).get(family, {}).get(case) for run in runs]
    if rows[0] is None or None in rows:
        return "-"
    medians = [statistics.median(at_size) for at_size in zip(*(row["ns_per_id"] for row in rows))]
    figures = " / ".join(f"{x:.0f}" for x in medians)
    return f"{figures} ({span([row['growth'] for row in rows])})"


def largest_cell(runs, family):
    largest = []
    for run in runs:
        rows = by_family(run).get(family, {})
        if rows:
            largest.append(max(rows.values(), key=lambda row: row["growth"]))
    if not largest:
        return "-"
    top = max(largest, key=lambda row: row["growth"])
    return f"{span([row['growth'] for row in largest])} ({top['case']})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="+", help="JSON files written by bench/scaling_parse.py --json")
    parser.add_argument("--all", action="store_true", help="also every row, with its growth over every run")
    args = parser.parse_args()
    runs = [json.load(open(path)) for path in args.runs]
    families = list(dict.fromkeys(row["family"] for run in runs for row in run["rows"]))

    for run, name in zip(runs, args.runs):
        per_family = list(run["load_per_family"].values()) or [run["load_before"][0]]
        loads = per_family + [run["load_before"][0], run["load_after"][0]]
        growths = [row["growth"] for row in run["rows"]]
        print(f"{name}: head {run['head']}, cpus {run['cpus']}, {len(run['rows'])} rows, growth "
              f"{span(growths)}, load average {span(loads, 1, '')}{' (quick)' if run.get('quick') else ''}")
    print()
    print("| parser | realistic answer, `parse_tokens`: ns per id at the four sizes, median of the runs (growth, every run) "
          "| the same, `parse` in 16-id spans "
          "| largest growth of any row, every run (its case in the run where it is largest) |")
    print("|---|---|---|---|")
    for family in families:
        print(f"| {family} | {realistic_cell(runs, family, WHOLE)} | {realistic_cell(runs, family, SPANS)} "
              f"| {largest_cell(runs, family)} |")

    if args.all:
        print()
        print("| parser | case | ids, run 1 | ns per id, run 1 | growth, every run |")
        print("|---|---|---|---|---|")
        for family in families:
            for case, row in by_family(runs[0]).get(family, {}).items():
                growths = [by_family(run).get(family, {}).get(case, {}).get("growth") for run in runs]
                sizes = " / ".join(f"{n:,}" for n in row["sizes"])
                figures = " / ".join(f"{x:.0f}" for x in row["ns_per_id"])
                cell = span([g for g in growths if g is not None])
                print(f"| {family} | {case} | {sizes} | {figures} | {cell} |")


if __name__ == "__main__":
    main()
