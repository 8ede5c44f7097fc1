// Transactions that hold the database's write lock: the migration's, and the read-merge-write
// updates whose outcome depends on what is stored at that moment (a project's KPI mapping).
#pragma once

#include "kelo_core/bind/common.hpp"

#include <functional>

namespace kelo {
namespace db {

// Holds a Python lock (threading.Lock or RLock) for the lifetime of a C++ scope.
class HeldLock {
 public:
  explicit HeldLock(py::handle lock) : lock_(lock) { lock_.attr("acquire")(); }
  ~HeldLock() {
    try {
      lock_.attr("release")();
    } catch (...) {
    }
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  py::handle lock_;
};

using TransactionBody = std::function<void(py::object connection, py::object session)>;

// Runs body(connection, session) in one transaction on a connection of its own that takes the
// database's write lock before the body reads anything: on SQLite the transaction begins
// IMMEDIATE (no other connection, of this process or another, writes until it ends); on
// PostgreSQL it takes the transaction-level advisory lock `advisory_key` when that is not 0,
// otherwise the body locks the rows it reads (SELECT ... FOR UPDATE). The session is made by
// `session_factory` bound to the connection: its commits only flush, its close leaves the
// transaction open; the transaction commits when the body returns and rolls back when it raises.
void in_locked_transaction(const py::object& engine, const py::object& session_factory,
                           long long advisory_key, const TransactionBody& body);

// in_locked_transaction on the process's database, whose session stands in for the calling
// thread's own while the body runs: get_session() on this thread returns it, so event handlers
// fired inside write in the same transaction, and records bound for the dashboard are sent
// only once it has committed (never while the lock is held). A call made inside the body on
// the same thread joins the outer transaction. `committed`, when given, is called as soon as
// the transaction has committed, before the held-back records are sent.
void in_thread_transaction(const TransactionBody& body,
                           const std::function<void()>& committed = nullptr);

// The session that stands in for the calling thread's session, or none (`models` is the
// module kelo_core.db.models).
py::object thread_transaction_session(py::handle models);

// Inside in_thread_transaction on this thread: keeps `callback` to be called once the
// transaction has committed and returns true. Elsewhere returns false.
bool after_commit(const py::object& callback);

}  // namespace db
}  // namespace kelo
