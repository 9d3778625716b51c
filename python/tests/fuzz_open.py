"""Feeds mutated copies of seed files through kestra.open and every page's
to_numpy; run in a subprocess by test_errors.py, so that a crash of the
interpreter shows as its exit status. Prints the count of inputs and of
kestra.Error raised.

usage: fuzz_open.py COUNT SEED_FILE..."""

import random
import sys
import warnings

import kestra


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randrange(1, 6)):
        how = rng.randrange(5)
        at = rng.randrange(len(data)) if data else 0
        if how == 0 and data:  # flip a bit
            data[at] ^= 1 << rng.randrange(8)
        elif how == 1 and data:  # a random byte
            data[at] = rng.randrange(256)
        elif how == 2:  # cut
            del data[at:]
        elif how == 3 and data:  # a run of bytes repeated or removed
            n = rng.randrange(1, 64)
            data[at:at] = data[at:at + n] if rng.randrange(2) else b""
            if rng.randrange(2):
                del data[at:at + n]
        elif how == 4 and len(data) > 4:  # an extreme 32-bit value, as a count or an offset
            value = rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, len(data), rng.randrange(1 << 32)])
            data[at:at + 4] = value.to_bytes(4, rng.choice(["little", "big"]))
    return bytes(data)


def main():
    count = int(sys.argv[1])
    seeds = [open(p, "rb").read() for p in sys.argv[2:]]
    rng = random.Random(20)
    errors = 0
    warnings.simplefilter("ignore", kestra.DataWarning)
    for n in range(count):
        data = mutate(seeds[n % len(seeds)], rng)
        try:
            doc = kestra.open(data, max_pels=1 << 24)
            for page in doc:
                rows, issues = page.to_numpy(packed=bool(n % 2), strict=False)
                assert rows.shape[0] == (page.height if page.decodable else 0) or page.height == 0
                if page.decodable and n % 7 == 0:
                    page.to_numpy(strict=True)
        except kestra.Error:
            errors += 1
    print(count, errors)


if __name__ == "__main__":
    main()
