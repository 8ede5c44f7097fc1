// Calling C++ functions with Python's argument rules: signatures, binding of positional and
// keyword values, and Python's own error texts for what does not bind or convert.
#include "kelo_core/bind/common.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelo::bind_detail {

namespace {

// Python's own text for an integer that does not fit a C integer.
constexpr const char* kIntTooLarge = "Python int too large to convert to C long";

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as Python lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

[[noreturn]] void raise_missing(const Signature& sig, const std::vector<std::string>& missing,
                                const char* kind) {
  raise(PyExc_TypeError, sig.name + "() missing " + std::to_string(missing.size()) +
                             " required " + kind + " argument" +
                             (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

Signature make_signature(const char* name, const Options& o, std::size_t arity, long args_at,
                         bool varkwargs) {
  Signature sig;
  sig.name = name;
  sig.varargs = args_at >= 0;
  sig.varkwargs = varkwargs;
  const std::size_t named = arity - (sig.varargs ? 1 : 0) - (varkwargs ? 1 : 0);
  const std::size_t self = o.is_method ? 1 : 0;
  if (o.is_method) {
    sig.names.emplace_back("self");
    sig.defaults.emplace_back();
  }
  if (o.names.empty()) {
    for (std::size_t i = self; i < named; ++i) {
      sig.names.push_back("arg" + std::to_string(i - self));
      sig.defaults.emplace_back();
    }
    sig.unnamed = named;
  } else {
    if (o.names.size() + self != named)
      throw std::logic_error(std::string(name) + ": parameter names do not match the function");
    sig.names.insert(sig.names.end(), o.names.begin(), o.names.end());
    sig.defaults.insert(sig.defaults.end(), o.defaults.begin(), o.defaults.end());
  }
  sig.positional = named;
  if (o.kw_only_at != static_cast<std::size_t>(-1)) sig.positional = self + o.kw_only_at;
  if (sig.varargs) sig.positional = std::min(sig.positional, static_cast<std::size_t>(args_at));
  intern_names(sig);
  return sig;
}

namespace {

// The index of the parameter named `key`, or the parameter count. Keywords of a call are
// usually the interned names themselves, which one pointer comparison finds.
std::size_t parameter_index(const Signature& sig, PyObject* key) {
  const std::size_t n = sig.names.size();
  for (std::size_t j = 0; j < sig.keys.size(); ++j) {
    if (sig.keys[j].ptr() == key) return j;
  }
  py::object text = py::reinterpret_borrow<py::object>(key);
  if (!PyUnicode_Check(key)) text = py::str(text);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
  if (!s) throw py::error_already_set();
  const std::string_view name(s, static_cast<std::size_t>(len));
  for (std::size_t j = 0; j < n; ++j) {
    if (sig.names[j] == name) return j;
  }
  return n;
}

// Binds `given` positional values and the keywords that `keywords(visit)` hands to
// visit(name, value), by Python's rules.
template <typename Keywords>
Bound bind_values(const Signature& sig, PyObject* const* args, std::size_t given,
                  Keywords&& keywords) {
  const std::size_t n = sig.names.size();
  Bound b;
  b.values.resize(n);
  if (given > sig.positional && !sig.varargs) {
    std::size_t least = 0;
    while (least < sig.positional && !sig.defaults[least]) ++least;
    std::string takes = least == sig.positional
                            ? std::to_string(sig.positional)
                            : "from " + std::to_string(least) + " to " +
                                  std::to_string(sig.positional);
    raise(PyExc_TypeError, sig.name + "() takes " + takes + " positional argument" +
                               (sig.positional == 1 && least == sig.positional ? "" : "s") +
                               " but " + std::to_string(given) +
                               (given == 1 ? " was" : " were") + " given");
  }
  const std::size_t bound = std::min(given, sig.positional);
  for (std::size_t i = 0; i < bound; ++i) b.values[i] = py::reinterpret_borrow<py::object>(args[i]);
  if (sig.varargs) {
    b.rest = py::tuple(given - bound);
    for (std::size_t i = bound; i < given; ++i) {
      b.rest[i - bound] = py::reinterpret_borrow<py::object>(args[i]);
    }
  }
  keywords([&](PyObject* key, PyObject* value) {
    std::size_t j = parameter_index(sig, key);
    if (j < sig.unnamed) j = n;  // positional-only: the name is not a keyword
    if (j == n) {
      if (sig.varkwargs) {
        b.extra[key] = value;
        return;
      }
      raise(PyExc_TypeError, sig.name + "() got an unexpected keyword argument '" +
                                 str(py::handle(key)) + "'");
    }
    if (b.values[j]) raise(PyExc_TypeError,
                           sig.name + "() got multiple values for argument '" + sig.names[j] + "'");
    b.values[j] = py::reinterpret_borrow<py::object>(value);
  });
  std::vector<std::string> missing_positional, missing_keyword;
  for (std::size_t j = 0; j < n; ++j) {
    if (b.values[j]) continue;
    if (sig.defaults[j]) {
      b.values[j] = sig.defaults[j];
      continue;
    }
    (j < sig.positional ? missing_positional : missing_keyword).push_back(sig.names[j]);
  }
  if (!missing_positional.empty()) raise_missing(sig, missing_positional, "positional");
  if (!missing_keyword.empty()) raise_missing(sig, missing_keyword, "keyword-only");
  return b;
}

}  // namespace

void intern_names(Signature& sig) {
  sig.keys.clear();
  for (const std::string& name : sig.names) {
    PyObject* key = PyUnicode_InternFromString(name.c_str());
    if (!key) throw py::error_already_set();
    sig.keys.push_back(py::reinterpret_steal<py::object>(key));
  }
}

Bound bind_arguments(const Signature& sig, const py::args& args, const py::kwargs& kwargs) {
  return bind_values(sig, PySequence_Fast_ITEMS(args.ptr()), args.size(), [&](auto&& visit) {
    for (auto item : kwargs) visit(item.first.ptr(), item.second.ptr());
  });
}

Bound bind_arguments(const Signature& sig, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames) {
  return bind_values(sig, args, nargs, [&](auto&& visit) {
    const Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < count; ++k) {
      visit(PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)]);
    }
  });
}

void raise_conversion_error(const Signature& sig, std::size_t index, py::handle value,
                            const char* expected, bool integral, bool is_unsigned) {
  if (integral && PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    const bool negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1;
    raise(PyExc_OverflowError, negative && is_unsigned
                                   ? "can't convert negative int to unsigned"
                                   : kIntTooLarge);
  }
  raise(PyExc_TypeError, sig.name + "() argument '" + sig.names[index] + "' must be " +
                             expected + ", not " +
                             str(py::type::handle_of(value).attr("__name__")));
}

void raise_body_cast_error(const Signature& sig, const Bound& bound) {
  auto too_large = [](py::handle v) {
    if (!v || !PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow != 0;
  };
  bool overflow = false;
  for (const auto& v : bound.values) overflow = overflow || too_large(v);
  for (auto v : bound.rest) overflow = overflow || too_large(v);
  for (auto item : bound.extra) overflow = overflow || too_large(item.second);
  if (overflow) raise(PyExc_OverflowError, kIntTooLarge);
  raise(PyExc_TypeError, sig.name + "() was given a value of a kind it cannot use");
}

}  // namespace kelo::bind_detail
