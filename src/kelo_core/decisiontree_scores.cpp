// kelo_core.decisiontree: the proxy, correlation and skew scores of the per-call path (each
// node scores through its own methods, so a subclass may override any of them).
#include "kelo_core/decisiontree_impl.hpp"

#include <vector>

namespace kelo::decisiontree {

// ---- proxy tree (per-call scores) ----------------------------------------------------------

py::object abscorr(py::handle a, py::handle b) { return utils_attr("abscorrcoef")(a, b); }
py::object safecorr(py::handle a, py::handle b) { return utils_attr("safecorrcoef")(a, b); }

py::ssize_t score_feature_position(py::object self) {
  // -1 when the score feature is not a column of x. The proxy and correlation scores then take the
  // largest value over the columns.
  return position_if_column(self.attr("x"), self.attr("score_feature"));
}

// Node column values and labels as numpy arrays (positional).
struct NodeData {
  py::object frame;               // x_mask (or x)
  py::object labels;              // y_mask (or y) as a numpy array
  std::vector<py::object> cols;   // cached columns as numpy arrays
  // The cache is sized to the frame's column count on first use, and each column is converted to
  // numpy at most once per NodeData. j must lie within that count, because the vector index is not
  // checked.
  py::object column(py::ssize_t j) {
    if (cols.empty()) cols.resize(static_cast<std::size_t>(len_of(frame.attr("columns"))));
    auto& c = cols[static_cast<std::size_t>(j)];
    if (!c) c = tree_columns::column_values(frame, py::int_(j)).attr("to_numpy")();
    return c;
  }
};

NodeData node_data(py::object self) {
  // x_mask and y_mask are read once. The labels are numeric, so they can be correlated.
  return NodeData{self.attr("x_mask"), tree_columns::number_values(self.attr("y_mask")), {}};
}

// Largest |r| over the columns (all but `skip`) on the rows `sel` (None: all rows).
py::object proxy_max(NodeData& d, py::ssize_t F, py::ssize_t skip, py::handle sel) {
  py::object best;
  for (py::ssize_t j = 0; j < F; ++j) {
    if (j == skip) continue;
    // None selects every row. Otherwise boolean indexing keeps only the selected rows of both
    // column and labels.
    py::object xs = sel.is_none() ? d.column(j) : d.column(j)[sel];
    py::object ys = sel.is_none() ? d.labels : d.labels[sel];
    py::object v = abscorr(xs, ys);
    // The first value seeds best. A strict comparison keeps the earliest column on ties.
    if (!best || greater(v, best)) best = v;
  }
  // 0.0 when no column was scored, for example F = 0, or a single column that is skipped.
  return best ? best : py::float_(0.0);
}

py::object proxy_side(NodeData& d, py::object self, py::ssize_t sfi, py::ssize_t skip,
                      py::handle sel) {
  // With a score feature, only that column is scored and skip is ignored.
  if (sfi >= 0) return abscorr(d.column(sfi)[sel], d.labels[sel]);
  return proxy_max(d, self.attr("number_of_features").cast<py::ssize_t>(), skip, sel);
}

py::object proxy_calculate_score(py::object self) {
  NodeData d = node_data(self);
  const py::ssize_t sfi = score_feature_position(self);
  if (sfi >= 0) return abscorr(d.column(sfi), d.labels);
  return proxy_max(d, self.attr("number_of_features").cast<py::ssize_t>(), -1, py::none());
}

py::object proxy_score_segment(py::object self, py::object acol, py::object segment) {
  // An integer segment is a row position, which numpy takes only within a C long.
  require_int_range("score_segment", "segment", segment);
  // Indexes the full x and y, not the node's rows, so segment is a mask or positions over all
  // rows.
  py::object sel = as_numpy(segment);
  py::object xs = tree_columns::column_values(self.attr("x"), acol).attr("to_numpy")()[sel];
  return abscorr(xs, tree_columns::number_values(self.attr("y"))[sel]);
}

py::object proxy_split_categorical(py::object self, py::object split_col_idx) {
  NodeData d = node_data(self);
  const py::ssize_t sfi = score_feature_position(self);
  py::object column = tree_columns::column_values(d.frame, split_col_idx);
  py::object score = py::float_(0.0);
  for (py::handle item : builtins_attr("list")(column.attr("unique")())) {
    py::object sel = bool_array(compare_eq(column, item), len_of(column));
    // The split column itself is skipped when scoring each value's rows. The result is the largest
    // side score, and never below 0.0. For example, values a and b give max(0.0, side(a),
    // side(b)).
    score = py_max(proxy_side(d, self, sfi, index_of(split_col_idx), sel), score);
  }
  return score;
}

py::object proxy_split_continuous(py::object self, py::object split_value,
                                  py::object split_col_idx) {
  NodeData d = node_data(self);
  py::object column = tree_columns::column_values(d.frame, split_col_idx);
  const py::ssize_t n = len_of(column);
  py::object lhs = bool_array(compare_le(column, split_value), n);
  py::object rhs = bool_array(compare_gt(column, split_value), n);
  py::object n_lhs = np().attr("sum")(lhs);
  py::object n_rhs = np().attr("sum")(rhs);
  if (debug_on()) {
    debug("LHS Split count = " + str(n_lhs) + ", RHS Split count = " + str(n_rhs));
  }
  py::int_ two(2);
  // A side with fewer than two rows scores 0.0. For example, one row at or below the value rejects
  // the split.
  if (greater(two, n_rhs) || greater(two, n_lhs)) return py::float_(0.0);
  const py::ssize_t sfi = score_feature_position(self);
  py::object score = py::float_(0.0);
  // Passing -1 means a continuous split does not skip its own column, unlike the categorical
  // split.
  for (py::handle side : {lhs, rhs}) score = py_max(proxy_side(d, self, sfi, -1, side), score);
  return score;
}

// ---- correlation tree (per-call scores) ----------------------------------------------------

py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2,
                         py::object acol) {
  py::object values = tree_columns::column_values(self.attr("x_mask"), acol).attr("to_numpy")();
  py::object labels = tree_columns::number_values(self.attr("y_mask"));
  // Both masks are over the node's rows. The result is the absolute gap between the two groups'
  // correlations on column acol.
  py::object m1 = np().attr("asarray")(amask1, "dtype"_a = "bool");
  py::object m2 = np().attr("asarray")(amask2, "dtype"_a = "bool");
  py::object r1 = safecorr(values[m1], labels[m1]);
  py::object r2 = safecorr(values[m2], labels[m2]);
  return abs_of(minus(r1, r2));
}

