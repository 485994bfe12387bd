/*
 * Creates a Python exception type once and registers a translator, for this module's own
 * functions, that turns a C++ orbel::AgreedFailure into an instance of it.
 */
#include "agreed_failure.hpp"

#include <exception>

#include <orbel/io_context.hpp>

namespace orbel_py {

namespace py = pybind11;

void bind_agreed_failure(py::module_& m) {
  // Lives as long as the module, which holds it too.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "orbel_io.AgreedFailure",
      "A file operation failed on at least one rank, so on every rank. "
      "local_errno: this rank's errno (0 where its own call succeeded); "
      "failed_ranks: how many ranks' calls failed.",
      PyExc_RuntimeError, nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.attr("AgreedFailure") = py::handle(type);
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // Any other exception type escapes this try and so goes on to the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const orbel::AgreedFailure& e) {
      // An instance is built first, as the two attributes need an object to sit on.
      py::object exc = py::reinterpret_borrow<py::object>(type)(e.what());
      exc.attr("local_errno") = e.local_errno();
      exc.attr("failed_ranks") = e.failed_ranks();
      PyErr_SetObject(type, exc.ptr());
    }
  });
}

}  // namespace orbel_py
