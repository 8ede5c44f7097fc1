// The second half of DatasetLoader's construction (kelo_core.dataset_loader): the row
// positions of the training, validation and test parts, the protected and label columns taken
// out of the features, and the initial dataset, its history and the test data. Rows are
// gathered by the core straight from the table (or from a frame's columns in place).
#include "kelo_core/dataset_loader_impl.hpp"

#include "kelo/gather.hpp"
#include "kelo_core/utils.hpp"

namespace kelo::loader {
namespace {

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// `names` without its first entry equal to `name` (unchanged when there is none).
py::array without(py::array names, py::handle name) {
  auto pos = position_of(names, name);
  if (!pos) return names;
  return import("numpy").attr("delete")(names, *pos);
}

struct Part {
  py::object x, y, protected_;
};

// The table rows are read from: a 2-D array, or, for a data frame of plain numbers, its
// columns read in place (the frame's own array form would first copy all of its blocks into
// one). The columns then hold the element type the frame's array form would have.
struct Source {
  py::object data;
  py::dtype dtype;
  std::size_t rows = 0, cols = 0;
  py::object table = py::none();    // 2-D array, made on demand for a frame
  std::vector<py::array> columns;   // frame columns, each of `dtype` unless `as_double`
  bool as_double = false;           // float64 table: columns of other number types convert
  std::vector<core::ElementType> types;  // when as_double

