// Transactions that hold the database's write lock (see transaction.hpp).
#include "kelo_core/db/transaction.hpp"

namespace kelo {
namespace db {
namespace {

constexpr const char* kThreadTransaction = "_thread_transaction";

py::object thread_local_state(py::handle models) { return models.attr(kThreadTransaction); }

// Makes the transaction the thread's own for the lifetime of a C++ scope.
class ThreadTransaction {
 public:
  // The session is written last here and cleared first in the destructor, so on this thread a
  // non-None session always comes with its connection and pending list already set.
  ThreadTransaction(py::object state, const py::object& connection, const py::object& session,
                    const py::list& pending)
      : state_(std::move(state)) {
    state_.attr("connection") = connection;
    state_.attr("after_commit") = pending;
    state_.attr("session") = session;
  }
  ~ThreadTransaction() {
    // A destructor must not throw: a Python error here during unwinding would terminate the
    // process, so failures while clearing are swallowed.
    try {
      for (const char* name : {"session", "connection", "after_commit"}) {
        state_.attr(name) = py::none();
      }
    } catch (...) {
    }
  }
  ThreadTransaction(const ThreadTransaction&) = delete;
  ThreadTransaction& operator=(const ThreadTransaction&) = delete;

 private:
  py::object state_;
};

}  // namespace

void in_locked_transaction(const py::object& engine, const py::object& session_factory,
                           long long advisory_key, const TransactionBody& body) {
  with_context(engine.attr("connect")(), [&](py::object connection) {
    with_context(connection.attr("begin")(), [&](py::object) {
      const std::string dialect = str(connection.attr("dialect").attr("name"));
      if (dialect == "sqlite") {
        connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
      } else if (dialect == "postgresql" && advisory_key != 0) {
        py::dict params;
        params["key"] = advisory_key;
        connection.attr("execute")(
            import("sqlalchemy").attr("text")("SELECT pg_advisory_xact_lock(:key)"), params);
      }
      // Bound to this connection, so the session's work runs inside the transaction begun above.
      py::object session = session_factory("bind"_a = connection);
      with_context(session, [&](py::object) { body(connection, session); });
    });
  });
}

void in_thread_transaction(const TransactionBody& body, const std::function<void()>& committed) {
  py::module_ models = import("kelo_core.db.models");
  py::object state = thread_local_state(models);
  py::object active = py::getattr(state, "session", py::none());
  if (!active.is_none()) {
    body(state.attr("connection"), active);
    if (committed) committed();  // part of the outer transaction, which commits it
    return;
  }
  models.attr("get_session")();  // the process's first use of the database, when it is one
  py::object engine = models.attr("get_engine")();
  py::object factory = models.attr("_session").attr("session_factory");
  // Collects the callbacks that after_commit adds while the body runs.
  py::list pending;
  in_locked_transaction(engine, factory, 0, [&](py::object connection, py::object session) {
    // Constructed inside the body, so the thread state is cleared before the transaction commits
    // or rolls back, whether the body returns or raises.
    ThreadTransaction scope(state, connection, session, pending);
    body(connection, session);
  });
  // Reached only when the transaction committed; if the body raised, the exception skips
  // `committed` and every pending callback.
  if (committed) committed();
  for (py::handle callback : pending) callback();
}

py::object thread_transaction_session(py::handle models) {
  // Unlike thread_local_state, a module without the state attribute gives None here instead of
  // raising.
  py::object state = py::getattr(models, kThreadTransaction, py::none());
  if (state.is_none()) return py::none();
  return py::getattr(state, "session", py::none());
}

bool after_commit(const py::object& callback) {
  py::object state = thread_local_state(import("kelo_core.db.models"));
  py::object pending = py::getattr(state, "after_commit", py::none());
  // Outside in_thread_transaction the list attribute is None, so nothing is kept.
  if (pending.is_none()) return false;
  pending.attr("append")(callback);
  return true;
}

}  // namespace db
}  // namespace kelo
