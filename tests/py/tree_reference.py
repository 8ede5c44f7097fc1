"""A straightforward segmentation tree, written for checking the package's trees.

Every candidate split rescans the node's rows with numpy and pandas, every correlation is
numpy's coefficient with the guarded rules (0.0 for fewer than two distinct values or a NaN
coefficient). It takes a complete configuration and grows recursively, so it is meant for
small tables. A split that keeps every row of a node on one side ends growth there.
"""
import numpy as np


def guarded_corr(x, y):
    x = np.asarray(x)
    y = np.asarray(y)
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    r = np.corrcoef(x, y)[0][1]
    return 0.0 if np.isnan(r) else float(r)


class Node:
    def __init__(self, tree, mask, depth, name):
        self.mask = mask
        self.depth = depth
        self.name = name
        self.children = []
        self.split_column = None
        self.split_items = []
        self.n = int(mask.sum())
        self.score = tree.node_score(mask)


class ReferenceTree:
    """kind: "skew", "proxy" or "correlation"; cfg: the completed configuration."""

    def __init__(self, kind, x, y, cfg, min_samples=2, max_depth=-1, mask=None, build=True):
        self.kind = kind
        self.x = x
        self.y = np.asarray(y)
        self.cfg = cfg
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.F = x.shape[1]
        cols = list(x.columns)
        sf = cfg.get("score_feature")
        self.sfi = cols.index(sf) if sf in cols else -1
        prot = cfg["protected"]
        if kind != "proxy":
            self.pidx = cols.index(prot)
            pcol = x[prot]
            self.priv = np.asarray(pcol == cfg["privileged"])
            self.unpriv = np.asarray(pcol == cfg["unprivileged"])
        if kind == "skew":
            self.pos = np.asarray(self.y == cfg["positive_class"])
        self.values = [x.iloc[:, j].to_numpy() for j in range(self.F)]
        if mask is None:
            mask = np.ones(len(x), dtype=bool)
        self.root = Node(self, mask, 0, "")
        if build:
            self.grow(self.root)

    # ---- scores -------------------------------------------------------------------------
    def skew(self, m):
        vp, vu = (m & self.priv).sum(), (m & self.unpriv).sum()
        vpp, vup = (m & self.priv & self.pos).sum(), (m & self.unpriv & self.pos).sum()
        u = vup / vu if vu > 0 else 0.0
        p = vpp / vp if vp > 0 else 0.0
        return abs(u - p)

    def side_score(self, m, skip=-1):
        if self.kind == "skew":
            return self.skew(m)
        if self.kind == "proxy":
            cols = [self.sfi] if self.sfi >= 0 else [j for j in range(self.F) if j != skip]
            vals = [abs(guarded_corr(self.values[j][m], self.y[m])) for j in cols]
        else:
            cols = [self.sfi] if self.sfi >= 0 else [j for j in range(self.F) if j != self.pidx]
            mp, mu = m & self.priv, m & self.unpriv
            vals = [abs(guarded_corr(self.values[j][mp], self.y[mp])
                        - guarded_corr(self.values[j][mu], self.y[mu])) for j in cols]
        return max(vals) if vals else 0.0

    def node_score(self, m):
        return self.side_score(m)

    # ---- split search -------------------------------------------------------------------
    def best_split(self, node):
        best, best_col, best_items = -np.inf, None, []
        names = list(self.x.columns)
        for col, name in enumerate(names):
            excluded = name == self.cfg["protected"] or name == self.cfg.get("score_feature")
            column = self.x.iloc[:, col]
            node_vals = column[node.mask]
            if name in self.cfg["categorical"] and not excluded:
                items = node_vals.unique()
                if len(items) <= 1:
                    continue
                score = 0.0
                for item in items:
                    m = node.mask & np.asarray(column == item)
                    skip = col if (self.kind == "proxy" and self.sfi < 0) else -1
                    score = max(self.side_score(m, skip), score)
                if score > best:
                    best, best_col, best_items = score, col, items
            elif name in self.cfg["continuous"] and not excluded:
                if len(node_vals.unique()) <= 1:
                    continue
                step = max(self.min_samples / node.n, 0.01)
                probs = [i * step for i in range(1, int(np.floor(1 / step)))]
                raw = node_vals.to_numpy()
                cuts = np.unique(np.quantile(raw, probs))
                if len(cuts) == 0:
                    cuts = [np.median(raw)]
                for v in cuts:
                    lhs = node.mask & np.asarray(column <= v)
                    rhs = node.mask & np.asarray(column > v)
                    if self.kind != "skew" and (lhs.sum() < 2 or rhs.sum() < 2):
                        score = 0.0
                    else:
                        score = max(self.side_score(rhs), max(self.side_score(lhs), 0.0))
                    if score > best:
                        best, best_col, best_items = score, col, [v]
        return best, best_col, best_items

    # ---- growth -------------------------------------------------------------------------
    def isleaf(self, node):
        return node.n < self.min_samples or node.score > self.cfg["threshold"]

    def grow(self, node):
        if self.isleaf(node):
            return
        score, col, items = self.best_split(node)
        node.split_column, node.split_items = col, items
        stop = ((self.min_samples > 0 and node.n < self.min_samples)
                or (self.max_depth > 0 and node.depth >= self.max_depth)
                or node.score == np.inf)
        if stop or score == 0.0 or col is None:
            return
        column = self.x.iloc[:, col]
        label = self.x.columns[col]
        if len(items) == 1:
            parts = [("<=", items[0], np.asarray(column <= items[0])),
                     (">", items[0], np.asarray(column > items[0]))]
        else:
            parts = [("=", v, np.asarray(column == v)) for v in items]
        masks = [node.mask & sel for _, _, sel in parts]
        if any(m.sum() == node.n for m in masks):
            return
        for (symbol, value, _), m in zip(parts, masks):
            cond = f"'{label}' {symbol} {value!s}"  # str: format() writes a float32 as a float
            child = Node(self, m, node.depth + 1, f"{node.name} and {cond}" if node.name else cond)
            if child.n >= self.min_samples:
                self.grow(child)
            node.children.append(child)

    def nodes(self):
        out, stack = [], [self.root]
        while stack:
            node = stack.pop()
            out.append(node)
            stack.extend(reversed(node.children))
        return out

    def segments(self):
        out = {}

        def visit(node):
            if node.score > self.cfg["threshold"] and node.n >= self.min_samples:
                out[node.name or "all"] = node.mask
                return
            for c in node.children:
                visit(c)

        visit(self.root)
        return out
