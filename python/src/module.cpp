// The _glem_cpp extension: converts arguments, releases the interpreter lock
// around library work and hands results to NumPy without copying. No logic
// lives here; every behaviour a Python caller sees is the library's own.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "glem/glem.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;
using glem::GLEM;

template <class T>
std::optional<T> optional_cast(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return value.cast<T>();
}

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

void bind_records(py::module_& m) {
    py::class_<glem::PartitionInfo>(m, "PartitionInfo")
        .def_readonly("id", &glem::PartitionInfo::id)
        .def_readonly("size", &glem::PartitionInfo::size)
        .def_readonly("mean_abs_z", &glem::PartitionInfo::mean_abs_z)
        .def_readonly("variance", &glem::PartitionInfo::variance);
    py::class_<glem::ParamRecommendation>(m, "ParamRecommendation")
        .def_readonly("n_partitions", &glem::ParamRecommendation::n_partitions)
        .def_readonly("min_samples_leaf", &glem::ParamRecommendation::min_samples_leaf);
}

void bind_tree(py::module_& m) {
    py::class_<glem::PartitionTree>(m, "PartitionTree")
        .def("apply", &glem::PartitionTree::apply, "X"_a, release_gil())
        .def_property_readonly("feature_importances_",
                               [](const glem::PartitionTree& tree) {
                                   const std::vector<double>& v = tree.feature_importances();
                                   return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                                       v.data(), static_cast<Eigen::Index>(v.size())));
                               })
        .def_property_readonly("n_leaves", &glem::PartitionTree::n_leaves);
}

void bind_model(py::module_& m) {
    py::class_<GLEM>(m, "GLEM")
        .def(py::init<glem::GLEMConfig>(), "config"_a = glem::GLEMConfig())
        .def(
            "fit",
            [](py::object self, const Eigen::MatrixXd& X, const py::object& y,
               const py::object& feature_types) {
                GLEM& model = self.cast<GLEM&>();
                auto target = optional_cast<Eigen::VectorXd>(y);
                auto types = optional_cast<std::vector<std::string>>(feature_types);
                {
                    py::gil_scoped_release release;
                    model.fit(X, std::move(target), std::move(types));
                }
                return self;
            },
            "X"_a, "y"_a = py::none(), "feature_types"_a = py::none())
        .def("reduce", &GLEM::reduce, "n"_a = py::none(), "ratio"_a = py::none(),
             "method"_a = "centroid_fps", "variance_weighted"_a = true, "n_parts"_a = py::none(),
             release_gil())
        .def("reduce_indices", &GLEM::reduce_indices, "n"_a = py::none(), "ratio"_a = py::none(),
             "method"_a = "centroid_fps", "variance_weighted"_a = true, "n_parts"_a = py::none(),
             release_gil())
        .def("expand", &GLEM::expand, "n"_a, "variance_weighted"_a = true,
             "bandwidth"_a = py::none(), "generation_strategy"_a = "epanechnikov",
             "adaptive_bandwidth"_a = false, "n_parts"_a = py::none(), release_gil())
        .def("augment", &GLEM::augment, "n"_a, "variance_weighted"_a = true,
             "n_parts"_a = py::none(), release_gil())
        .def("get_partitions", &GLEM::get_partitions, release_gil())
        .def("compute_novelty", &GLEM::compute_novelty, "X"_a, release_gil())
        .def("apply", &GLEM::apply, "X"_a, release_gil())
        .def("_to_z", &GLEM::to_z, "X"_a, release_gil())
        // Views into the model: read-only, and their base keeps the model alive.
        .def_property_readonly("X_z_", &GLEM::X_z, py::return_value_policy::reference_internal)
        .def_property_readonly("partition_ids_", &GLEM::partition_ids,
                               py::return_value_policy::reference_internal)
        .def_property_readonly("unique_partitions_", &GLEM::unique_partitions)
        .def_property_readonly("tree_", py::overload_cast<>(&GLEM::tree),
                               py::return_value_policy::reference_internal)
        .def_static("recommend_params", &GLEM::recommend_params, "X"_a, release_gil())
        .def_property_readonly("fitted_", &GLEM::is_fitted);
}

void bind_functions(py::module_& m) {
    m.def("compute_pairwise_target", &glem::compute_pairwise_target, "X_z"_a,
          "Pairwise interaction target. O(n\u00b7d\u00b2). Returns z-scored n-vector.",
          release_gil());
    m.def("centroid_fps", &glem::centroid_fps, "X"_a, "budget"_a,
          "Centroid-seeded FPS. Returns vector of local indices.", release_gil());
    m.def("medoid_fps", &glem::medoid_fps, "X"_a, "budget"_a,
          "Medoid-seeded FPS. Returns vector of local indices.", release_gil());
}

}  // namespace

PYBIND11_MODULE(_glem_cpp, m) {
    m.doc() = "glem (Generative Local Expansion Model): native C++ backend of the glem package";
    bind_config(m);
    bind_records(m);
    bind_tree(m);
    bind_model(m);
    bind_functions(m);
}