struct Groups {
  py::object priv, unpriv;  // boolean numpy arrays over the node's rows
};

Groups node_groups(py::object self, py::object frame) {
  // The protected column is looked up by label. A row equal to neither privileged nor unprivileged
  // falls in neither group.
  py::object prot = frame[self.attr("protected")];
  const py::ssize_t n = len_of(frame);
  return {bool_array(compare_eq(prot, self.attr("privileged")), n),
          bool_array(compare_eq(prot, self.attr("unprivileged")), n)};
}

py::object corr_column_max(py::object self, py::object mask_priv, py::object mask_unpriv,
                           py::ssize_t protected_idx, py::ssize_t sfi) {
  py::object diff = self.attr("corr_diff_abs");
  // With a score feature, only that column is compared, and protected_idx plays no part.
  if (sfi >= 0) return diff(mask_priv, mask_unpriv, py::int_(sfi));
  py::object best;
  const py::ssize_t F = self.attr("number_of_features").cast<py::ssize_t>();
  for (py::ssize_t j = 0; j < F; ++j) {
    if (j == protected_idx) continue;
    py::object v = diff(mask_priv, mask_unpriv, py::int_(j));
    if (!best || greater(v, best)) best = v;
  }
  return best ? best : py::float_(0.0);
}

py::ssize_t protected_position(py::object self) {
  // get_loc raises when the protected label is not a column of x.
  return self.attr("x").attr("columns").attr("get_loc")(self.attr("protected"))
      .cast<py::ssize_t>();
}

py::object corr_calculate_score(py::object self) {
  const py::ssize_t pidx = protected_position(self);
  Groups g = node_groups(self, self.attr("x_mask"));
  const py::ssize_t sfi = score_feature_position(self);
  return corr_column_max(self, g.priv, g.unpriv, pidx, sfi);
}

void corr_trace_score_feature(py::object self, py::ssize_t sfi) {
  if (sfi >= 0 && debug_on()) {
    debug("Scoring for feature " + str(self.attr("score_feature")) + " with index " +
          std::to_string(sfi));
  }
}

// The largest score of the node's rows restricted to each selection (boolean arrays over the
// node's rows), at least 0.0.
py::object corr_best_selection(py::object self, py::object frame,
                               const std::vector<py::object>& selections) {
  const py::ssize_t pidx = protected_position(self);
  const py::ssize_t sfi = score_feature_position(self);
  corr_trace_score_feature(self, sfi);
  Groups g = node_groups(self, frame);
  py::object score = py::float_(0.0);
  for (const py::object& sel : selections) {
    // Each selection is intersected with both groups before comparing. The best over all
    // selections is kept, with a floor of 0.0.
    score = py_max(corr_column_max(self, both(sel, g.priv), both(sel, g.unpriv), pidx, sfi),
                   score);
  }
  return score;
}

py::object corr_split_categorical(py::object self, py::object split_col_idx) {
  py::object frame = self.attr("x_mask");
  py::object column = tree_columns::column_values(frame, split_col_idx);
  py::object items = builtins_attr("list")(column.attr("unique")());
  std::vector<py::object> selections;
  for (py::handle item : items) {
    selections.push_back(bool_array(compare_eq(column, item), len_of(column)));
  }
  return corr_best_selection(self, frame, selections);
}

