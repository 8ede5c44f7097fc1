"""The JSON column serialiser: named floats, numpy scalars and the values JSON cannot hold."""
import datetime
import decimal
import json
import math
from collections import namedtuple

import numpy as np
import pytest

from kelo_core.db.serializer import (NumpyJsonEncoder, _walk_object_for_floats,
                                     json_serializer, substitute_named_floats)

NAN = float("nan")
INF = float("inf")
Point = namedtuple("Point", "x y")


@pytest.mark.parametrize("value, expected", [
    (12, 12),
    (NAN, "nan"),
    ([1, 2, 3, NAN, -INF, INF], [1, 2, 3, "nan", "-inf", "inf"]),
    ([1, 2, 3, [NAN, NAN, 6], 4], [1, 2, 3, ["nan", "nan", 6], 4]),
    ({1: "a", 2: NAN, 3: "b"}, {1: "a", 2: "nan", 3: "b"}),
    ({"results": [1, NAN, NAN, 9]}, {"results": [1, "nan", "nan", 9]}),
    ((1, 2, 3, NAN), [1, 2, 3, "nan"]),
    (Point(NAN, 1), ["nan", 1]),
    (np.float64("-inf"), "-inf"),
    # Every numpy float is treated like a host float (a float32 metric may be not-a-number).
    (np.float32("nan"), "nan"),
    ({"m": [np.float16("inf"), np.float32(0.5)]}, {"m": ["inf", np.float32(0.5)]}),
])
def test_named_floats_are_substituted(value, expected):
    for fn in (substitute_named_floats, _walk_object_for_floats):
        result = fn(value)
        assert result == expected
        assert type(result) is type(expected)


def test_the_callers_value_is_left_alone():
    value = {"a": [NAN, (1, NAN)], "b": {"c": INF}}
    json_serializer(value)
    assert math.isnan(value["a"][0]) and isinstance(value["a"][1], tuple)
    assert value["b"]["c"] == INF


@pytest.mark.parametrize("value, text", [
    ({"results": [1, NAN, NAN, 9]}, '{"results": [1, "nan", "nan", 9]}'),
    ({1: "a", 2: NAN}, '{"1": "a", "2": "nan"}'),
    ({"n": np.int64(3), "x": np.float32(0.5)}, '{"n": 3, "x": 0.5}'),
    ({"u": np.uint8(200), "f": np.float64(NAN)}, '{"u": 200, "f": "nan"}'),
    ([np.float32("nan"), np.float32("-inf")], '["nan", "-inf"]'),
    ({"ok": True, "no": False, "none": None, "f": 1.5}, '{"ok": true, "no": false, "none": null, "f": 1.5}'),
    ("Zoë", '"Zo\\u00eb"'),
    # a step's metric kept in the thresholds registry is written by its name
    ([("TargetLeakageStep", "issue_metric", np.corrcoef), ("P", "m", np.mean)],
     '[["TargetLeakageStep", "issue_metric", "corrcoef"], ["P", "m", "mean"]]'),
])
def test_json_text(value, text):
    assert json_serializer(value) == text
    assert json.loads(text) == json.loads(json_serializer(value))


@pytest.mark.parametrize("value", [
    np.array([1.0, 2.0]), {1, 2}, np.bool_(True), datetime.date(2020, 1, 1),
    decimal.Decimal("1.5"), object(), {(1, 2): "tuple key"},
])
def test_values_json_cannot_hold_are_refused(value):
    with pytest.raises(TypeError):
        json_serializer({"x": value})


def test_self_containing_and_too_deep_values_are_refused():
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError):
        json_serializer(loop)
    deep = []
    for _ in range(600):
        deep = [deep]
    with pytest.raises((ValueError, RecursionError)):
        json_serializer(deep)


def test_encoder_extends_the_standard_encoder():
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert json.dumps([np.int32(7), np.float64(0.25)], cls=NumpyJsonEncoder) == "[7, 0.25]"
