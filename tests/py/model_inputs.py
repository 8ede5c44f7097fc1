"""Hands the three default model wrappers odd tables, and a few valid ones, as `x` of `fit` and
`predict` and odd labels as `y` of `fit`, and prints what each call did as one JSON line.

Run by test_model.py in a process of its own: the boosted-tree library ends the process on
some values it is handed unchecked. Writes the call in progress to the file named by the first
argument, so that the parent can name the call that ended the process.
"""
import json
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd

ROWS = 40


def training_table():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(ROWS, 3))
    return x, (x[:, 0] > 0).astype(int)


def codes(x):
    """A frame as the loader's encoding leaves it: integer codes beside numbers."""
    return pd.DataFrame({"a": pd.Categorical(np.where(x[:, 0] > 0, "u", "v")).codes,
                         "b": pd.array((x[:, 1] > 0).astype(int), dtype="Int64"), "c": x[:, 2]})


def held(values, *kinds):
    """`values` as a Series of objects, each made by the next of `kinds` in turn."""
    return pd.Series([kinds[i % len(kinds)](v) for i, v in enumerate(values)], dtype=object)


# name: (the value made from the training table, what `fit` does with it, what `predict` of a
# model fitted on the training table does with it); "ok": the estimator gets it.
CASES = {
    "None": (lambda x: None, "TypeError", "TypeError"),
    "empty text": (lambda x: "", "TypeError", "TypeError"),
    "file name": (lambda x: "table.csv", "TypeError", "TypeError"),
    "bytes": (lambda x: b"", "TypeError", "TypeError"),
    "number": (lambda x: 3, "TypeError", "TypeError"),
    "dict of columns": (lambda x: {"a": x[:, 0]}, "TypeError", "TypeError"),
    "object": (lambda x: object(), "TypeError", "TypeError"),
    "numpy number": (lambda x: np.float64(1.0), "ValueError", "ValueError"),
    "empty list": (lambda x: [], "ValueError", "ValueError"),
    "ragged lists": (lambda x: [[1.0, 2.0, 3.0], [1.0]], "ValueError", "ValueError"),
    "one column as a vector": (lambda x: x[:, 0], "ValueError", "ValueError"),
    "series": (lambda x: pd.Series(x[:, 0]), "ValueError", "ValueError"),
    "three dimensions": (lambda x: x[:, :, None], "ValueError", "ValueError"),
    "texts": (lambda x: np.full(x.shape, "a"), "TypeError", "TypeError"),
    "complex numbers": (lambda x: x.astype(complex), "TypeError", "TypeError"),
    "dates": (lambda x: np.zeros(x.shape, "datetime64[s]"), "TypeError", "TypeError"),
    "frame with a text column": (lambda x: codes(x).assign(a="u"), "TypeError", "TypeError"),
    "no rows": (lambda x: x[:0], "ValueError", "ValueError"),
    "frame without rows": (lambda x: codes(x).iloc[:0], "ValueError", "ValueError"),
    "fewer rows than labels": (lambda x: x[:10], "ValueError", "ok"),
    "more columns than fitted": (lambda x: np.hstack([x, x]), "ok", "ValueError"),
    "float table": (lambda x: x, "ok", "ok"),
    "float32 table": (lambda x: x.astype("float32"), "ok", "ok"),
    "integer table": (lambda x: (x * 10).astype(int), "ok", "ok"),
    "boolean table": (lambda x: x > 0, "ok", "ok"),
    "list of rows": (lambda x: x.tolist(), "ok", "ok"),
    "numbers as objects": (lambda x: x.astype(object), "ok", "ok"),
    "frame with a column of numbers as objects":
        (lambda x: codes(x).assign(c=x[:, 2].astype(object)), "ok", "ok"),
    "frame with a column of Decimals": (lambda x: codes(x).assign(c=held(x[:, 2], Decimal)),
                                        "ok", "ok"),
    "frame with a column of Fractions": (lambda x: codes(x).assign(c=held(x[:, 2], Fraction)),
                                         "ok", "ok"),
    "frame with a column of numpy integers of mixed widths":
        (lambda x: codes(x).assign(a=held(codes(x)["a"], np.int8, np.int64, np.uint16)),
         "ok", "ok"),
    "Decimals": (lambda x: held(x.ravel(), Decimal).to_numpy().reshape(x.shape), "ok", "ok"),
    "frame of codes": (codes, "ok", "ok"),
}
# name: (the labels made from the training labels, what `fit` on the training table does with
# them); "ok": the estimator gets them.
LABEL_CASES = {
    "None": (lambda y: None, "TypeError"),
    "number": (lambda y: 1, "TypeError"),
    "text": (lambda y: "y", "TypeError"),
    "dict": (lambda y: {"y": y}, "TypeError"),
    "0-d array": (lambda y: np.array(1), "ValueError"),
    "column vector": (lambda y: y[:, None], "ValueError"),
    "two columns": (lambda y: np.column_stack([y, y]), "ValueError"),
    "frame of one column": (lambda y: pd.DataFrame({"y": y}), "ValueError"),
    "fewer labels than rows": (lambda y: y[:10], "ValueError"),
    "more labels than rows": (lambda y: np.concatenate([y, y]), "ValueError"),
    "no labels": (lambda y: [], "ValueError"),
    "array": (lambda y: y, "ok"),
    "list": (lambda y: y.tolist(), "ok"),
    "tuple": (lambda y: tuple(y), "ok"),
    "series": (lambda y: pd.Series(y), "ok"),
    "numbers as objects": (lambda y: y.astype(object), "ok"),
    "booleans as objects": (lambda y: (y == 1).astype(object), "ok"),
    "texts and numbers as objects":
        (lambda y: np.array(["yes" if v else 0 for v in y], dtype=object), "TypeError"),
    "a boolean among numbers": (lambda y: np.array([True, *y[1:]], dtype=object), "ok"),
    "Decimals": (lambda y: held(y.tolist(), Decimal).to_numpy(), "ok"),
    "numpy integers of mixed widths": (lambda y: held(y, np.int8, np.uint64).to_numpy(), "ok"),
    "nothing but None": (lambda y: np.full(len(y), None), "TypeError"),
}
WRAPPERS = ["DefaultRandomForestClassifier", "DefaultLogisticRegression",
            "DefaultXGBoostClassifier"]