py::object corr_split_continuous(py::object self, py::object row_value, py::object split_col_idx) {
  py::object frame = self.attr("x_mask");
  py::object column = tree_columns::column_values(frame, split_col_idx);
  const py::ssize_t n = len_of(column);
  py::object lhs = bool_array(compare_le(column, row_value), n);
  py::object rhs = bool_array(compare_gt(column, row_value), n);
  py::int_ two(2);
  // Same two-row minimum per side as the proxy continuous split.
  if (greater(two, np().attr("sum")(rhs)) || greater(two, np().attr("sum")(lhs))) {
    return py::float_(0.0);
  }
  return corr_best_selection(self, frame, {lhs, rhs});
}

py::object corr_score_segment(py::object self, py::object acol, py::object segment) {
  py::object x = self.attr("x");
  // Uses the full x and y, so segment is a boolean mask over all rows, as get_segments produces.
  py::object sel = np().attr("asarray")(segment, "dtype"_a = "bool");
  Groups g = node_groups(self, x);
  py::object mp = both(sel, g.priv);
  py::object mu = both(sel, g.unpriv);
  py::object values = tree_columns::column_values(x, acol).attr("to_numpy")();
  py::object labels = tree_columns::number_values(self.attr("y"));
  return abs_of(minus(safecorr(values[mp], labels[mp]), safecorr(values[mu], labels[mu])));
}

// ---- skew tree (per-call scores) -----------------------------------------------------------

py::object skew_of(py::object self, py::object X, py::object Y, py::object S) {
  const py::ssize_t n = len_of(X);
  py::object sel = np().attr("asarray")(S, "dtype"_a = "bool");
  Groups g = node_groups(self, X);
  // A row is positive when its label equals positive_class.
  py::object positive = bool_array(compare_eq(Y, self.attr("positive_class")), n);
  py::object mp = both(sel, g.priv);
  py::object mu = both(sel, g.unpriv);
  py::object count = np().attr("count_nonzero");
  const auto vup = count(both(mu, positive)).cast<std::int64_t>();
  const auto vu = count(mu).cast<std::int64_t>();
  const auto vpp = count(both(mp, positive)).cast<std::int64_t>();
  const auto vp = count(mp).cast<std::int64_t>();
  // An empty group has rate 0. For example, 3 of 10 unprivileged positive (0.3) and 5 of 10
  // privileged positive (0.5) give 0.2. With no privileged rows the skew equals the unprivileged
  // rate.
  const double u = vu > 0 ? static_cast<double>(vup) / static_cast<double>(vu) : 0.0;
  const double p = vp > 0 ? static_cast<double>(vpp) / static_cast<double>(vp) : 0.0;
  return py::float_(std::fabs(u - p));
}

py::object skew_masked_segment(py::object self, py::object masked_segment) {
  // Over the node's rows, so masked_segment has one entry per row of x_mask.
  return skew_of(self, self.attr("x_mask"), self.attr("y_mask"), masked_segment);
}

py::object skew_score_segment(py::object self, py::object, py::object segment) {
  // The column argument is ignored, since the skew depends only on the rows selected.
  return skew_of(self, self.attr("x"), self.attr("y"), segment);
}

py::object skew_calculate_score(py::object self) {
  // Goes through score_segment, so an override applies. The column 0 is ignored by
  // skew_score_segment, and the node mask spans all rows of x.
  return self.attr("score_segment")(py::int_(0), self.attr("mask"));
}

void skew_trace(py::object self, py::handle col, py::handle value, py::handle score) {
  if (debug_on()) {
    debug("Scoring for split at feature " + str(label_at(self.attr("x"), col)) + " at value " +
          str(value) + " is " + str(score));
  }
}

py::object skew_split_categorical(py::object self, py::object split_col_idx) {
  py::object column = tree_columns::column_values(self.attr("x_mask"), split_col_idx);
  py::object score = py::float_(0.0);
  for (py::handle item : builtins_attr("list")(column.attr("unique")())) {
    py::object sel = bool_array(compare_eq(column, item), len_of(column));
    // Called through the instance, so a subclass's _score_masked_segment scores each value's rows.
    py::object ascore = self.attr("_score_masked_segment")(sel);
    skew_trace(self, split_col_idx, item, ascore);
    score = py_max(ascore, score);
  }
  return score;
}

py::object skew_split_continuous(py::object self, py::object split_value,
                                 py::object split_col_idx) {
  py::object column = tree_columns::column_values(self.attr("x_mask"), split_col_idx);
  const py::ssize_t n = len_of(column);
  py::object score = py::float_(0.0);
  // Both sides of the threshold are scored, and the larger one (at least 0.0) is returned.
  for (py::object side : {bool_array(compare_le(column, split_value), n),
                          bool_array(compare_gt(column, split_value), n)}) {
    py::object ascore = self.attr("_score_masked_segment")(side);
    skew_trace(self, split_col_idx, split_value, ascore);
    score = py_max(ascore, score);
  }
  return score;
}


}  // namespace kelo::decisiontree
