// Calling C++ functions with Python's argument rules: signatures, binding of positional and
// keyword values, and Python's own error texts for what does not bind or convert.
#include "kelo_core/bind/common.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::bind_detail {

namespace {

// The C integer a value is converted to: its width and whether it is unsigned.
struct IntRange {
  int bits = 64;
  bool is_unsigned = false;

  // "long", "unsigned int", as Python names the C type in its overflow texts.
  std::string c_name() const {
    const char* type = bits == 64 ? "long" : bits == 32 ? "int" : bits == 16 ? "short" : "char";
    return std::string(is_unsigned ? "unsigned " : "") + type;
  }
};

// Why an integer (a Python int or a numpy integer; bools excepted) does not fit the C integer
// `range`, in Python's words; empty when it fits or is no integer.
std::string int_range_fault(py::handle value, IntRange range) {
  if (!value || PyBool_Check(value.ptr())) return {};
  if (!PyLong_Check(value.ptr()) && !is_instance(value, numpy().attr("integer"))) return {};
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    PyErr_Clear();
    return {};
  }
  const py::object integer = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return {};
  }
  const bool negative = overflow < 0 || (overflow == 0 && v < 0);
  if (negative && range.is_unsigned) return "can't convert negative int to unsigned";
  bool fits = overflow == 0;
  if (overflow > 0 && range.is_unsigned && range.bits == 64) {
    PyLong_AsUnsignedLongLong(integer.ptr());
    fits = !PyErr_Occurred();
    PyErr_Clear();
  } else if (fits && range.bits < 64) {
    const long long top = range.is_unsigned ? (1LL << range.bits) - 1
                                            : (1LL << (range.bits - 1)) - 1;
    const long long bottom = range.is_unsigned ? 0 : -(1LL << (range.bits - 1));
    fits = v >= bottom && v <= top;
  }
  if (fits) return {};
  return "Python int too large to convert to C " + range.c_name();
}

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
  for (const auto& [param, value] : o.annotations) {
    if (std::find(sig.names.begin(), sig.names.end(), param) == sig.names.end())
      throw std::logic_error(std::string(name) + ": annotation of an unknown parameter " + param);
  }
  sig.annotations = o.annotations;
  sig.returns = o.returns;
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
                            const char* expected, int integral_bits, bool is_unsigned) {
  if (integral_bits > 0) {
    require_int_range(sig.name, sig.names[index], value, integral_bits, is_unsigned);
  }
  raise(PyExc_TypeError, sig.name + "() argument '" + sig.names[index] + "' must be " +
                             expected + ", not " +
                             type_name(value));
}

namespace {

// The Python name of what a C++ type named by the binding library holds, or empty.
std::string python_kind(std::string_view cpp) {
  auto has = [&](std::string_view part) { return cpp.find(part) != std::string_view::npos; };
  if (cpp == "bool") return "bool";
  if (cpp == "double" || cpp == "float") return "float";
  if (has("basic_string") || has("pybind11::str") || cpp == "char") return "str";
  if (has("array_t")) return "array";
  if (has("vector") || has("pybind11::list")) return "list";
  if (has("pybind11::dict") || has("map")) return "dict";
  if (has("pybind11::tuple")) return "tuple";
  if (has("int") || has("long") || has("short") || has("size_t")) return "int";
  return {};
}

// The C integer a C++ type named by the binding library is ("unsigned int": 32 bits, unsigned);
// 64 bits, signed, for any other type.
IntRange int_range_of(std::string_view cpp) {
  auto has = [&](std::string_view part) { return cpp.find(part) != std::string_view::npos; };
  IntRange r;
  if (python_kind(cpp) != "int") return r;
  r.is_unsigned = has("unsigned") || (has("size_t") && !has("ssize_t"));
  if (has("short")) r.bits = 16;
  else if (has("char")) r.bits = 8;
  else if (!has("long") && !has("size_t") && !has("64")) r.bits = 32;
  return r;
}

// Whether the Python type named by the binding library is an integer type (int, numpy's).
bool integer_type(std::string_view py_type) {
  return py_type == "int" || (py_type.rfind("numpy.", 0) == 0 &&
                              py_type.find("int") != std::string_view::npos);
}

// From the binding library's text "Unable to cast Python instance of type <class 'T'> to C++
// type 'C'": the Python type's name T and the C++ type's name C.
std::pair<std::string, std::string> cast_types(const char* what) {
  const std::string_view text = what ? what : "";
  std::string py_type, cpp_type;
  const auto cls = text.find("<class '");
  if (cls != std::string_view::npos) {
    const auto end = text.find("'>", cls + 8);
    if (end != std::string_view::npos) py_type = std::string(text.substr(cls + 8, end - cls - 8));
  }
  const std::string_view marker = "C++ type '";
  const auto at = text.find(marker);
  if (at != std::string_view::npos) {
    const auto end = text.rfind('\'');
    if (end != std::string_view::npos && end > at + marker.size())
      cpp_type = std::string(text.substr(at + marker.size(), end - at - marker.size()));
  }
  return {py_type, cpp_type};
}

// "an int", "a str".
std::string with_article(const std::string& kind) {
  const bool vowel = !kind.empty() && std::string_view("aeiouAEIOU").find(kind[0]) !=
                                          std::string_view::npos;
  return (vowel ? "an " : "a ") + kind;
}

// " where an int is needed", or nothing when the kind needed is not known.
std::string where_needed(const std::string& expected) {
  return expected.empty() ? "" : " where " + with_article(expected) + " is needed";
}

// ": a str where an int is needed" for a value of Python type `py_type` (its module left
// out), or nothing when the type is not known.
std::string kind_given(const std::string& py_type, const std::string& expected) {
  if (py_type.empty()) return "";
  const auto dot = py_type.rfind('.');
  return ": " + with_article(py_type.substr(dot == std::string::npos ? 0 : dot + 1)) +
         where_needed(expected);
}

std::string qualified_type_name(py::handle value) {
  py::handle type = py::type::handle_of(value);
  const std::string module = str(type.attr("__module__"));
  const std::string name = str(type.attr("__qualname__"));
  return module == "builtins" ? name : module + "." + name;
}

}  // namespace

