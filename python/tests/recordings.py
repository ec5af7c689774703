"""Writes input files of the converter's format for the tests: the typical recording with any
element changed and any sample bytes."""

import numpy as np

# Element type code: numpy type of the samples, width in bits.
SAMPLE_TYPES = {
    3: ("<u2", 16),
    4: ("<i2", 16),
    5: ("<u8", 64),
    6: ("<i8", 64),
    7: ("<f4", 32),
    8: ("<f8", 64),
}

SCALED = (b"1", b"3.0518509475997192E-04", b"1.250000000000000E-02")
UNSCALED = (b"0", b"1", b"0")


def typical_blocks(type_code, scaling):
    trafo, factor, offset = scaling
    width = str(SAMPLE_TYPES[type_code][1]).encode() if type_code in SAMPLE_TYPES else b"16"
    return [
        [b"|CF", b"2", b"@len", b"1"],
        [b"|CK", b"1", b"@len", b"1", b"1"],
        [b"|NO", b"1", b"@len", b"0", b"9", b"bench gen", b"3", b"1.0", b"0", b""],
        [b"|CG", b"1", b"@len", b"1", b"1", b"1"],
        [b"|CD", b"2", b"@len", b"1.000000000000000E-04", b"1", b"1", b"s", b"0", b"0", b"0"],
        [b"|NT", b"1", b"@len", b"20", b"12", b"2024", b"14", b"3", b"27.123456"],
        [b"|CC", b"1", b"@len", b"1", b"1"],
        [b"|CP", b"1", b"@len", b"1", b"2", str(type_code).encode(), width, b"0", b"0", b"1",
         b"0"],
        [b"|Cb", b"1", b"@len", b"1", b"0", b"1", b"1", b"0", b"10", b"0", b"10", b"1",
         b"2.500000000000000E-01", b"-1.000000000000000E+03", b"1.000000000000000E+03"],
        [b"|CR", b"1", b"@len", trafo, factor, offset, b"1", b"3", b"bar"],
        [b"|CN", b"1", b"@len", b"0", b"0", b"0", b"13", b"Pressure_Cyl1", b"0", b""],
    ]


def _joined(items):
    # items[0] is the key; element n of the block is items[n + 1].
    if len(items) > 2 and items[2] == b"@len":
        rest = b",".join(items[3:])
        items = items[:2] + [str(len(rest) + 1).encode()] + items[3:]
    return b",".join(items)


def recording(type_code=4, samples=b"", *, scaling=None, elements=None, separator=b";\r\n",
              tail=b";"):
    """The file's bytes. elements maps (key, index) to the text of that element, e.g.
    {(b"|CN", 6): b"Cylinder 1"}; indexes count from 0 after the key, as the converter does."""
    if scaling is None:
        scaling = SCALED if type_code == 4 else UNSCALED
    blocks = typical_blocks(type_code, scaling)
    for (key, index), text in (elements or {}).items():
        block = next(b for b in blocks if b[0] == key)
        while len(block) < index + 2:
            block.append(b"")
        block[index + 1] = text
    head = b"".join(_joined(block) + separator for block in blocks)
    return head + b"|CS,1," + str(len(samples)).encode() + b",1," + bytes(samples) + tail


def sample_bytes(type_code, values):
    return np.asarray(values, dtype=SAMPLE_TYPES[type_code][0]).tobytes()


def random_bytes(count, seed):
    return np.random.default_rng(seed).integers(0, 256, count, dtype=np.uint8).tobytes()


def expected_values(type_code, sample_data, scaling):
    """An independent decode: numpy's own conversion, then the product and the sum rounded
    separately."""
    _, factor, offset = scaling
    with np.errstate(invalid="ignore"):  # signalling NaNs come out quiet, as in the reader
        raw = np.frombuffer(sample_data, dtype=SAMPLE_TYPES[type_code][0]).astype(np.float64)
        return raw * np.float64(float(factor)) + np.float64(float(offset))


def same_doubles(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))