  py::array as_table() {
    if (table.is_none()) table = import("numpy").attr("asarray")(data);
    return table;
  }
};

// The core's name for a number type in native byte order, if it has one.
std::optional<core::ElementType> element_type(const py::dtype& dt) {
  if (!dt.attr("isnative").cast<bool>()) return std::nullopt;
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  using E = core::ElementType;
  if (kind == 'f') {
    if (size == 4) return E::kFloat32;
    if (size == 8) return E::kFloat64;
    return std::nullopt;
  }
  const bool u = kind == 'u';
  if (kind != 'i' && !u) return std::nullopt;
  switch (size) {
    case 1: return u ? E::kUInt8 : E::kInt8;
    case 2: return u ? E::kUInt16 : E::kInt16;
    case 4: return u ? E::kUInt32 : E::kInt32;
    case 8: return u ? E::kUInt64 : E::kInt64;
    default: return std::nullopt;
  }
}

Source make_source(py::object data) {
  py::module_ np = import("numpy");
  Source s;
  s.data = data;
  if (is_frame(data)) {
    py::list dtypes;
    bool numbers = true;
    for (py::handle dt : data.attr("dtypes").attr("tolist")()) {
      const bool plain = py::isinstance(dt, np.attr("dtype")) &&
                         std::string("iuf").find(dt.attr("kind").cast<char>()) != std::string::npos;
      numbers = numbers && plain;
      dtypes.append(dt);
    }
    if (numbers && py::len(dtypes) > 0) {
      s.dtype = np.attr("result_type")(*dtypes);
      s.rows = py::len(data);
      s.cols = py::len(dtypes);
      s.as_double = s.dtype.equal(py::dtype::of<double>());
      py::object iloc = data.attr("iloc");
      const py::slice all{py::none(), py::none(), py::none()};
      for (std::size_t j = 0; j < s.cols; ++j) {
        py::array column = iloc[py::make_tuple(all, j)].attr("to_numpy")();
        std::optional<core::ElementType> type;
        if (s.as_double) type = element_type(column.dtype());
        if (type) {
          s.types.push_back(*type);  // converted while it is read
        } else if (!column.dtype().equal(s.dtype)) {
          column = column.attr("astype")(s.dtype);
          if (s.as_double) s.types.push_back(core::ElementType::kFloat64);
        } else if (s.as_double) {
          s.types.push_back(core::ElementType::kFloat64);
        }
        s.columns.push_back(column);
      }
      return s;
    }
  }
  py::array table = np.attr("asarray")(data);
  s.table = table;
  s.dtype = table.dtype();
  if (table.ndim() != 2) {
    raise(PyExc_ValueError, "'data' must be a two-dimensional table, not one of " +
                                std::to_string(table.ndim()) + " dimensions");
  }
  s.rows = static_cast<std::size_t>(table.shape(0));
  s.cols = static_cast<std::size_t>(table.shape(1));
  return s;
}

// A new array of `shape` filled by `fill(destination)`. Object elements are references:
// each one taken gains a reference.
template <typename Fill>
py::array gather_into(const py::dtype& dtype, std::vector<py::ssize_t> shape, Fill fill) {
  py::array out(dtype, shape);
  if (dtype.kind() != 'O') {
    void* dest = out.mutable_data();
    py::gil_scoped_release nogil;
    fill(dest);
    return out;
  }
  std::vector<PyObject*> taken(static_cast<std::size_t>(out.size()));
  fill(taken.data());
  auto** slots = static_cast<PyObject**>(out.mutable_data());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    PyObject* previous = slots[i];
    Py_XINCREF(taken[i]);
    slots[i] = taken[i];
    Py_XDECREF(previous);
  }
  return out;
}

// Rows `positions` of the table: the feature columns, the label and the protected value.
// Integer positions are read by the core (plain values or object references); anything else
// (boolean masks, positions of other types) is selected by numpy with its own rules.
Part select_rows(Source& src, py::object positions, const Int64Array& features,
                 std::int64_t label_pos, std::int64_t protected_pos) {
  py::module_ np = import("numpy");
  py::array idx = np.attr("asarray")(positions);
  if (idx.size() == 0) idx = np.attr("empty")(0, "dtype"_a = np.attr("intp"));
  const char kind = src.dtype.kind();
  const bool readable = kind != 'V' && (kind != 'O' || src.dtype.itemsize() == sizeof(PyObject*));
  if (readable && idx.ndim() == 1 && idx.dtype().kind() == 'i') {
    Int64Array rows = Int64Array::ensure(idx);
    const auto n = static_cast<std::size_t>(rows.size());
    const auto nf = static_cast<std::size_t>(features.size());
    const std::int64_t* r = rows.data();
    const auto elem = static_cast<std::size_t>(src.dtype.itemsize());
    const std::vector<py::ssize_t> x_shape{static_cast<py::ssize_t>(n),
                                           static_cast<py::ssize_t>(nf)};
    const std::vector<py::ssize_t> v_shape{static_cast<py::ssize_t>(n)};
    if (src.as_double) {
      auto view = [&](std::int64_t j) {
        const auto k = static_cast<std::size_t>(j);
        const py::array& c = src.columns.at(k);
        return core::TypedColumnView{c.data(), c.strides(0), src.types.at(k)};
      };
      std::vector<core::TypedColumnView> xs;
      for (py::ssize_t k = 0; k < features.size(); ++k) xs.push_back(view(features.at(k)));
      const core::TypedColumnView y = view(label_pos), p = view(protected_pos);
      const std::size_t m = src.rows;
      auto as_double = [&](const core::TypedColumnView* cols, std::size_t count) {
        return [=](void* o) {
          core::gather_columns_as_double(cols, count, m, r, n, static_cast<double*>(o));
        };
      };
      return {gather_into(src.dtype, x_shape, as_double(xs.data(), nf)),
              gather_into(src.dtype, v_shape, as_double(&y, 1)),
              gather_into(src.dtype, v_shape, as_double(&p, 1))};
    }
    if (!src.columns.empty()) {
      auto view = [&](std::int64_t j) {
        const py::array& c = src.columns.at(static_cast<std::size_t>(j));
        return core::ColumnView{c.data(), c.strides(0)};
      };
      std::vector<core::ColumnView> xs;
      for (py::ssize_t k = 0; k < features.size(); ++k) xs.push_back(view(features.at(k)));
      const core::ColumnView y = view(label_pos), p = view(protected_pos);
      const std::size_t m = src.rows;
      return {gather_into(src.dtype, x_shape,
                          [&](void* o) { core::gather_columns(xs.data(), nf, m, elem, r, n, o); }),
              gather_into(src.dtype, v_shape,
                          [&](void* o) { core::gather_columns(&y, 1, m, elem, r, n, o); }),
              gather_into(src.dtype, v_shape,
                          [&](void* o) { core::gather_columns(&p, 1, m, elem, r, n, o); })};
    }
    py::array table = src.as_table();
    const core::TableView view{table.data(), src.rows, src.cols, table.strides(0),
                               table.strides(1), elem};
    const std::int64_t* f = features.data();
    return {gather_into(src.dtype, x_shape, [&](void* o) { core::gather(view, r, n, f, nf, o); }),
            gather_into(src.dtype, v_shape,
                        [&](void* o) { core::gather(view, r, n, &label_pos, 1, o); }),
            gather_into(src.dtype, v_shape,
                        [&](void* o) { core::gather(view, r, n, &protected_pos, 1, o); })};
  }
  py::object selected = src.as_table()[idx];
  const py::slice all{py::none(), py::none(), py::none()};
  return {selected[py::make_tuple(all, features)],
          selected[py::make_tuple(all, label_pos)].attr("copy")(),
          selected[py::make_tuple(all, protected_pos)].attr("copy")()};
}

}  // namespace