void raise_body_cast_error(const Signature& sig, const Bound& bound, const char* what) {
  const bool method = !sig.names.empty() && sig.names[0] == "self";
  const std::size_t first = method ? 1 : 0;
  // " 'a'", " 'a' or 'b'", " 'a', 'b' or 'c'".
  auto listed = [](const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      out += (i == 0 ? " '" : i + 1 == names.size() ? " or '" : ", '") + names[i] + "'";
    }
    return out;
  };

  const auto [py_type, cpp_type] = cast_types(what);
  const std::string expected = python_kind(cpp_type);
  const IntRange range = int_range_of(cpp_type);

  // The instance's attributes hold what a method was given earlier (by its constructor).
  py::dict state;
  if (method && bound.values[0] && py::hasattr(bound.values[0], "__dict__")) {
    py::object d = bound.values[0].attr("__dict__");
    if (PyDict_Check(d.ptr())) state = py::reinterpret_borrow<py::dict>(d);
  }

  // An integer beyond the C integer's range is the likely culprit: among the arguments, and
  // when an integer failed to convert to an integer (which only its range can cause), among
  // the instance's attributes.
  std::vector<std::string> beyond;
  std::string fault;
  auto note_range = [&](const std::string& name, py::handle v) {
    const std::string f = int_range_fault(v, range);
    if (f.empty()) return;
    beyond.push_back(name);
    fault = f;
  };
  for (std::size_t j = first; j < bound.values.size(); ++j) note_range(sig.names[j], bound.values[j]);
  for (auto item : bound.extra) note_range(str(item.first), item.second);
  if (!beyond.empty()) {
    raise(PyExc_OverflowError, sig.name + "() argument" + (beyond.size() > 1 ? "s" : "") +
                                   listed(beyond) + ": " + fault);
  }
  for (auto v : bound.rest) note_range("", v);
  if (!beyond.empty()) raise(PyExc_OverflowError, sig.name + "(): " + fault);
  if (expected == "int" && integer_type(py_type)) {
    // (Held: a key's text may come from Python code, which may change the attributes.)
    for (const auto& [key, value] : held_items(state)) note_range(str(key), value);
    if (!beyond.empty()) {
      raise(PyExc_OverflowError,
            sig.name + "() cannot use the attribute" + listed(beyond) + ": " + fault);
    }
    raise(PyExc_OverflowError, sig.name + "() was given an integer beyond the range of a C " +
                                   range.c_name());
  }

  // The arguments holding a value of the Python type that did not convert: directly, inside a
  // list, tuple or dict argument, or (for a method) among the instance's attributes.
  std::vector<std::string> culprits;
  std::string culprit_type;
  auto consider = [&](const std::string& name, py::handle v) {
    if (!v || py_type.empty()) return false;
    py::handle type = py::type::handle_of(v);
    const std::string short_name = str(type.attr("__name__"));
    if (qualified_type_name(v) != py_type && short_name != py_type) return false;
    culprits.push_back(name);
    culprit_type = short_name;
    return true;
  };
  // Values the caller gave come before defaults the call filled in.
  auto defaulted = [&](std::size_t j) {
    return j < sig.defaults.size() && sig.defaults[j] && bound.values[j].is(sig.defaults[j]);
  };
  for (std::size_t j = first; j < bound.values.size(); ++j) {
    if (!defaulted(j)) consider(sig.names[j], bound.values[j]);
  }
  for (auto item : bound.extra) consider(str(item.first), item.second);
  for (std::size_t j = first; culprits.empty() && j < bound.values.size(); ++j) {
    if (defaulted(j)) consider(sig.names[j], bound.values[j]);
  }
  const bool direct = !culprits.empty();
  if (!direct) {
    for (std::size_t j = first; j < bound.values.size(); ++j) {
      py::handle v = bound.values[j];
      if (!v || !(PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr()))) {
        continue;
      }
      py::object items = PyDict_Check(v.ptr()) ? py::object(v.attr("values")())
                                                : py::reinterpret_borrow<py::object>(v);
      for (py::handle item : items) {
        if (consider(sig.names[j], item)) break;
      }
    }
  }
  bool attribute = false;
  if (culprits.empty()) {
    // Each attribute held while read: a key's text and a type's name may come from Python
    // code, which may change the instance's attributes.
    for (const auto& [key, value] : held_items(state)) consider(str(key), value);
    attribute = !culprits.empty();
  }

  const std::string needed = where_needed(expected);
  std::string message = sig.name + "() ";
  if (attribute) {
    message += "cannot use the attribute" + listed(culprits) + ": it holds " +
               with_article(culprit_type) + needed;
  } else if (direct && culprits.size() == 1 && !expected.empty()) {
    message += "argument '" + culprits[0] + "' must be " + expected + ", not " + culprit_type;
  } else {
    message += "was given a value of a kind it cannot use";
    if (!culprits.empty()) message += " in argument" + listed(culprits);
    message += kind_given(py_type, expected);
  }
  raise(PyExc_TypeError, message);
}

