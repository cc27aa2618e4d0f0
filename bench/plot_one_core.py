"""Bar chart (and markdown table) of the one-core table on unseen text, from the
JSON that bench/tokenizer_bench.py writes with --json.

  PYTHONPATH=python taskset -c 6 .venv/bin/python bench/tokenizer_bench.py --unseen-only --json run1.json
  (two more runs to run2.json, run3.json)
  .venv/bin/python bench/plot_one_core.py run1.json run2.json run3.json --png bench/one_core.png --table

Two panels per vocabulary, one group of bars per corpus in each: one bar per
side with the median over the runs of its MB/s (itself the median over the
corpus's parts), then one bar per peer with the median over the runs of how
many times faster ours is than that peer (itself the median over the parts of
our MB/s over the peer's on the same part, that is its time over ours);
whiskers from the lowest to the highest run, the median written above every
bar, both axes logarithmic so the slowest side stays readable. --table prints
the same runs as a markdown table: ours in MB/s, and against every peer the
range over the runs of how many times faster ours is.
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
    rows = ["| family | corpus | ours MB/s | " + " | ".join(f"ours × faster than {p}" for p in peers) + " |",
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


def label(value):
    """A bar's value in few characters: two figures below 10, whole numbers above."""
    return f"{value:.1f}" if value < 10 else f"{value:.0f}"


def bar_group(ax, runs, family, corpora, sides, key, suffix="", base=0.0):
    """One group of bars per corpus, one bar per side: the median over the runs,
    a whisker over the range, the median written above every bar. Bars rise
    from `base` (a ratio's from 1, so that a peer faster than ours would hang
    below the line)."""
    width = 0.8 / len(sides)
    handles = {}
    for k, side in enumerate(sides):
        xs, heights, low, high = [], [], [], []
        for i, corpus in enumerate(corpora):
            values = figures(runs, family, corpus, side, key)
            if not values:
                continue
            mid = statistics.median(values)
            xs.append(i + (k - (len(sides) - 1) / 2) * width)
            heights.append(mid)
            low.append(mid - min(values))
            high.append(max(values) - mid)
        if not xs:
            continue
        bottom = base if base else None
        tops = [h - base for h in heights]
        bars = ax.bar(xs, tops, width * 0.92, bottom=bottom, yerr=[low, high], capsize=1.5, color=COLOURS[side],
                      error_kw={"elinewidth": 0.7, "ecolor": "black"})
        handles[side] = bars
        ax.bar_label(bars, labels=[label(h) + suffix for h in heights], padding=1, fontsize=7)
    return handles


def style(ax, corpora, ylabel, low, high):
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    # Log scale: the peers run from 1.4 to 200 MB/s and ours is 1.4 to 150
    # times theirs; on a linear axis the slowest were slivers.
    ax.set_yscale("log")
    ax.set_ylim(low, high)
    ticks = [t for t in (0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000) if low <= t <= high]
    ax.yaxis.set_major_locator(FixedLocator(ticks))
    ax.yaxis.set_minor_locator(NullLocator())
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_xticks(range(len(corpora)))
    ax.set_xticklabels(corpora)
    ax.set_ylabel(ylabel, fontsize=9)
    ax.grid(axis="y", linewidth=0.4, alpha=0.6)
    ax.set_axisbelow(True)
    for spine in ("top", "right"):
        ax.spines[spine].set_visible(False)


def plot(runs, heads, families, corpora, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sides = sides_present(runs, families, corpora)
    fig, axes = plt.subplots(2 * len(families), 1, figsize=(10, 3.5 * 2 * len(families) + 0.9), squeeze=False)
    every = [v for f in families for c in corpora for s in sides for v in figures(runs, f, c, s, "mb_s")]
    handles = {}
    for row, family in enumerate(families):
        present = [side for side in sides if any(figures(runs, family, c, side, "mb_s") for c in corpora)]
        absent = [side for side in sides if side not in present]
        name = FAMILY_NAMES.get(family, family)

        ax = axes[2 * row, 0]
        handles.update(bar_group(ax, runs, family, corpora, present, "mb_s"))
        style(ax, corpora, "MB/s, one core (log)", min(every) / 1.6, max(every) * 2.2)
        ax.set_title(f"{name} vocabulary: MB/s", fontsize=11, loc="left")
        if absent:
            ax.set_title("no figures: " + ", ".join(absent), fontsize=8, loc="right", color="#555555")

        ax = axes[2 * row + 1, 0]
        peers = [side for side in present if side != "ours"]
        bar_group(ax, runs, family, corpora, peers, "ratio", "x", base=1.0)
        ratios = [v for c in corpora for side in peers for v in figures(runs, family, c, side, "ratio")]
        style(ax, corpora, "ours × faster (log)", min(0.8, min(ratios) / 1.3), max(ratios) * 2.2)
        ax.axhline(1, color="black", linewidth=0.8, linestyle="--")
        ax.set_title(f"{name} vocabulary: ours × faster than each peer (the peer's time / ours on the same parts)",
                     fontsize=11, loc="left")
    fig.legend([handles[side] for side in sides if side in handles], [side for side in sides if side in handles],
               ncol=len(handles), fontsize=9, loc="upper center", bbox_to_anchor=(0.5, 0.963), frameon=False)
    head = ("head " if len(heads) == 1 else "heads ") + ", ".join(heads)
    against_fastest = [v for f in families for c in corpora for v in figures(runs, f, c, "fastokens", "ratio")]
    fastest = (f"\nours is {span(against_fastest, 2, 'x')} as fast as fastokens, the fastest peer, "
               f"on every corpus in every run" if against_fastest else "")
    fig.suptitle(f"Encoding text no side has seen, one core, ids checked equal ({head}; "
                 f"median of {len(runs)} runs, whiskers: range){fastest}", fontsize=10, y=0.995)
    fig.tight_layout(rect=(0, 0, 1, 0.958))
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
