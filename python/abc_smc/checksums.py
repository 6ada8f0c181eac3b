"""The checksums a history carries from the schema that keeps them on
(CHECKSUMS_SCHEMA), computed as the program computes them, from what SQLite
holds: the CRC-32 of zlib of a canonical encoding of the values.

- a value: a tag and its bytes: b"n" for NULL; b"i" and the integer's 8
  bytes; b"r" and the binary64's 8 (a zero of either sign as +0); b"t" or
  b"b", the length's 8 bytes and the text's (UTF-8) or the blob's; every
  number little-endian;
- a row: its values in the table's order, but its column `checksum`;
- rows: each row in turn, then their count;
- an array: b"R" (reals) or b"I" (integers), the count's 8 bytes and each
  value's 8 bytes, as a value of that kind gives them.

The run row's checksum covers the run row; its settings_sum the setting and
observed tables (each ordered by its key); its final_sum the final sample;
each iteration's checksum its row; each checkpoint's its row, and its
population_sum the population stored under its iteration: the iteration,
the particles and the replicates, then birth, mutation, death, log weight,
hits, and the distances particle by particle, each particle's replicates in
turn; from SCALE_SUMS_SCHEMA on, then the rows of the table scale of its
iteration (ordered by statistic) and, for a finished run's final sample, the
rows of the table informed (ordered by quantity)."""

import struct
import zlib

CHECKSUMS_SCHEMA = 5
SCALE_SUMS_SCHEMA = 7


def value_bytes(value):
    if value is None:
        return b"n"
    if isinstance(value, int):
        return b"i" + struct.pack("<q", value)
    if isinstance(value, float):
        return b"r" + struct.pack("<d", 0.0 if value == 0 else value)
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return (b"t" if isinstance(value, str) else b"b") + struct.pack("<Q", len(data)) + data


def row_bytes(names, row):
    return b"".join(value_bytes(v) for name, v in zip(names, row) if name != "checksum")


def row_sum(names, row):
    """The checksum of one row, its columns' names beside its values."""
    return zlib.crc32(row_bytes(names, row))


def rows_sum(cursor, crc=0):
    """The CRC of every row a query gives, then their count, going on from
    `crc`."""
    names = [d[0] for d in cursor.description]
    count = 0
    for row in cursor:
        crc = zlib.crc32(row_bytes(names, row), crc)
        count += 1
    return zlib.crc32(value_bytes(count), crc)


def settings_sum(db):
    crc = rows_sum(db.execute("SELECT * FROM setting ORDER BY name"))
    return rows_sum(db.execute("SELECT * FROM observed ORDER BY type"), crc)


def array_bytes(values, integer):
    import numpy as np

    values = np.asarray(values)
    if integer:
        data = values.astype("<i8").tobytes()
    else:
        values = values.astype("<f8")
        data = np.where(values == 0, 0.0, values).astype("<f8").tobytes()
    return (b"I" if integer else b"R") + struct.pack("<Q", len(values)) + data


def population_sum(iteration, replicates, particles, distances, db=None, final=False):
    """The checksum of a stored population: `particles` its rows of birth,
    mutation, death, log_weight and hits by particle, `distances` its
    distances ordered by particle and replicate; with `db` (a history of
    SCALE_SUMS_SCHEMA on), what the file stores with it: its scales and, for
    the `final` sample, what it informs."""
    crc = zlib.crc32(value_bytes(int(iteration)) + value_bytes(len(particles))
                     + value_bytes(int(replicates)))
    for name in ("birth", "mutation", "death", "log_weight"):
        crc = zlib.crc32(array_bytes(particles[name].to_numpy(), False), crc)
    crc = zlib.crc32(array_bytes(particles["hits"].to_numpy(), True), crc)
    crc = zlib.crc32(array_bytes(distances["distance"].to_numpy(), False), crc)
    if db is not None:
        crc = rows_sum(db.execute("SELECT * FROM scale WHERE iteration = ? ORDER BY statistic",
                                  (int(iteration),)), crc)
        if final:
            crc = rows_sum(db.execute("SELECT * FROM informed ORDER BY quantity"), crc)
    return crc
