"""JSON column serialiser: a run's metric results and issue summary (nested lists and dicts of
floats, numpy scalars and not-a-number values), against the same rules written in plain
Python (the peer)."""
import copy
import json
import math
import timeit

import numpy as np

from kelo_core.db.serializer import json_serializer


class PeerEncoder(json.JSONEncoder):
    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        return super().default(o)


def _walk(obj):
    if isinstance(obj, (list, tuple)):
        return [_walk(v) for v in obj]
    if isinstance(obj, dict):
        return {k: _walk(v) for k, v in obj.items()}
    if isinstance(obj, (float, np.floating)) and (math.isnan(obj) or math.isinf(obj)):
        return str(float(obj))
    return obj


def peer_serializer(obj):
    return json.dumps(_walk(copy.deepcopy(obj)), cls=PeerEncoder, allow_nan=False)


def payload(segments):
    rng = np.random.default_rng(3)
    return {
        "metrics": [{"accuracy": float(rng.random())} for _ in range(20)]
        + [{"equal_opportunity": np.float32(rng.random())}, {"demographic_parity": math.nan}],
        "issues": [{"segment": i, "feature": f"f{i % 7}", "count": np.int64(i * 3),
                    "score": float(rng.random()), "p_value": math.inf if i % 11 == 0 else 0.01,
                    "groups": [("A", float(rng.random())), ("B", float(rng.random()))]}
                   for i in range(segments)],
    }


def main():
    for segments in (10, 1000):
        value = payload(segments)
        assert json_serializer(value) == peer_serializer(value)
        times = {}
        for name, fn in (("kelo_core", json_serializer), ("plain Python", peer_serializer)):
            n = max(1, 20000 // segments)
            best = min(timeit.repeat(lambda: fn(value), number=n, repeat=5))
            times[name] = best / n * 1e6
        ratio = times["kelo_core"] / times["plain Python"]
        print(f"json_serializer, {segments} issue rows: {times['kelo_core']:.0f} us "
              f"(plain Python serialiser {times['plain Python']:.0f} us, ratio {ratio:.2f})")


if __name__ == "__main__":
    main()
