"""livefir's frequency response as `livefir-file --response` prints it, and
the numbers that the README and the figure state about it.

Plain Python (no numpy), so that the tests that read it need nothing else.
"""

import csv
import io
import subprocess

HEADER = ["frequency_hz", "gain_db", "phase_deg"]
# The treble: from here up the gain stays within a narrow band.
TREBLE_FROM_HZ = 2000.0


class Table:
    """The rows of the CSV: frequencies (Hz), gains (dB), phases (degrees)."""

    def __init__(self, frequencies, gains, phases):
        self.frequencies = frequencies
        self.gains = gains
        self.phases = phases

    @property
    def rate(self):
        """The sampling rate: twice the last row's frequency."""
        return 2.0 * self.frequencies[-1]

    def dc_gain(self):
        return self.gains[0]

    def crossings(self):
        """The band edges: the first row on the other side of 0 dB each time
        the gain passes it, as (frequency, 'down' or 'up')."""
        edges = []
        for i in range(1, len(self.gains)):
            before, after = self.gains[i - 1], self.gains[i]
            if before >= 0.0 > after:
                edges.append((self.frequencies[i], "down"))
            elif before < 0.0 <= after:
                edges.append((self.frequencies[i], "up"))
        return edges

    def dips(self):
        """The local minima below 0 dB, as (frequency, gain)."""
        found = []
        for i in range(1, len(self.gains) - 1):
            gain = self.gains[i]
            if gain < 0.0 and gain < self.gains[i - 1] and gain <= self.gains[i + 1]:
                found.append((self.frequencies[i], gain))
        return found

    def treble_range(self):
        """The lowest and the highest gain from TREBLE_FROM_HZ up."""
        band = [g for f, g in zip(self.frequencies, self.gains) if f >= TREBLE_FROM_HZ]
        return min(band), max(band)

    def delay_samples(self):
        """The group delay, in samples, from the unwrapped phase's slope
        between the first and the last row."""
        unwrapped = unwrap_degrees(self.phases)
        turns = (unwrapped[0] - unwrapped[-1]) / 360.0
        return turns * self.rate / (self.frequencies[-1] - self.frequencies[0])

    def group_delays(self):
        """The group delay, -dphi/domega, in samples, at each row but the
        first and the last, as (frequencies, delays): the phase's central
        difference over the two neighbouring rows. Each step between rows is
        taken modulo 180 degrees, so that neither a wrap of the printed phase
        (360) nor the half turn where the amplitude passes through zero and
        changes sign (180) counts as delay; that holds while the true step is
        under 90 degrees, for any delay below a quarter of the rate over the
        row spacing (11025 samples at one row per hertz)."""
        def step(i):
            return (self.phases[i] - self.phases[i - 1] + 90.0) % 180.0 - 90.0

        frequencies, delays = [], []
        for i in range(1, len(self.phases) - 1):
            turns = -(step(i) + step(i + 1)) / 360.0
            span = self.frequencies[i + 1] - self.frequencies[i - 1]
            frequencies.append(self.frequencies[i])
            delays.append(turns * self.rate / span)
        return frequencies, delays


def unwrap_degrees(phases):
    """The phases with their 360-degree jumps taken out."""
    out = []
    offset = 0.0
    previous = None
    for phase in phases:
        if previous is not None:
            step = phase - previous
            if step > 180.0:
                offset -= 360.0
            elif step < -180.0:
                offset += 360.0
        out.append(phase + offset)
        previous = phase
    return out


def parse(text):
    """The table from the CSV text; ValueError when it is not one."""
    reader = csv.reader(io.StringIO(text))
    rows = list(reader)
    if not rows or rows[0] != HEADER:
        raise ValueError("the first line is not %s" % ",".join(HEADER))
    if len(rows) < 3:
        raise ValueError("fewer than two rows")
    frequencies, gains, phases = [], [], []
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != 3:
            raise ValueError("line %d has %d fields, not 3" % (number, len(row)))
        f, g, p = (float(field) for field in row)
        if frequencies and f <= frequencies[-1]:
            raise ValueError("line %d: the frequencies do not rise" % number)
        frequencies.append(f)
        gains.append(g)
        phases.append(p)
    return Table(frequencies, gains, phases)


def from_tool(tool):
    """The table that `TOOL --response` prints."""
    result = subprocess.run([tool, "--response"], check=True, capture_output=True, text=True)
    return parse(result.stdout), result.stdout
