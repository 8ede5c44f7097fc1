// kelo_core.utils: column typing, row splitting, correlation coefficients, biased-group
// flagging, object files and the bundled sample data.
#include "kelo_core/utils.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "kelo/correlation.hpp"
#include "kelo/distinct.hpp"

namespace kelo {
namespace utils {
namespace {

// ---- correlation --------------------------------------------------------------------------

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A one-dimensional column of booleans or numbers as contiguous doubles (converted once, a
// float64 column without a copy); nullopt when numpy must decide what the values mean.
std::optional<DoubleArray> numeric_column(py::handle obj) {
  py::array a = py::array::ensure(obj);
  if (!a || a.ndim() != 1) return std::nullopt;
  const char kind = a.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return std::nullopt;
  return DoubleArray::ensure(a);
}

// The same steps through numpy itself, for columns that are not plain numbers.
double correlation_by_numpy(py::handle x, py::handle y, bool x_checked) {
  py::module_ np = import("numpy");
  if (!x_checked && py::len(np.attr("unique")(x)) < 2) return 0.0;
  if (py::len(np.attr("unique")(y)) < 2) return 0.0;
  py::object c = np.attr("corrcoef")(x, y)[py::make_tuple(0, 1)];
  if (np.attr("isnan")(c).cast<bool>()) return 0.0;
  return c.cast<double>();
}

double correlation(py::handle x, py::handle y) {
  auto xs = numeric_column(x);
  if (!xs) return correlation_by_numpy(x, y, false);
  const auto nx = static_cast<std::size_t>(xs->size());
  if (!core::has_two_distinct(xs->data(), nx)) return 0.0;  // y is not looked at
  auto ys = numeric_column(y);
  if (!ys) return correlation_by_numpy(x, y, true);
  const auto ny = static_cast<std::size_t>(ys->size());
  if (!core::has_two_distinct(ys->data(), ny)) return 0.0;
  if (nx != ny) {
    raise(PyExc_ValueError,
          "all the input array dimensions except for the concatenation axis must match "
          "exactly, but along dimension 1, the array at index 0 has size " +
              std::to_string(nx) + " and the array at index 1 has size " + std::to_string(ny));
  }
  double r;
  if (nx >= (1u << 14)) {
    py::gil_scoped_release nogil;
    r = core::pearson(xs->data(), ys->data(), nx);
  } else {
    r = core::pearson(xs->data(), ys->data(), nx);
  }
  return std::isnan(r) ? 0.0 : r;
}

// ---- column typing ------------------------------------------------------------------------

bool is_numeric_dtype_name(const std::string& name) {
  return name == "int16" || name == "int32" || name == "int64" || name == "float16" ||
         name == "float32" || name == "float64";
}

// The smallest count k with k / rows >= 0.001: a column is categorical when it holds fewer
// distinct values than that.
std::size_t few_values_cap(std::size_t rows) {
  const double n = static_cast<double>(rows);
  auto k = static_cast<std::size_t>(std::ceil(0.001 * n));
  while (static_cast<double>(k) / n < 0.001) ++k;
  while (k > 0 && static_cast<double>(k - 1) / n >= 0.001) --k;
  return k;
}

// min(distinct values of a numeric column, cap); the column may be a strided view.
std::size_t count_distinct(py::array col, std::size_t cap) {
  if (col.dtype().kind() == 'f' && col.itemsize() == 2) {
    col = col.attr("astype")("float64");
  }
  const auto n = static_cast<std::size_t>(col.shape(0));
  const auto stride = static_cast<std::ptrdiff_t>(col.strides(0));
  const void* p = col.data();
  const char kind = col.dtype().kind();
  switch (kind == 'f' ? -static_cast<int>(col.itemsize()) : static_cast<int>(col.itemsize())) {
    case 2: return core::count_distinct_capped(static_cast<const std::int16_t*>(p), n, stride, cap);
    case 4: return core::count_distinct_capped(static_cast<const std::int32_t*>(p), n, stride, cap);
    case 8: return core::count_distinct_capped(static_cast<const std::int64_t*>(p), n, stride, cap);
    case -4: return core::count_distinct_capped(static_cast<const float*>(p), n, stride, cap);
    case -8: return core::count_distinct_capped(static_cast<const double*>(p), n, stride, cap);
    default: break;
  }
  throw std::logic_error("unexpected numeric column type");
}

[[noreturn]] void raise_division_by_zero() { raise(PyExc_ZeroDivisionError, "division by zero"); }

py::array text_array(const py::list& names) {
  return import("numpy").attr("array")(names, "dtype"_a = py::str().get_type());
}

// A count written with thousands separators, as in "1,500".
std::string grouped(std::size_t n) { return str(builtins_attr("format")(n, ",")); }

}  // namespace

std::string typed_continuous_because(py::object data, std::size_t position) {
  const py::slice all{py::none(), py::none(), py::none()};
  py::object column;
  if (py::isinstance(data, import("pandas").attr("DataFrame"))) {
    column = data.attr("iloc")[py::make_tuple(all, position)];
  } else if (py::isinstance<py::array>(data)) {
    column = data[py::make_tuple(all, position)];
  } else {
    return "";
  }
  if (!is_numeric_dtype_name(str(column.attr("dtype")))) return "";
  const auto rows = static_cast<std::size_t>(py::len(column));
  if (rows == 0) return "";
  py::array values = py::hasattr(column, "to_numpy") ? column.attr("to_numpy")() : column;
  const std::size_t distinct = count_distinct(values, rows);
  if (distinct < few_values_cap(rows)) return "";  // typed categorical
  return grouped(distinct) + (distinct == 1 ? " distinct value in " : " distinct values in ") +
         grouped(rows) + " rows; a column of numbers is typed categorical only when it has "
         "fewer than one distinct value per 1,000 rows";
}

py::tuple guess_cont_cat_col(py::object data, py::object names_col) {
  py::list cat;
  if (py::isinstance(data, import("pandas").attr("DataFrame"))) {
    const auto rows = py::len(data);
    py::object columns = data.attr("columns");
    const auto ncols = py::len(columns);
    if (rows == 0 && ncols > 0) raise_division_by_zero();
    const std::size_t cap = rows ? few_values_cap(rows) : 0;
    py::object iloc = data.attr("iloc");
    for (std::size_t i = 0; i < ncols; ++i) {
      py::object col = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
      // A column that is not of a numeric type is categorical whatever its values.
      if (!is_numeric_dtype_name(str(col.attr("dtype")))) {
        cat.append(columns[py::int_(i)]);
        continue;
      }
      if (count_distinct(col.attr("to_numpy")(), cap) < cap) cat.append(columns[py::int_(i)]);
    }
  } else if (py::isinstance<py::array>(data)) {
    py::object shape = data.attr("shape");
    const auto rows = shape[py::int_(0)].cast<std::size_t>();
    const auto ncols = shape[py::int_(1)].cast<std::size_t>();
    if (rows == 0 && ncols > 0) raise_division_by_zero();
    if (is_numeric_dtype_name(str(data.attr("dtype")))) {
      const std::size_t cap = rows ? few_values_cap(rows) : 0;
      py::array arr = data;
      for (std::size_t i = 0; i < ncols; ++i) {
        py::array col = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        if (count_distinct(col, cap) < cap) cat.append(names_col[py::int_(i)]);
      }
    } else {
      // Text or objects: every column is categorical.
      cat = py::list(names_col);
    }
  }

  // Each name once, in the order first seen.
  py::set seen;
  py::list categorical, continuous;
  for (py::handle name : cat) {
    if (seen.contains(name)) continue;
    seen.add(name);
    categorical.append(name);
  }
  const py::set cat_names = seen;
  py::set cont_seen;
  for (py::handle name : py::iter(names_col)) {
    if (cat_names.contains(name) || cont_seen.contains(name)) continue;
    cont_seen.add(name);
    continuous.append(name);
  }
  return py::make_tuple(text_array(categorical), text_array(continuous));
}

std::array<py::array, 3> split_positions(py::object n_rows, py::object splits,
                                         py::object random_seed) {
  py::module_ np = import("numpy");
  py::object train_test_split = import("sklearn.model_selection").attr("train_test_split");
  py::object p_valid = splits[py::int_(1)];
  py::object p_test = splits[py::int_(2)];
  if (p_test.not_equal(py::int_(0))) {
    py::tuple outer = train_test_split(np.attr("arange")(n_rows), "test_size"_a = p_test,
                                       "random_state"_a = random_seed);
    py::object remaining = py::int_(1) - p_test;
    py::object adjusted = p_valid / remaining;
    py::tuple inner = train_test_split(outer[0], "test_size"_a = adjusted,
                                       "random_state"_a = random_seed);
    return {inner[0].cast<py::array>(), inner[1].cast<py::array>(),
            outer[1].cast<py::array>()};
  }
  // Without a test share the table's last row serves as the test data.
  py::object last = n_rows - py::int_(1);
  py::tuple parts = train_test_split(np.attr("arange")(last), "test_size"_a = p_valid,
                                     "random_state"_a = random_seed);
  return {parts[0].cast<py::array>(), parts[1].cast<py::array>(),
          np.attr("array")(py::make_tuple(last), "dtype"_a = np.attr("intp"))};
}

namespace {

// ---- object files and sample data -------------------------------------------------------

// Temporary files of a save are named "<target>.<16 hex digits>.tmp"; a save holds an
// exclusive lock on its own for as long as it writes.
constexpr int kTempHexDigits = 16;
constexpr double kEmptyTempAgeSeconds = 60;

// Removes the temporary files that earlier saves of `target` left behind (a process killed
// while writing). A file whose lock can be taken belongs to no running save.
void remove_stale_temp_files(const py::object& target) {
  py::module_ os = import("os");
  py::module_ fcntl = import("fcntl");
  py::object dir = os.attr("path").attr("dirname")(target);
  py::object base = os.attr("path").attr("basename")(target);
  const std::string prefix = str(base) + ".";
  py::object entries;
  try {
    entries = os.attr("listdir")(truthy(dir) ? dir : py::str("."));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return;  // the save itself reports an unusable folder
    throw;
  }
  for (py::handle entry : entries) {
    if (!py::isinstance<py::str>(entry)) continue;
    const std::string n = entry.cast<std::string>();
    if (n.size() != prefix.size() + kTempHexDigits + 4 || n.compare(0, prefix.size(), prefix) ||
        n.compare(n.size() - 4, 4, ".tmp"))
      continue;
    const std::string digits = n.substr(prefix.size(), kTempHexDigits);
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    py::object file = os.attr("path").attr("join")(dir, entry);
    try {
      py::object fd = os.attr("open")(file, os.attr("O_RDONLY") | os.attr("O_NOFOLLOW"));
      try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
        // A save locks its file just after creating it: an empty file may be one that a
        // running save has not locked yet, unless it is old.
        py::object st = os.attr("fstat")(fd);
        if (st.attr("st_size").cast<long long>() > 0 ||
            import("time").attr("time")().cast<double>() - st.attr("st_mtime").cast<double>() >
                kEmptyTempAgeSeconds)
          os.attr("unlink")(file);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
          os.attr("close")(fd);
          throw;
        }
      }
      os.attr("close")(fd);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;  // gone meanwhile, or not ours to open
    }
  }
}

void save_obj(py::object obj, py::object name, py::object path) {
  // Written to a fresh file beside the target and renamed over it: a failed pickling leaves
  // an earlier file of that name as it was, and no temporary file stays behind.
  py::object target = path + name + py::str(".pkl");
  py::module_ os = import("os");
  remove_stale_temp_files(target);
  // The new file takes the old one's mode; it is made for its owner alone until then, so its
  // contents are never open to more than the old file's were.
  py::object old_mode = py::none();
  try {
    old_mode = import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  py::object tmp = target + py::str(".") +
                   import("secrets").attr("token_hex")(kTempHexDigits / 2) + py::str(".tmp");
  py::object fd = os.attr("open")(tmp, os.attr("O_WRONLY") | os.attr("O_CREAT") |
                                           os.attr("O_EXCL") | os.attr("O_NOFOLLOW"),
                                  old_mode.is_none() ? 0666 : 0600);
  py::object f = py::none();
  try {
    import("fcntl").attr("flock")(fd, import("fcntl").attr("LOCK_EX"));
    f = os.attr("fdopen")(fd, "wb");
    import("pickle").attr("dump")(obj, f, "protocol"_a = 4);
    f.attr("flush")();
    if (!old_mode.is_none()) os.attr("fchmod")(fd, old_mode);
    os.attr("fsync")(fd);
    os.attr("replace")(tmp, target);
    f.attr("close")();
  } catch (...) {
    // Cleanup must not hide the error that brought us here (any error: an interrupt too).
    py::error_scope keep;
    PyObject* r = f.is_none() ? PyObject_CallMethod(os.ptr(), "close", "O", fd.ptr())
                              : PyObject_CallMethod(f.ptr(), "close", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    if ((r = PyObject_CallMethod(os.ptr(), "unlink", "O", tmp.ptr()))) Py_DECREF(r);
    else PyErr_Clear();
    throw;
  }
}

py::object load_obj(py::object name, py::object path) {
  py::object file = path / (name + py::str(".pkl"));
  return with_context(builtins_attr("open")(file, "rb"), [](py::object f) -> py::object {
    return import("pickle").attr("load")(f);
  });
}

py::object sample_data_path(py::object folder_name) {
  py::object file = import("sys").attr("modules")[kPackage].attr("__file__");
  py::object path = import("pathlib").attr("Path")(file);
  if (path.attr("name").attr("endswith")(".py").cast<bool>()) {
    return py::object(path.attr("parent")) / folder_name;
  }
  return py::object(path.attr("parent")) / py::str(kPackage) / folder_name;
}

py::object load_sample(py::module_ utils, py::object filename) {
  py::object folder = utils.attr("_get_sample_data_path")();
  if ((folder / (filename + py::str(".pkl"))).attr("exists")().cast<bool>()) {
    filename = filename + py::str(".pkl");
  } else if ((folder / (filename + py::str(".csv"))).attr("exists")().cast<bool>()) {
    filename = filename + py::str(".csv");
  }
  const bool pickled = filename.attr("endswith")(".pkl").cast<bool>();
  const bool csv = filename.attr("endswith")(".csv").cast<bool>();
  return with_context(builtins_attr("open")(folder / filename, "rb"),
                      [&](py::object f) -> py::object {
                        if (pickled) return import("pickle").attr("load")(f);
                        if (csv) return import("pandas").attr("read_csv")(f);
                        // Any other sample is handed back as its raw bytes.
                        return f.attr("read")();
                      });
}

// What flag_biased_groups ranks: the groups with a value (NaN left out, in the mapping's
// order), and how many of them it may flag, the integer part of their number x cutoff.
struct Ranking {
  py::dict groups;
  py::object room;
};

Ranking ranking(py::object metric_group, py::object cutoff) {
  py::object isnan = import("numpy").attr("isnan");
  Ranking r;
  for (py::handle item : metric_group.attr("items")()) {
    py::object label = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    const bool nan = PyFloat_Check(value.ptr()) ? std::isnan(PyFloat_AS_DOUBLE(value.ptr()))
                                                : truthy(isnan(value));
    if (!nan) r.groups[label] = value;
  }
  r.room = builtins_attr("int")(py::int_(py::len(r.groups)) * cutoff);
  return r;
}

py::list flag_biased_groups(py::object metric_group, py::object cutoff) {
  const Ranking r = ranking(metric_group, cutoff);
  py::list ranked = builtins_attr("sorted")(r.groups, "key"_a = r.groups.attr("__getitem__"),
                                            "reverse"_a = true);
  py::list top = ranked[builtins_attr("slice")(py::none(), r.room)];
  py::list flagged;
  for (py::handle label : top) {
    if (r.groups[label].cast<py::object>() > py::int_(0)) flagged.append(label);
  }
  return flagged;
}

void init_utils(py::module_&) {
  py::module_ m = module("utils");
  py::handle mh = m;

  {
    // The two coefficients are the segmentation trees' inner loop: plain native functions,
    // without a documentation text.
    py::options opts;
    opts.disable_function_signatures();
    m.attr("abscorrcoef") = function(
        "abscorrcoef", [](py::object x, py::object y) { return std::fabs(correlation(x, y)); },
        py::arg("x"), py::arg("y"), py::scope(m));
    m.attr("safecorrcoef") = function(
        "safecorrcoef", [](py::object x, py::object y) { return correlation(x, y); },
        py::arg("x"), py::arg("y"), py::scope(m));
  }

  def_function(m, "guess_cont_cat_col", &guess_cont_cat_col,
               "Function attempts to guess which columns have categorical data and which    "
               "ones have continuous data",
               py::arg("data") = py::none(), py::arg("names_col") = py::none());

  def_function(
      m, "split_dataset",
      [](py::object df, py::object splits, py::object random_seed) -> py::tuple {
        auto parts = split_positions(py::int_(py::len(df)), splits, random_seed);
        py::object tuple = builtins_attr("tuple");
        return py::make_tuple(tuple(parts[0].attr("tolist")()), tuple(parts[1].attr("tolist")()),
                              tuple(parts[2].attr("tolist")()));
      },
      "Split a dataset into train/test pairs\n\n"
      "Returns the row positions of the training, validation and test parts; splits[1] and\n"
      "splits[2] are the validation and test proportions, the training part takes the rest.",
      py::arg("df"), py::arg("splits"), py::arg("random_seed"));

  def_function(m, "save_obj", &save_obj, py::arg("obj"), py::arg("name"), py::arg("path"));
  def_function(m, "load_obj", &load_obj, py::arg("name"), py::arg("path"));

  def_function(m, "flag_biased_groups", &flag_biased_groups,
               "Return the labels of the most biased groups, most biased first.\n\n"
               "metric_group: mapping from a group label to\n"
               "    100 * (result_privileged_group - result_unprivileged_group)\n"
               "    RankBiasedSegmentsStep passes the plain difference\n"
               "    result_privileged_group - result_unprivileged_group: only the sign and\n"
               "    the order of the values are used, so either scale flags the same groups.\n"
               "cutoff: the fraction of the groups with a value that may be flagged; of\n"
               "    those, only groups with a positive value are returned.",
               py::arg("metric_group"), py::arg("cutoff"));

  def_function(
      m, "flag_room",
      [](py::object metric_group, py::object cutoff) {
        const Ranking r = ranking(metric_group, cutoff);
        return py::make_tuple(py::len(r.groups), r.room);
      },
      "How many groups flag_biased_groups ranks, and how many of them it may flag.\n\n"
      "Returns (ranked, room): ranked is the number of groups with a value (NaN left out),\n"
      "room the integer part of ranked * cutoff. Among fewer than 1 / cutoff groups the room\n"
      "is 0: nothing can be flagged, whatever the values.",
      py::arg("metric_group"), py::arg("cutoff"));

  def_function(m, "_get_sample_data_path", &sample_data_path,
               "Return the folder in which the sample data lives\n\n"
               "The folder lies inside the package directory kelo_core.",
               py::arg("folder_name") = "sample_data");

  def_function(
      m, "load_sample", [mh](py::object filename) {
        return load_sample(py::reinterpret_borrow<py::module_>(mh), filename);
      },
      "Load example data from the sample data folder\n\n"
      "A csv or pkl file is processed before it is returned: a pkl file gives the stored\n"
      "object itself, a csv file a pandas DataFrame.\n\n"
      "filename: the name of the sample file; only the file name, not the full path, with or\n"
      "    without its extension.\n\n"
      "Returns the item loaded from disk.",
      py::arg("filename"));
}

}  // namespace
}  // namespace utils

KELO_MODULE_INIT(order::kUtils, utils::init_utils);
}  // namespace kelo
