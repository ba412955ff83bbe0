#!/usr/bin/python3
"""Draws livefir's frequency response, gain and group delay, as an SVG figure.

    tools/plot-response.py [--tool LIVEFIR_FILE | --csv FILE] [-o OUT.svg]

The table is what `livefir-file --response` prints: by default that of
build/release/apps/livefir-file/livefir-file, or of --tool; --csv reads it
from a file instead (- for standard input). The figure goes to OUT.svg,
docs/response.svg by default (a name ending in .png gives a picture to look
at instead). It marks what the README states: the gain at
0 Hz, the 0 dB crossings (the edges of the cut band), the dips, the treble's
range, and below, on the same frequency axis, the group delay.

The SVG is the same bytes on every run from the same table with the same
matplotlib (Debian's python3-matplotlib): no date, a fixed hash salt for its
ids, the text drawn as paths, so that regenerating it shows whether the
committed figure still matches the filter.
"""

import argparse
import math
import subprocess
import sys
from pathlib import Path

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import response_table  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
DEFAULT_TOOL = REPO / "build/release/apps/livefir-file/livefir-file"
DEFAULT_OUT = REPO / "docs/response.svg"

GAIN_COLOUR = "#1f5fa8"
DELAY_COLOUR = "#b8530f"
EDGE_COLOUR = "#555555"
CUT_COLOUR = "#f2dcdc"


def tick(value):
    """A frequency as the axes show it: 500, 1k, 20k."""
    return ("%gk" % (value / 1000.0)) if value >= 1000.0 else ("%g" % value)


def hertz(value):
    """A frequency as the labels show it, to the hertz as the table has it."""
    return "%d Hz" % round(value)


def signed(value, decimals=1):
    """A gain with its sign and a real minus sign."""
    text = "%+.*f" % (decimals, value)
    return text.replace("-", "\u2212")


