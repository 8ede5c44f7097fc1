"""Store reads: an own key, a key two parents up, and a miss through get(), against the same
store written in plain Python (the peer)."""
import timeit

from kelo_core.store import Store


class PyStore:
    """Peer: the same read rules in plain Python."""

    def __init__(self, parent_store=None):
        object.__setattr__(self, "_db", {})
        object.__setattr__(self, "_parent_store", parent_store)
        object.__setattr__(self, "_pipeline_name", None)

    def __setattr__(self, name, value):
        if name == "_pipeline_name":
            object.__setattr__(self, name, value)
        else:
            self._db[name] = value

    def __getattr__(self, name):
        if name == self._pipeline_name:
            return self
        if name in self._db:
            return self._db[name]
        if self._parent_store is not None:
            return getattr(self._parent_store, name)
        raise AttributeError(name)

    def get(self, name, default):
        try:
            return getattr(self, name)
        except AttributeError:
            return default


def chain(cls):
    top = cls()
    top.far = 1
    leaf = cls(cls(top))
    leaf.own = 2
    return leaf


def main():
    cases = {"own key": "s.own", "key two parents up": "s.far",
             "miss via get": "s.get('nowhere', None)"}
    for label, stmt in cases.items():
        times = {}
        for name, cls in (("kelo_core.Store", Store), ("plain Python", PyStore)):
            s = chain(cls)
            n = 200_000
            best = min(timeit.repeat(stmt, globals={"s": s}, number=n, repeat=5))
            times[name] = best / n * 1e9
        ratio = times["kelo_core.Store"] / times["plain Python"]
        print(f"store read, {label}: {times['kelo_core.Store']:.0f} ns "
              f"(plain Python store {times['plain Python']:.0f} ns, ratio {ratio:.2f})")


if __name__ == "__main__":
    main()
