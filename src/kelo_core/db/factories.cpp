// kelo_core.db.factories: record factories that fill a database with generated users,
// projects and contributors.
//
// The package does not import this module. Importing it opens the database (the address set
// at that moment) and binds the three factories to the importing thread's session; generated
// records are added to that session and reach the database when the caller commits.
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

// Password of every generated user; the environment variable overrides it.
constexpr const char* kPasswordVariable = "KELO_FACTORY_PASSWORD";
constexpr const char* kDefaultPassword = "vumo";

// The factory's inner Meta: the record class it makes and the session it adds records to.
py::object meta_options(const py::module_& m, const char* factory_name, py::handle model,
                        py::handle session) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = std::string(factory_name) + ".Meta";
  ns["model"] = model;
  ns["sqlalchemy_session"] = session;
  return builtins_attr("type")("Meta", py::tuple(), ns);
}

void exec_factories(py::module_& m) {
  py::module_ factory = import("factory");
  import("factory.alchemy");
  py::module_ models = import("kelo_core.db.models");

  m.attr("FACTORY_PASSWORD") =
      import("os").attr("environ").attr("get")(kPasswordVariable, kDefaultPassword);
  py::object session = models.attr("get_session")();
  m.attr("session") = session;

  py::object Base = factory.attr("alchemy").attr("SQLAlchemyModelFactory");
  py::handle FactoryMeta = reinterpret_cast<PyObject*>(Py_TYPE(Base.ptr()));
  py::object Faker = factory.attr("Faker");

  py::dict user_ns;
  user_ns["Meta"] = meta_options(m, "UserFactory", models.attr("User"), session);
  user_ns["full_name"] = Faker("name");
  user_ns["username"] = Faker("user_name");
  user_ns["password"] = m.attr("FACTORY_PASSWORD");
  py::object UserFactory = make_class(m, "UserFactory", py::make_tuple(Base), user_ns, FactoryMeta);

  py::dict project_ns;
  project_ns["Meta"] = meta_options(m, "ProjectRecordFactory", models.attr("ProjectRecord"), session);
  project_ns["name"] = factory.attr("Sequence")(function(
      "project_name", [](py::object n) { return "project #" + str(n); }, py::arg("n")));
  py::object ProjectRecordFactory =
      make_class(m, "ProjectRecordFactory", py::make_tuple(Base), project_ns, FactoryMeta);

  py::dict contributor_ns;
  contributor_ns["Meta"] = meta_options(m, "ContributorFactory", models.attr("Contributor"), session);
  contributor_ns["project"] = factory.attr("SubFactory")(ProjectRecordFactory);
  contributor_ns["user"] = factory.attr("SubFactory")(UserFactory);
  make_class(m, "ContributorFactory", py::make_tuple(Base), contributor_ns, FactoryMeta);
}

void init_factories(py::module_&) { register_lazy_module("db.factories", exec_factories); }

}  // namespace
KELO_MODULE_INIT(order::kDbFactories, init_factories);
}  // namespace kelo
