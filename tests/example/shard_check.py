"""Independent reader of orbel_sharded_write output: regenerates every shard
from the seed and rank and checks the file and its index against them."""

import json
import os

import xxhash

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def shard_bytes(seed, rank, length):
    """Rank `rank`'s shard: little-endian splitmix64 words, cut to length."""
    key = mix64(seed ^ ((GAMMA * (rank + 1)) & MASK))
    words = (length + 7) // 8
    data = b"".join(
        mix64((key + GAMMA * i) & MASK).to_bytes(8, "little") for i in range(1, words + 1)
    )
    return data[:length]


def check_output(path, lengths, seed=None):
    """Asserts that `path` and `path`.index hold one shard per entry of
    `lengths`, back to back in rank order, each as its rank generated it.
    Returns the index."""
    with open(path + ".index", encoding="utf-8") as f:
        index = json.load(f)
    assert index["format"] == "orbel_sharded_write.index/2", index["format"]
    assert index["file"] == os.path.basename(path), index["file"]
    assert index["checksum"] == "xxh3_64", index["checksum"]
    assert index["world_size"] == len(lengths), (index["world_size"], lengths)
    assert index["total_bytes"] == sum(lengths), (index["total_bytes"], lengths)
    if seed is not None:
        assert index["seed"] == seed, (index["seed"], seed)
    assert os.path.getsize(path) == sum(lengths), (os.path.getsize(path), lengths)

    shards = index["shards"]
    assert [s["rank"] for s in shards] == list(range(len(lengths))), shards
    assert [s["length"] for s in shards] == lengths, shards
    offset = 0
    with open(path, "rb") as f:
        for shard in shards:
            rank = shard["rank"]
            assert shard["offset"] == offset, f"rank {rank} at {shard['offset']}, expected {offset}"
            f.seek(offset)
            got = f.read(shard["length"])
            want = shard_bytes(index["seed"], rank, shard["length"])
            assert got == want, f"rank {rank}: file bytes differ from the regenerated shard"
            checksum = xxhash.xxh3_64_hexdigest(want)
            assert shard["checksum"] == checksum, f"rank {rank}: {shard['checksum']} != {checksum}"
            offset += shard["length"]
    return index
