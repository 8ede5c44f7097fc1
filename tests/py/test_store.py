"""The key/value store: own keys, read-through parents, pipeline names, pickled form."""
import os
import pickle
import subprocess
import sys

import pytest

from conftest import BUILD_DIR
from kelo_core.store import NO_PICKLE_ITEMS, Store

# Longer waits for slower builds (the sanitizer run sets it).
TIMEOUT_FACTOR = float(os.environ.get("KELO_TEST_TIMEOUT_FACTOR", 1))


class Named:
    def __init__(self, name):
        self.name = name


def test_own_keys_defaults_and_misses():
    s = Store()
    with pytest.raises(AttributeError) as err:
        s.dataset
    assert err.value.args == ("dataset",)
    assert s.get("dataset", 7) == 7
    s.set_default("thresholds", [1])
    s.set_default("thresholds", [2])
    assert s.thresholds == [1]
    s.empty = None
    assert s.get("empty", "default") is None
    # members share the namespace with keys and always win
    s.set_default("get", 1)
    assert callable(s.get) and "get" not in s._db
    assert bool(Store()) is True
    del s.thresholds
    with pytest.raises(AttributeError) as err:
        del s.thresholds
    assert err.value.args == ("thresholds",)


def test_parent_chain_reads_through_and_never_writes_up():
    parent = Store()
    parent.data = [1, 2]
    child = Store(parent)
    grandchild = Store(child)
    assert grandchild.data is parent.data
    child.data = "own"
    assert child.data == "own" and parent.data == [1, 2] and grandchild.data == "own"
    del child.data
    assert child.data is parent.data
    with pytest.raises(AttributeError):
        del child.data  # an ancestor's key is never removed through a child
    parent.late = 3  # reads are live, nothing is cached
    assert grandchild.late == 3
    with pytest.raises(AttributeError) as err:
        grandchild.nowhere
    assert err.value.args == ("nowhere",)
    assert grandchild.get("nowhere", {}) == {}


def test_set_default_counts_an_ancestors_key_as_present():
    parent = Store()
    parent.tags = ["a"]
    child = Store(parent)
    child.set_default("tags", [])
    child.tags.append("b")
    assert parent.tags == ["a", "b"] and "tags" not in child._db


def test_pipeline_names_answer_with_the_store():
    parent = Store()
    parent.set_pipeline(Named("DataPipeline0042"))
    child = Store(parent)
    child.set_pipeline(Named("Child"))
    assert parent.datapipeline0042 is parent
    assert child.datapipeline0042 is parent and child.child is child
    with pytest.raises(AttributeError):
        parent.DataPipeline0042  # only the lower-cased name is answered
    parent.datapipeline0042 = "hidden"  # the name test comes before the own keys
    assert parent.datapipeline0042 is parent
    parent.set_pipeline(Named("Other"))
    assert parent.other is parent and parent.datapipeline0042 == "hidden"
    with pytest.raises(AttributeError):
        parent.child  # a parent never sees its children's names


# A key name whose comparison drops the store's pipeline name, which only the store holds, and
# lets the other side compare (as a text).
DROPPING_NAME = """
from kelo_core.store import Store


class FieldDroppingName(str):
    def __eq__(self, other):
        vars(s).pop("_pipeline_name", None)
        return NotImplemented

    __hash__ = str.__hash__


s = Store()
s._pipeline_name = "".join(["pipe", "line"])
s.key = 5
print(getattr(s, FieldDroppingName("key")), "_pipeline_name" in vars(s))
"""


def test_a_name_that_drops_the_pipeline_name_while_compared_still_finds_its_key():
    # In an interpreter of its own whose allocator overwrites what it frees: a pipeline name
    # read after it was freed fails there at once.
    env = {**os.environ, "PYTHONPATH": BUILD_DIR, "PYTHONMALLOC": "debug"}
    out = subprocess.run([sys.executable, "-c", DROPPING_NAME], capture_output=True, text=True,
                         env=env, stdin=subprocess.DEVNULL, timeout=120 * TIMEOUT_FACTOR)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["5", "False"]


def test_pickled_chain_leaves_out_the_heavy_keys_at_every_level():
    assert NO_PICKLE_ITEMS == {"dataset", "repaired_datasets", "model", "dataset_loader"}
    parent = Store()
    parent.dataset, parent.bias = object(), "sex"
    child = Store(parent)
    child.set_pipeline(Named("P"))
    child.model, child.tags = object(), ["t"]
    state = child.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert state["_db"] == {"tags": ["t"]} and state["_pipeline_name"] == "p"
    restored = pickle.loads(pickle.dumps(child))
    assert restored.tags == ["t"] and restored.bias == "sex" and restored.p is restored
    assert restored.get("model", None) is None and restored.get("dataset", None) is None
    assert child.model is not None and parent.dataset is not None