def draw(table, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    matplotlib.rcParams.update({
        "svg.hashsalt": "livefir-response",
        "svg.fonttype": "path",
        "font.family": "DejaVu Sans",
        "font.size": 10,
        "axes.titlesize": 11,
        "path.simplify": True,
    })

    rate = table.rate
    nyquist = table.frequencies[-1]
    edges = table.crossings()
    dips = table.dips()
    treble_low, treble_high = table.treble_range()
    delay = table.delay_samples()

    fig, (gain_axes, delay_axes) = plt.subplots(
        2, 1, figsize=(8.0, 6.6), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    fig.suptitle("livefir's filter at %d Hz: 101 integer taps over 10000" % round(rate),
                 fontsize=12)

    # Gain, on a logarithmic frequency axis: the shape lies below 2 kHz.
    low = 10.0
    freqs = [f for f in table.frequencies if f >= low]
    gains = [g for f, g in zip(table.frequencies, table.gains) if f >= low]
    gain_axes.set_xscale("log")
    gain_axes.set_xlim(low, nyquist)
    gain_axes.set_ylim(-6.5, 8.5)
    if len(edges) >= 2:
        gain_axes.axvspan(edges[0][0], edges[1][0], color=CUT_COLOUR, zorder=0, lw=0)
    gain_axes.axhline(0.0, color=EDGE_COLOUR, lw=0.8, ls="--", zorder=1)
    gain_axes.plot(freqs, gains, color=GAIN_COLOUR, lw=1.8, zorder=3)
    for frequency, direction in edges:
        gain_axes.axvline(frequency, color=EDGE_COLOUR, lw=0.9, ls=":", zorder=2)
        gain_axes.annotate("0 dB\n%s" % hertz(frequency), (frequency, 0.0),
                           xytext=(-6 if direction == "down" else 6, 10),
                           textcoords="offset points", fontsize=9,
                           ha="right" if direction == "down" else "left", va="bottom")
    for frequency, gain in dips:
        gain_axes.plot([frequency], [gain], marker="v", color=GAIN_COLOUR, ms=6, zorder=4)
        gain_axes.annotate("%s dB\n%s" % (signed(gain), hertz(frequency)), (frequency, gain),
                           xytext=(0, -12), textcoords="offset points", fontsize=9,
                           ha="center", va="top")
    gain_axes.annotate("%s dB at 0 Hz" % signed(table.dc_gain()), (low, table.dc_gain()),
                       xytext=(6, 8), textcoords="offset points", fontsize=9,
                       ha="left", va="bottom")
    treble_from = response_table.TREBLE_FROM_HZ
    gain_axes.annotate(
        "%s to %s dB\nfrom %g kHz up" % (signed(treble_low), signed(treble_high),
                                         treble_from / 1000.0),
        (math.sqrt(treble_from * nyquist), treble_high), xytext=(0, 8),
        textcoords="offset points", fontsize=9, ha="center", va="bottom")
    if len(edges) >= 2:
        gain_axes.text(math.sqrt(edges[0][0] * edges[1][0]), 7.6, "cut", ha="center",
                       va="center", fontsize=9, color="#8a3b3b")
    ticks = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]
    gain_axes.xaxis.set_major_locator(FixedLocator(ticks))
    gain_axes.xaxis.set_minor_locator(NullLocator())
    gain_axes.xaxis.set_major_formatter(FuncFormatter(lambda v, _: tick(v)))
    gain_axes.set_yticks(range(-6, 9, 2))
    gain_axes.grid(True, which="major", color="#dddddd", lw=0.6, zorder=0)
    gain_axes.set_ylabel("gain (dB)")
    gain_axes.set_title("gain", loc="left")

    # Group delay, on the same frequency axis: an FIR's delay as engineers
    # read it, flat when the phase is linear. The samples on the left, the
    # same in milliseconds on the right.
    delay_freqs, delays = table.group_delays()
    shown = [(f, d) for f, d in zip(delay_freqs, delays) if f >= low]
    delay_axes.plot([f for f, _ in shown], [d for _, d in shown], color=DELAY_COLOUR, lw=1.8,
                    zorder=3)
    for frequency, _ in edges:
        delay_axes.axvline(frequency, color=EDGE_COLOUR, lw=0.9, ls=":", zorder=2)
    top = 25.0 * math.ceil(2.0 * delay / 25.0) if delay > 0 else 100.0
    delay_axes.set_ylim(0.0, top)
    delay_axes.set_yticks([top * k / 4.0 for k in range(5)])
    delay_axes.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
    milliseconds = delay_axes.secondary_yaxis(
        "right", functions=(lambda s: 1000.0 * s / rate, lambda ms: ms * rate / 1000.0))
    milliseconds.set_yticks([0.5 * k for k in range(int(2.0 * 1000.0 * top / rate) + 1)])
    milliseconds.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
    milliseconds.set_ylabel("ms")
    delay_axes.xaxis.set_major_locator(FixedLocator(ticks))
    delay_axes.xaxis.set_minor_locator(NullLocator())
    delay_axes.xaxis.set_major_formatter(FuncFormatter(lambda v, _: tick(v)))
    delay_axes.grid(True, which="major", color="#dddddd", lw=0.6, zorder=0)
    delay_axes.annotate("%d samples (%.2f ms) at every frequency: linear phase"
                        % (round(delay), 1000.0 * delay / rate),
                        (math.sqrt(low * nyquist), delay), xytext=(0, 6),
                        textcoords="offset points", ha="center", va="bottom", fontsize=9)
    delay_axes.set_xlabel("frequency (Hz)")
    delay_axes.set_ylabel("samples")
    delay_axes.set_title("group delay", loc="left")

    fig.tight_layout()
    if str(out).endswith(".png"):
        fig.savefig(out, format="png", dpi=110)  # to look at; not committed
    else:
        fig.savefig(out, format="svg", metadata={"Date": None, "Creator": None})
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--tool", default=str(DEFAULT_TOOL),
                        help="the livefir-file to run with --response")
    source.add_argument("--csv", help="read the table from this file (- for standard input)")
    parser.add_argument("-o", "--output", default=str(DEFAULT_OUT), help="the SVG to write")
    args = parser.parse_args()
    try:
        if args.csv == "-":
            table = response_table.parse(sys.stdin.read())
        elif args.csv:
            table = response_table.parse(Path(args.csv).read_text())
        else:
            table, _ = response_table.from_tool(args.tool)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        sys.exit("plot-response: %s" % error)
    draw(table, args.output)


if __name__ == "__main__":
    main()
