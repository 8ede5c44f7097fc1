// kelo_core.saas.serialize: turns one database record into an object tree, every row that
// can be reached from the record through the schema's relationships, each row once, filed by
// table name and row id, with every link between rows written as a record ref.
//
// The walk is depth first and keeps its own stack (a long chain of parent and child
// pipelines must not exhaust the C++ stack). A row is registered in the tree (an empty
// placeholder) before its relationships are followed, so a cycle ends at the second visit;
// the placeholder is replaced by the finished row, which keeps its place among its
// siblings. User rows are never entered: they appear only as the target of a record ref.
#include "kelo_core/bind/common.hpp"

#include <memory>
#include <unordered_map>

namespace kelo {
namespace {

constexpr const char* kUserTable = "user";

// The record ref of a row: {"__tablename__": table name, "id": row id}.
py::dict record_ref(py::handle row) {
  py::dict ref;
  ref["__tablename__"] = row.attr("__tablename__");
  ref["id"] = row.attr("id");
  return ref;
}

py::object get_item(py::handle mapping, py::handle key) {
  PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle mapping, py::handle key) {
  const int r = PySequence_Contains(mapping.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// What the walk reads of one record class, from SQLAlchemy's inspection of its mapper.
struct ClassLayout {
  std::vector<py::str> columns;  // in declaration order
  struct Relationship {
    py::str name;
    bool to_many;  // the attribute holds a collection of related rows
  };
  std::vector<Relationship> relationships;  // in the mapper's order
};

ClassLayout inspect_class(py::handle cls) {
  py::object mapper = import("sqlalchemy").attr("inspect")(cls);
  ClassLayout layout;
  for (py::handle key : mapper.attr("columns").attr("keys")()) {
    layout.columns.push_back(py::reinterpret_borrow<py::str>(key));
  }
  for (py::handle rel : mapper.attr("relationships")) {
    layout.relationships.push_back(
        {py::str(rel.attr("key")), rel.attr("uselist").cast<bool>()});
  }
  return layout;
}

class TreeWalk {
 public:
  explicit TreeWalk(py::object tree)
      : tree_(std::move(tree)),
        datetime_(import("datetime").attr("date")),
        enum_(import("enum").attr("Enum")) {}

  py::object run(py::handle record) {
    enter(record);
    while (!stack_.empty()) step();
    return tree_;
  }

 private:
  struct Frame {
    py::object record, rows, id;
    py::dict row;
    const ClassLayout* layout;
    std::size_t relationship = 0;
    // A to-many relationship being followed: its related rows and the next one to visit.
    py::list related;
    std::size_t next = 0;
    py::list refs;
    bool in_collection = false;
  };

  const ClassLayout& layout_of(py::handle record) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
    auto it = layouts_.find(cls);
    if (it == layouts_.end()) {
      it = layouts_.emplace(cls, std::make_unique<ClassLayout>(inspect_class(cls))).first;
    }
    return *it->second;
  }

  // A column value as the tree holds it; false when the column gets no member.
  bool encode(py::object& value) const {
    if (is_instance(value, datetime_)) {
      value = value.attr("isoformat")();
    } else if (is_instance(value, enum_)) {
      value = value.attr("value");
    } else if (PyBytes_Check(value.ptr())) {
      return false;
    }
    return true;
  }

  // Registers the row of `record` and pushes it on the stack, unless it is a user row or the
  // tree already holds it (finished or still being filled).
  void enter(py::handle record) {
    py::object table = record.attr("__tablename__");
    py::object id = record.attr("id");
    if (py::str(kUserTable).equal(table)) return;
    try {
      get_item(get_item(tree_, table), id);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
    }
    if (!contains(tree_, table)) set_item(tree_, table, py::dict());
    py::object rows = get_item(tree_, table);
    if (!contains(rows, id)) set_item(rows, id, py::dict());

    Frame frame;
    frame.record = py::reinterpret_borrow<py::object>(record);
    frame.rows = rows;
    frame.id = id;
    frame.layout = &layout_of(record);
    for (const py::str& column : frame.layout->columns) {
      py::object value = record.attr(column);
      if (encode(value)) frame.row[column] = value;
    }
    stack_.push_back(std::move(frame));
  }

  // One move of the walk: follows the next link of the top row, or finishes that row.
  void step() {
    Frame& top = stack_.back();
    if (top.in_collection) {
      if (top.next < top.related.size()) {
        py::object item = top.related[top.next++];
        top.refs.append(record_ref(item));
        enter(item);  // may grow the stack: `top` is not used after this
      } else {
        top.in_collection = false;
        ++top.relationship;
      }
      return;
    }
    const auto& relationships = top.layout->relationships;
    if (top.relationship == relationships.size()) {
      set_item(top.rows, top.id, top.row);
      stack_.pop_back();
      return;
    }
    const auto& rel = relationships[top.relationship];
    py::object value = top.record.attr(rel.name);
    if (value.is_none()) {
      ++top.relationship;
    } else if (rel.to_many) {
      top.related = py::list(value);
      top.next = 0;
      top.refs = py::list();
      top.row[rel.name] = top.refs;
      top.in_collection = true;
    } else {
      top.row[rel.name] = record_ref(value);
      ++top.relationship;
      enter(value);  // may grow the stack: `top` is not used after this
    }
  }

  py::object tree_;
  py::object datetime_, enum_;
  std::vector<Frame> stack_;
  std::unordered_map<PyObject*, std::unique_ptr<ClassLayout>> layouts_;
};

void init_saas_serialize(py::module_&) {
  py::options options;
  options.disable_function_signatures();

  py::module_ m = module("saas.serialize");
  m.doc() = "Serialise database records into the object tree sent to the dashboard.";
  py::module_ typing = import("typing");
  py::object Dict = typing.attr("Dict");
  py::object row_type = Dict[py::make_tuple(builtins_attr("str"), typing.attr("Any"))];
  py::object rows_type = Dict[py::make_tuple(builtins_attr("int"), row_type)];
  m.attr("ObjectTree") = Dict[py::make_tuple(builtins_attr("str"), rows_type)];

  def_function(m, "_record_ref", [](py::object row) { return record_ref(row); },
               py::arg("row"), "The record ref of a row: its table name and id.");
  def_function(
      m, "create_object_tree",
      [](py::object record, py::object tree) {
        if (tree.is_none()) tree = py::dict();
        return TreeWalk(tree).run(record);
      },
      py::arg("record"), py::arg("_tree") = py::none(),
      "Return the object tree of every row reachable from `record` (user rows only as refs).");
}

}  // namespace
KELO_MODULE_INIT(order::kSaasSerialize, init_saas_serialize);
}  // namespace kelo
