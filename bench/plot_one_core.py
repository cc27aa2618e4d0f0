"""Bar chart (and markdown table) of the one-core table on unseen text, from the
JSON that bench/tokenizer_bench.py writes with --json.

  PYTHONPATH=python taskset -c 6 .venv/bin/python bench/tokenizer_bench.py --unseen-only --json run1.json
  (two more runs to run2.json, run3.json)
  .venv/bin/python bench/plot_one_core.py run1.json run2.json run3.json --png bench/one_core.png --table

One panel per vocabulary, one group of bars per corpus, one bar per side: the
median over the runs of the side's MB/s (itself the median over the corpus's
parts), with a whisker from the lowest to the highest run. --table prints the
same runs as a markdown table: ours in MB/s, every peer as the range over the
runs of the median per-part ratio ours / peer.
"""

import argparse
import json
import statistics

SIDES = ("ours", "fastokens", "bpe-openai", "kitoken", "tiktoken", "tokenizers")
PEERS = SIDES[1:]
COLOURS = {"ours": "#d62728", "fastokens": "#1f77b4", "bpe-openai": "#2ca02c", "kitoken": "#9467bd",
           "tiktoken": "#7f7f7f", "tokenizers": "#bcbd22"}
FAMILY_NAMES = {"o200k": "o200k_base", "qwen3": "Qwen3"}


def load(paths):
    runs = [json.load(open(path)) for path in paths]
    heads = sorted({run["head"] for run in runs})
    families = list(runs[0]["table"])
    corpora = list(runs[0]["table"][families[0]])
    return runs, heads, families, corpora


def figures(runs, family, corpus, side, key):
    """The side's figure (mb_s or ratio) in every run that has it with equal ids."""
    values = []
    for run in runs:
        cell = run["table"].get(family, {}).get(corpus, {}).get(side)
        if cell is not None:
            values.append(cell[key])
    return values


def sides_present(runs, families, corpora):
    return [side for side in SIDES
            if any(figures(runs, f, c, side, "mb_s") for f in families for c in corpora)]


def span(values, digits, suffix=""):
    low, high = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return f"{low}{suffix}" if low == high else f"{low}-{high}{suffix}"


def table(runs, families, corpora):
    peers = [side for side in sides_present(runs, families, corpora) if side != "ours"]
    rows = ["| family | corpus | ours MB/s | " + " | ".join(f"vs {p}" for p in peers) + " |",
            "|---|---|---|" + "---|" * len(peers)]
    for family in families:
        for corpus in corpora:
            cells = [span(figures(runs, family, corpus, "ours", "mb_s"), 1)]
            for peer in peers:
                ratios = figures(runs, family, corpus, peer, "ratio")
                missing = any(run["table"].get(family, {}).get(corpus, {}).get(peer, 0) is None for run in runs)
                cells.append("ids differ" if missing else span(ratios, 2, "x") if ratios else "-")
            rows.append(f"| {family} | {corpus} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def plot(runs, heads, families, corpora, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sides = sides_present(runs, families, corpora)
    fig, axes = plt.subplots(len(families), 1, figsize=(10, 3.6 * len(families) + 0.8), squeeze=False)
    width = 0.8 / len(sides)
    handles = {}
    top = max(max(figures(runs, f, c, s, "mb_s"), default=0) for f in families for c in corpora for s in sides)
    for ax, family in zip(axes[:, 0], families):
        for k, side in enumerate(sides):
            xs, heights, low, high = [], [], [], []
            for i, corpus in enumerate(corpora):
                values = figures(runs, family, corpus, side, "mb_s")
                if not values:
                    continue
                mid = statistics.median(values)
                xs.append(i + (k - (len(sides) - 1) / 2) * width)
                heights.append(mid)
                low.append(mid - min(values))
                high.append(max(values) - mid)
            if not xs:
                continue
            bars = ax.bar(xs, heights, width, yerr=[low, high], capsize=2, label=side, color=COLOURS[side],
                          error_kw={"elinewidth": 0.8, "ecolor": "black"})
            handles[side] = bars
            if side == "ours":
                ax.bar_label(bars, labels=[f"{h:.0f}" for h in heights], padding=2, fontsize=8)
        ax.set_title(FAMILY_NAMES.get(family, family) + " vocabulary", fontsize=11, loc="left")
        absent = [side for side in sides if not any(figures(runs, family, c, side, "mb_s") for c in corpora)]
        if absent:
            ax.set_title("no figures: " + ", ".join(absent), fontsize=8, loc="right", color="#555555")
        ax.set_xticks(range(len(corpora)))
        ax.set_xticklabels(corpora)
        ax.set_ylabel("MB/s, one core")
        ax.set_ylim(0, top * 1.15)
        ax.grid(axis="y", linewidth=0.4, alpha=0.6)
        ax.set_axisbelow(True)
        for spine in ("top", "right"):
            ax.spines[spine].set_visible(False)
    fig.legend([handles[side] for side in sides if side in handles], [side for side in sides if side in handles],
               ncol=len(handles), fontsize=9, loc="upper center", bbox_to_anchor=(0.5, 0.955), frameon=False)
    head = ("head " if len(heads) == 1 else "heads ") + ", ".join(heads)
    fig.suptitle(f"Encoding text no side has seen, one core, ids checked equal ({head}; "
                 f"median of {len(runs)} runs, whiskers: range)", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="+", help="JSON files written by bench/tokenizer_bench.py --json")
    parser.add_argument("--png", help="write the bar chart here")
    parser.add_argument("--table", action="store_true", help="print the markdown table of the runs")
    args = parser.parse_args()
    runs, heads, families, corpora = load(args.runs)
    if args.png:
        plot(runs, heads, families, corpora, args.png)
    if args.table or not args.png:
        for run, name in zip(runs, args.runs):
            load_avg = run["load_before"][0], run["load_after"][0]
            print(f"{name}: head {run['head']}, cpus {run['cpus']}, load average {load_avg[0]:.1f} -> "
                  f"{load_avg[1]:.1f}")
        print()
        print(table(runs, families, corpora))


if __name__ == "__main__":
    main()
