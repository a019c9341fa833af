"""Draws docs/merge_reduce.png: how glem.dask reduces a chunked data set.

    python docs/draw_merge_reduce.py

Needs the ``docs`` extra (matplotlib). A diagram only: no data, no model.
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt

HERE = Path(__file__).resolve().parent
N_CHUNKS = 8
SPLIT_EVERY = 4

# Rows (y) of the three kinds of task, top to bottom.
CHUNK_Y, LEAF_Y, MERGE_Y, ROOT_Y = 4.0, 3.0, 2.0, 1.0


def box(ax, x, y, text, colour):
    ax.text(
        x, y, text, ha="center", va="center", fontsize=8,
        bbox={"boxstyle": "round,pad=0.3", "facecolor": colour, "edgecolor": "0.3", "linewidth": 0.8},
    )
    return x, y


def arrow(ax, start, end):
    ax.annotate("", xy=(end[0], end[1] + 0.22), xytext=(start[0], start[1] - 0.22),
                arrowprops={"arrowstyle": "->", "color": "0.4", "linewidth": 0.8})


def main():
    fig, ax = plt.subplots(figsize=(10, 4.2))
    chunk_xs = [1.2 * i for i in range(N_CHUNKS)]
    leaves = []
    for i, x in enumerate(chunk_xs):
        chunk = box(ax, x, CHUNK_Y, f"chunk {i}\nN/{N_CHUNKS} rows", "0.9")
        leaf = box(ax, x, LEAF_Y, "fit, keep\n2 x n/8", "#cfe3f7")
        arrow(ax, chunk, leaf)
        leaves.append(leaf)
    merges = []
    for start in range(0, N_CHUNKS, SPLIT_EVERY):
        group = leaves[start : start + SPLIT_EVERY]
        x = sum(leaf[0] for leaf in group) / len(group)
        merge = box(ax, x, MERGE_Y, "merge, fit, keep\n2 x n/2", "#cfe3f7")
        for leaf in group:
            arrow(ax, leaf, merge)
        merges.append(merge)
    root = box(ax, sum(chunk_xs) / N_CHUNKS, ROOT_Y, "merge, final fit:\nexactly n rows + row numbers", "#f7d9c4")
    for merge in merges:
        arrow(ax, merge, root)
    ax.text(chunk_xs[-1] + 0.9, LEAF_Y, "one task per chunk,\nin parallel on the workers", fontsize=8, va="center")
    ax.text(chunk_xs[-1] + 0.9, MERGE_Y, f"split_every={SPLIT_EVERY} groups\nper merge", fontsize=8, va="center")
    ax.text(chunk_xs[-1] + 0.9, ROOT_Y, "oversample=2: every task\nholds at most ~2n rows", fontsize=8, va="center")
    ax.set_xlim(-0.8, chunk_xs[-1] + 3.2)
    ax.set_ylim(0.4, 4.6)
    ax.axis("off")
    fig.tight_layout()
    fig.savefig(HERE / "merge_reduce.png", dpi=80)


if __name__ == "__main__":
    main()
