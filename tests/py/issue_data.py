"""Small datasets and stand-in pipelines for the issue analysis steps: a pipeline is an object
with a store and add_tag (all the steps reach), the dataset a kelo_core Dataset."""
import types

import numpy as np

from kelo_core import BiasParams, Dataset, Store

BIAS = BiasParams("sex", 1, 0, 1, 0)


def dataset(x, y, protected, names=None):
    x = np.asarray(x)
    names = names if names is not None else ["f%d" % i for i in range(x.shape[1])]
    col = {"features_col": names, "cat_col": [], "cont_col": names}
    y, protected = np.asarray(y), np.asarray(protected)
    return Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:1],
                   y_valid=y[:1], protected_valid=protected[:1], col=col)


def pipeline(data=None, segments=None, bias_metrics=None, store=None, bias=BIAS):
    store = store if store is not None else Store()
    if data is not None:
        store.dataset = data
    if segments is not None:
        store.segment_labels = segments
    if bias_metrics is not None:
        store.segment_bias_metrics = bias_metrics
    store.bias_params = bias
    p = types.SimpleNamespace(name="P", id=-1, store=store, tags=[])
    p.add_tag = p.tags.append
    return p


def random_case(seed, n=400, features=6, segments=8, nan=True):
    """Random numbers with the awkward cases mixed in: a constant column (0.1), an integer
    column, a missing value (unless `nan` is false), segments of no, one and two rows; integer
    labels and groups."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, features)) * rng.uniform(0.1, 1e3, size=features)
    x[:, 0] = 0.1
    x[:, 1] = np.round(x[:, 1])
    if nan:
        x[7, 2] = np.nan
    y = rng.integers(0, 2, size=n)
    protected = rng.integers(0, 2, size=n)
    masks = {}
    for s in range(segments):
        masks[s] = rng.random(n) < rng.uniform(0.01, 0.9)
    masks["empty"] = np.zeros(n, dtype=bool)
    masks["one"] = np.arange(n) == 3
    masks["two"] = np.isin(np.arange(n), [5, 9])
    return x, y, protected, masks


def corrcoef01(a, b):
    return np.corrcoef(a, b)[0][1]


def same(a, b):
    """Equal numbers, NaN equal to NaN."""
    return (np.isnan(a) and np.isnan(b)) if np.isnan(a) or np.isnan(b) else a == b
