"""DatasetLoader construction against the bare pandas and scikit-learn operations it has to
perform: label-encoding the categorical columns (LabelEncoder on their text form), reading
the values of the encoded table, and the seeded training/validation/test split. Measured on
the Adult table and on a synthetic table of 1,000,000 rows (12 numeric and 6 categorical
columns, two of which are the protected attribute and the label). Goal: ratio <= 1.5."""
import os
import time

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

from kelo_core import BiasParams, EncodeLabels, dataset_loader_from_pandas

HERE = os.path.dirname(os.path.abspath(__file__))
ADULT = os.path.join(HERE, "..", "..", "kelo_core_data", "sample_data", "adult.csv")


def synthetic(rows=1_000_000, seed=0):
    rng = np.random.default_rng(seed)
    data = {}
    for i in range(12):
        data[f"num{i}"] = rng.normal(size=rows) if i % 2 == 0 else rng.integers(0, 10**6, rows)
    data["sex"] = rng.choice(["Male", "Female"], rows)
    data["label"] = rng.choice(["yes", "no"], rows)
    for i in range(4):
        data[f"cat{i}"] = rng.choice([f"v{j}" for j in range(3 + 12 * i)], rows)
    return pd.DataFrame(data)


def bare(df, cat):
    """The least the loader must do: encode, read every value into one array, split."""
    encoded = {c: LabelEncoder().fit_transform(df[c].astype(str)) for c in cat}
    values = np.empty(df.shape)
    for j, c in enumerate(df.columns):
        values[:, j] = encoded[c] if c in encoded else df[c].to_numpy()
    rest, test = train_test_split(np.arange(len(values)), test_size=0.2, random_state=2)
    train, valid = train_test_split(rest, test_size=0.25, random_state=2)
    return values, train, valid, test


def best_times(fns, repeat):
    """Best time of each function; the functions take turns, so that a busy machine slows
    them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def measure(name, df, label, cat, bias_params, repeat):
    cont = [c for c in df.columns if c not in cat]

    def build():
        return dataset_loader_from_pandas(df, label, cat_col=cat, cont_col=cont,
                                          bias_params=bias_params, transforms=[EncodeLabels])

    ours, peer = best_times([build, lambda: bare(df, cat)], repeat)
    print(f"{name:<36} DatasetLoader {ours * 1e3:9.1f} ms | bare pandas+sklearn "
          f"{peer * 1e3:9.1f} ms | ratio {ours / peer:5.2f} (goal <= 1.5)")


if __name__ == "__main__":
    if os.path.exists(ADULT):
        adult = pd.read_csv(ADULT)
        cat = [c for c in adult.columns if adult[c].dtype == object]
        measure("adult (30,162 x 15)", adult, "income", cat,
                BiasParams("sex", "Male", "Female", ">50K", "<=50K"), repeat=20)
    big = synthetic()
    measure("synthetic (1,000,000 x 18)", big, "label",
            ["sex", "label", "cat0", "cat1", "cat2", "cat3"],
            BiasParams("sex", "Male", "Female", "yes", "no"), repeat=5)
