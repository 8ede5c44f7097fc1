"""The rebalancing of one segment written step by step with numpy (cell masks, positions,
Generator.choice per cell, row selection and concatenation): what resample_group must equal,
and the peer of its benchmark."""
import numpy as np


def numpy_resample(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    cells = [(protected == unpriv) & (label == pos), (protected == priv) & (label == pos),
             (protected == unpriv) & (label == neg), (protected == priv) & (label == neg)]
    rng = np.random.default_rng(seed=seed)
    indx = [np.where(c)[0] for c in cells]
    samples = []
    for a, b in ((0, 1), (2, 3)):
        n_a, n_b = len(indx[a]), len(indx[b])
        target = int(min(n_a, n_b) * (1 - ratio) + max(n_a, n_b) * ratio)
        if target > 0 and n_a > 0 and n_b > 0:
            samples += [rng.choice(indx[a], size=target, replace=True),
                        rng.choice(indx[b], size=target, replace=True)]
        else:
            samples += [indx[a], indx[b]]
    return (np.concatenate([data[s] for s in samples]),
            np.concatenate([label[s] for s in samples]),
            np.concatenate([protected[s] for s in samples]), tuple(samples))