namespace {

// Texts of the C++ runtime ("vector::_M_range_check: __n ...", "basic_string::_M_create") name
// its internals; the package's own texts never hold "::" or "_M_".
bool runtime_text(const char* what) {
  const std::string_view text = what ? what : "";
  return text.find("::") != std::string_view::npos || text.find("_M_") != std::string_view::npos;
}

// Errors that leave native code outside the helpers' functions (the binding library's own
// functions, the vector-call path) in the package's words: the runtime's and the binding
// library's texts never reach a caller.
void translate_native_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "not enough memory for what the call asks for");
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_ValueError, "the call asks for a size beyond what can be held");
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError,
                    runtime_text(e.what()) ? "a position beyond the end was asked for" : e.what());
  } catch (const py::cast_error& e) {
    const auto [py_type, cpp_type] = cast_types(e.what());
    const std::string expected = python_kind(cpp_type);
    const std::string message =
        "a value of a kind that cannot be used was given" + kind_given(py_type, expected);
    PyErr_SetString(PyExc_TypeError, message.c_str());
  }  // any other error is not ours: it goes on to the next translator
}

void init_error_translation(py::module_&) {
  py::register_local_exception_translator(&translate_native_error);
}

}  // namespace

KELO_MODULE_INIT(0, init_error_translation);

void raise_runtime_error(const Signature& sig, RuntimeFault fault) {
  if (fault == kOutOfMemory) {
    raise(PyExc_MemoryError, sig.name + "() could not get the memory its arguments ask for");
  }
  raise(PyExc_ValueError, sig.name + "() was asked for a size beyond what it can hold");
}

void raise_body_error(const Signature& sig, const Bound& bound) {
  try {
    throw;
  } catch (py::cast_error& e) {
    raise_body_cast_error(sig, bound, e.what());
  } catch (py::reference_cast_error& e) {
    raise_body_cast_error(sig, bound, e.what());
  } catch (std::bad_alloc&) {
    raise_runtime_error(sig, kOutOfMemory);
  } catch (std::length_error&) {
    raise_runtime_error(sig, kTooLong);
  }
}

}  // namespace kelo::bind_detail

namespace kelo {

void require_int_range(const std::string& fn, const std::string& arg, py::handle value,
                       int bits, bool is_unsigned) {
  require_int_range_of(fn + "() argument '" + arg + "'", value, bits, is_unsigned);
}

void require_int_range_of(const std::string& source, py::handle value, int bits,
                          bool is_unsigned) {
  const std::string fault = bind_detail::int_range_fault(value, {bits, is_unsigned});
  if (!fault.empty()) raise(PyExc_OverflowError, source + ": " + fault);
}

}  // namespace kelo