void assemble(py::object self, py::object data, py::array names, py::array cat, py::array cont,
              py::object bias_params, py::object splits_arg, py::object name,
              py::handle dataset_cls) {
  py::module_ np = import("numpy");
  py::dict d = self.attr("__dict__");
  d["bias_params"] = bias_params;

  Source source = make_source(data);
  check_width(names, source.cols);
  py::object rows = py::int_(source.rows);
  py::object random_seed = d["random_seed"];

  // Row positions of the three parts.
  py::object splits;
  std::vector<py::object> positions;
  if (splits_arg.is_none()) {
    splits = py::list(py::make_tuple(0.6, 0.2, 0.2));
    for (auto& a : utils::split_positions(rows, splits, random_seed)) positions.push_back(a);
  } else if (PyList_Check(splits_arg[py::int_(0)].ptr())) {
    // Explicit row positions for each part; the proportions follow from their lengths.
    positions = unpack(splits_arg, 3);
    std::size_t total = 0;
    for (const auto& p : positions) total += py::len(p);
    if (total == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    py::list fractions;
    for (const auto& p : positions) {
      fractions.append(static_cast<double>(py::len(p)) / static_cast<double>(total));
    }
    splits = fractions;
  } else {
    splits = splits_arg[py::slice(py::none(), py::none(), py::none())];
    for (auto& a : utils::split_positions(rows, splits_arg, random_seed)) positions.push_back(a);
  }
  d["splits"] = splits;

  // The protected and label columns leave the features; the protected one goes first.
  py::object protected_name = bias_params.attr("protected");
  py::object label = d["label"];
  // Both names were found in names_col by the checks of the first half.
  const auto protected_pos = static_cast<std::int64_t>(position_of(names, protected_name).value());
  const auto label_pos = static_cast<std::int64_t>(position_of(names, label).value());
  py::array features = np.attr("delete")(names, py::make_tuple(protected_pos, label_pos));
  Int64Array feature_pos(static_cast<py::ssize_t>(features.size()));
  {
    auto out = feature_pos.mutable_unchecked<1>();
    py::ssize_t k = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(source.cols); ++i) {
      if (i != protected_pos && i != label_pos) out(k++) = i;
    }
  }
  cat = without(cat, protected_name);
  cont = without(cont, protected_name);
  cat = without(cat, label);
  cont = without(cont, label);

  Part train = select_rows(source, positions[0], feature_pos, label_pos, protected_pos);
  Part valid = select_rows(source, positions[1], feature_pos, label_pos, protected_pos);
  Part test = select_rows(source, positions[2], feature_pos, label_pos, protected_pos);

  py::dict col;
  col["features_col"] = features;
  col["cat_col"] = cat;
  col["cont_col"] = cont;
  // The selections are fresh arrays that nothing else refers to: the dataset owns them.
  py::object initial = dataset_cls(
      "x_train"_a = train.x, "y_train"_a = train.y, "protected_train"_a = train.protected_,
      "x_valid"_a = valid.x, "y_valid"_a = valid.y, "protected_valid"_a = valid.protected_,
      "col"_a = col, "history"_a = py::list(), "name"_a = name);
  d["initial_dataset"] = initial;
  py::list history;
  history.append(initial.attr("get_dataset_history")());
  d["history"] = history;
  d["test_data"] = py::make_tuple(test.x, test.y, test.protected_);
  d["repaired_datasets"] = py::list();
}

}  // namespace kelo::loader