def new_model(name):
    from kelo_core import model

    m = getattr(model, name)()
    if "n_jobs" in m.model_architecture.get_params():
        m.model_architecture.set_params(n_jobs=1)  # thread pools are slow on a busy machine
    return m


def outcome(call):
    try:
        result = call()
    except (TypeError, ValueError) as error:
        return {"error": type(error).__name__, "message": str(error)}
    return {"error": None, "rows": None if result is None else len(result)}


def main():
    warnings.simplefilter("ignore")
    call_file = sys.argv[1]
    x, y = training_table()
    for wrapper in WRAPPERS:
        fitted = new_model(wrapper)
        fitted.fit(x, y)
        for case, (make, _, _) in CASES.items():
            value = make(x)
            with open(call_file, "w") as f:
                f.write(f"{wrapper}().fit({case})")
            model = new_model(wrapper)
            result = outcome(lambda: model.fit(value, y))
            if result["error"] is None:  # what it fitted on, it predicts
                result = outcome(lambda: model.predict(value))
            print(json.dumps({"wrapper": wrapper, "case": case, "call": "fit", **result}))
            with open(call_file, "w") as f:
                f.write(f"{wrapper}().predict({case}) after a fit")
            result = outcome(lambda: fitted.predict(value))
            print(json.dumps({"wrapper": wrapper, "case": case, "call": "predict", **result}))
        for case, (make, _) in LABEL_CASES.items():
            labels = make(y)
            with open(call_file, "w") as f:
                f.write(f"{wrapper}().fit(x, {case})")
            model = new_model(wrapper)
            result = outcome(lambda: model.fit(x, labels))
            if result["error"] is None:
                result = outcome(lambda: model.predict(x))
            print(json.dumps({"wrapper": wrapper, "case": case, "call": "fit labels", **result}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
