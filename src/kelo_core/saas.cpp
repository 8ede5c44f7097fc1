// kelo_core.saas: the dashboard client. This build holds the stored server configuration
// and the submission entry point that the database handlers call after every write; while
// no dashboard server is stored, a submission does nothing.
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

constexpr const char* kConfigName = "__current_config";

void init_saas(py::module_&) {
  py::options options;
  options.disable_function_signatures();

  py::module_ m = module("saas");
  mark_package(m);
  m.doc() = "Define methods for communicating with a remote dashboard.";
  m.attr("SERVER_URL") = "dashboard.server";
  m.attr("SERVER_TOKEN") = "dashboard.token";
  py::dict config;
  config["server"] = py::none();
  config["token"] = py::none();
  m.attr(kConfigName) = config;
  py::handle mod = m;

  def_function(m, "get_server_config", [mod]() {
    py::object cache = mod.attr(kConfigName);
    if (!truthy(cache["server"])) {
      py::object models = import("kelo_core.db.models");
      with_context(models.attr("get_session")(), [&](py::object session) -> py::object {
        py::object Config = models.attr("Config");
        cache["server"] = Config.attr("get")(session, mod.attr("SERVER_URL"));
        cache["token"] = Config.attr("get")(session, mod.attr("SERVER_TOKEN"));
        return py::none();
      });
    }
    return py::make_tuple(cache["server"], cache["token"]);
  }, "Return (server, token)");

  def_function(m, "submit_record_to_dashboard", [mod](py::object record) {
    (void)record;
    py::object server = mod.attr("get_server_config")()[py::int_(0)];
    if (server.is_none()) return;
    raise(PyExc_NotImplementedError,
          "a dashboard server is stored (" + str(server) +
              "), but this build cannot submit records to a dashboard");
  }, py::arg("record"), "Submit a record to the dashboard");
}

}  // namespace
KELO_MODULE_INIT(order::kSaas, init_saas);
}  // namespace kelo
