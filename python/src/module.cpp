// The _glem_cpp extension: converts arguments, releases the interpreter lock
// around library work and hands results to NumPy without copying. No logic
// lives here; every behaviour a Python caller sees is the library's own.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "glem/glem.hpp"

namespace py = pybind11;

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

void bind_config(py::module_& m) {
    py::class_<glem::GLEMConfig>(m, "GLEMConfig")
        .def(py::init<>())
        .def_readwrite("n_partitions", &glem::GLEMConfig::n_partitions)
        .def_readwrite("min_samples_leaf", &glem::GLEMConfig::min_samples_leaf)
        .def_readwrite("max_depth", &glem::GLEMConfig::max_depth)
        .def_readwrite("n_bins", &glem::GLEMConfig::n_bins)
        .def_readwrite("n_threads", &glem::GLEMConfig::n_threads)
        .def_readwrite("random_state", &glem::GLEMConfig::random_state)
        .def_readwrite("y_weight", &glem::GLEMConfig::y_weight)
        .def_readwrite("auto_tune", &glem::GLEMConfig::auto_tune)
        .def_readwrite("bandwidth", &glem::GLEMConfig::bandwidth);
}

void bind_functions(py::module_& m) {
    m.def("compute_pairwise_target", &glem::compute_pairwise_target, py::arg("X_z"),
          "Pairwise interaction target. O(n\u00b7d\u00b2). Returns z-scored n-vector.",
          release_gil());
}

}  // namespace

PYBIND11_MODULE(_glem_cpp, m) {
    m.doc() = "glem (Generative Local Expansion Model): native C++ backend of the glem package";
    bind_config(m);
    bind_functions(m);
}
