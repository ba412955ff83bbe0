#!/usr/bin/env python3
"""What the documents say about the filter's response is what the filter does.

    response_docs_test.py figure LIVEFIR_FILE SOURCE_DIR
        docs/response.svg is, byte for byte, what tools/plot-response.py
        draws from `LIVEFIR_FILE --response` (so a changed coefficient, or
        a changed plot, fails until the figure is drawn again).
    response_docs_test.py readme LIVEFIR_FILE SOURCE_DIR
        The README shows the figure at its top, and the numbers it gives
        for the response (the gain at 0 Hz, the 0 dB crossings, the dips
        and their frequencies, the treble's range, the delay) are those of
        `LIVEFIR_FILE --response`, rounded as the README rounds them.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(sys.argv[3]) if len(sys.argv) == 4 else None
if SOURCE is not None:
    # No __pycache__ in the source tree.
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(SOURCE / "tools/lib"))
    import response_table  # noqa: E402

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)


def figure(tool):
    committed = SOURCE / "docs/response.svg"
    with tempfile.TemporaryDirectory() as scratch:
        drawn = Path(scratch) / "response.svg"
        run = subprocess.run([str(SOURCE / "tools/plot-response.py"), "--tool", tool,
                              "-o", str(drawn)], capture_output=True, text=True)
        if run.returncode != 0:
            FAILURES.append("tools/plot-response.py failed (python3-matplotlib is in "
                            "tools/install-deps.sh):\n" + run.stderr)
            return
        check(committed.exists() and drawn.read_bytes() == committed.read_bytes(),
              "docs/response.svg is not what tools/plot-response.py draws from "
              "`livefir-file --response`: run tools/plot-response.py and commit the figure")


def one_decimal(value):
    return "%.1f" % value


def readme(tool):
    text = (SOURCE / "README.md").read_text()
    table, _ = response_table.from_tool(tool)

    # The figure, before the first section.
    top = text.split("\n## ", 1)[0]
    check(re.search(r"!\[[^\]]+\]\(docs/response\.svg\)", top) is not None,
          "the README does not show docs/response.svg above its first section")

    # The sentence about the response, its lines joined.
    flat = " ".join(text.split())
    match = re.search(r"The response[^:]*: (.*?)\. ", flat)
    if match is None:
        FAILURES.append("the README has no sentence 'The response...: ...'")
        return
    sentence = match.group(1)
    said_dc = re.findall(r"([+-]\d+\.\d) dB at 0 Hz", sentence)
    said_crossings = [int(f) for f in re.findall(r"0 dB near (\d+) Hz", sentence)]
    said_dips = [(int(f), g) for g, f in re.findall(r"(-\d+\.\d) dB \((\d+) Hz\)", sentence)]
    said_treble = re.findall(r"\+(\d+\.\d) dB to \+(\d+\.\d) dB from (\d+) kHz up", sentence)

    check(said_dc == ["+" + one_decimal(table.dc_gain())],
          "README: the gain at 0 Hz is %s, not %s"
          % ("%+.1f dB" % table.dc_gain(), said_dc))
    crossings = [int(f) for f, _ in table.crossings()]
    check(said_crossings == crossings,
          "README: the 0 dB crossings are at %s Hz, not %s" % (crossings, said_crossings))
    dips = [(int(f), one_decimal(g)) for f, g in table.dips()]
    check(said_dips == dips, "README: the dips are %s, not %s" % (dips, said_dips))
    low, high = table.treble_range()
    treble = [(one_decimal(low), one_decimal(high),
               "%g" % (response_table.TREBLE_FROM_HZ / 1000.0))]
    check(said_treble == treble,
          "README: from 2 kHz up the gain spans %s, not %s" % (treble, said_treble))

    delay = table.delay_samples()
    said_delay = re.findall(r"by the same (\d+) samples \((\d+\.\d) ms\)", flat)
    check(said_delay == [("%d" % round(delay), "%.1f" % (1000.0 * delay / table.rate))],
          "README: the delay is %.3f samples, not %s" % (delay, said_delay))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("figure", "readme"):
        sys.exit(__doc__)
    (figure if sys.argv[1] == "figure" else readme)(sys.argv[2])
    for failure in FAILURES:
        print("FAIL: " + failure)
    if FAILURES:
        sys.exit(1)
    print("response_docs_test %s: the documents agree with --response" % sys.argv[1])


if __name__ == "__main__":
    main()
