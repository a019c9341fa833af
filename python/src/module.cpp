// The _glem_cpp extension: converts arguments, releases the interpreter lock
// around library work and hands results to NumPy without copying. No logic
// lives here; every behaviour a Python caller sees is the library's own.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docstrings.hpp"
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

std::string type_name(py::handle object) {
    return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// Without implicit conversion, so None or a list is refused rather than read
// as False; NumPy scalars still pass.
glem::SettingValue setting_value(const std::string& name, py::handle value) {
    py::detail::make_caster<glem::SettingValue> caster;
    if (!caster.load(value, false))
        throw py::type_error("setting " + name + " got a " +
                             type_name(value) + "; settings take a bool, int, float or str");
    return py::detail::cast_op<glem::SettingValue>(std::move(caster));
}

// Keyword settings go to the library by name: it checks names, kinds and
// option names.
glem::GLEMConfig with_settings(glem::GLEMConfig config, const py::kwargs& settings) {
    for (const auto& [key, value] : settings) {
        const std::string name = key.cast<std::string>();
        glem::set_setting(config, name, setting_value(name, value));
    }
    return config;
}

py::bytes to_python_bytes(const std::vector<uint8_t>& bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

GLEM model_from_bytes(const std::vector<uint8_t>& bytes) {
    py::gil_scoped_release release;
    return GLEM::from_bytes(bytes);
}

// Any buffer, in its logical (C) order whatever its strides: a reversed or
// sliced array gives the bytes it shows, not the memory it happens to start at.
std::vector<uint8_t> buffer_bytes(const py::buffer& data) {
    const py::buffer_info info = data.request();
    std::vector<uint8_t> bytes(static_cast<std::size_t>(info.size * info.itemsize));
    if (PyBuffer_ToContiguous(bytes.data(), info.view(), static_cast<Py_ssize_t>(bytes.size()), 'C') != 0)
        throw py::error_already_set();
    return bytes;
}

// Two ways into a method reach memory the binding library never checked: an
// object made by Cls.__new__ (or unpickled without its state) has raw,
// unconstructed memory behind it, and a method called unbound
// (GLEM.expand(1, 5)) gets any object as self. Every class whose members own
// memory is reached through live<T>, which checks both; only the instance's
// holder tells whether a constructor ran.
template <class T>
const char* how_to_make();
template <>
const char* how_to_make<GLEM>() {
    return "(made by GLEM.__new__ or unpickled without its state); create it with GLEM(...) or GLEM.from_bytes(...)";
}
template <>
const char* how_to_make<glem::GLEMConfig>() {
    return "(made by GLEMConfig.__new__); create it with GLEMConfig(...)";
}
template <>
const char* how_to_make<glem::PartitionTree>() {
    return "(made by PartitionTree.__new__); a fitted model's tree_ is one";
}

// Whether self is a T whose constructor ran; a TypeError when it is no T.
template <class T>
bool constructed(py::handle self) {
    if (!py::isinstance<T>(self))
        throw py::type_error("expected a " + py::str(py::type::of<T>().attr("__name__")).cast<std::string>() +
                             " object, got " + type_name(self));
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    return instance->get_value_and_holder().holder_constructed();
}

// The object behind self; needs the interpreter lock.
template <class T = GLEM>
T& live(py::handle self) {
    if (!constructed<T>(self))
        throw std::runtime_error(py::str(py::type::of<T>().attr("__name__")).cast<std::string>() +
                                 " object is not initialised " + how_to_make<T>());
    return self.cast<T&>();
}

// A const member as a method: self is checked with the interpreter lock
// held, the work runs with it released.
template <class T, class Result, class... Args>
auto on_object(Result (T::*member)(Args...) const) {
    return [member](py::handle self, Args... args) -> Result {
        const T& object = live<T>(self);
        py::gil_scoped_release release;
        return (object.*member)(std::forward<Args>(args)...);
    };
}

template <class Result, class... Args>
auto on_model(Result (GLEM::*member)(Args...) const) {
    return on_object<GLEM>(member);
}

// part(model) computed under the model's shared lock, with the interpreter
// lock released while it waits for a fit to finish.
template <class Part>
auto read_locked(py::handle self, Part part) {
    const GLEM& m = live(self);
    py::gil_scoped_release release;
    return m.read(part);
}

// A copy of part of the model taken under its shared lock, as a read-only
// array: it stays valid, and unchanged, whatever later fits do.
template <class Matrix>
py::array read_only_copy(py::handle self, Matrix (*part)(const GLEM&)) {
    py::array array = py::cast(read_locked(self, part));
    array.attr("setflags")("write"_a = false);
    return array;
}

// Pickled state goes through this, not through a constructor: the binding
// library would silently skip a constructor called on a live object. On an
// object made by __new__ it first constructs a default model, then loads.
void set_state(py::handle self, const py::handle& state) {
    if (!PyBytes_Check(state.ptr()))
        throw py::type_error("GLEM.__setstate__ takes the bytes of GLEM.__getstate__, got " + type_name(state));
    const std::string_view view = py::reinterpret_borrow<py::bytes>(state);
    const std::vector<uint8_t> bytes(view.begin(), view.end());
    if (!constructed<GLEM>(self)) py::type::of<GLEM>().attr("__init__")(self);
    GLEM& model = live(self);
    py::gil_scoped_release release;
    model.load_bytes(bytes);
}

py::array_t<double> weights_array(const std::vector<double>& weights) {
    return py::array_t<double>(static_cast<py::ssize_t>(weights.size()), weights.data());
}

// A plain field of the settings as a read-write property of a checked object.
template <class Field>
void def_config_field(py::class_<glem::GLEMConfig>& config, const char* name, Field glem::GLEMConfig::*field) {
    config.def_property(
        name, [field](py::handle self) { return live<glem::GLEMConfig>(self).*field; },
        [field](py::handle self, const Field& value) { live<glem::GLEMConfig>(self).*field = value; });
}

void bind_config(py::module_& m) {
    py::class_<glem::GLEMConfig> config(m, "GLEMConfig", glem_docs::kConfig);
    config.def(py::init<>()).def(py::init([](const py::kwargs& settings) { return with_settings({}, settings); }));
    def_config_field(config, "n_partitions", &glem::GLEMConfig::n_partitions);
    def_config_field(config, "min_samples_leaf", &glem::GLEMConfig::min_samples_leaf);
    def_config_field(config, "max_depth", &glem::GLEMConfig::max_depth);
    def_config_field(config, "n_bins", &glem::GLEMConfig::n_bins);
    def_config_field(config, "n_threads", &glem::GLEMConfig::n_threads);
    def_config_field(config, "random_state", &glem::GLEMConfig::random_state);
    def_config_field(config, "y_weight", &glem::GLEMConfig::y_weight);
    def_config_field(config, "auto_tune", &glem::GLEMConfig::auto_tune);
    def_config_field(config, "bandwidth", &glem::GLEMConfig::bandwidth);
    // The library-level settings, through the library's named access so that
    // option settings read and write as names.
    for (const std::string& name : glem::setting_names()) {
        if (py::hasattr(config, name.c_str())) continue;
        config.def_property(
            name.c_str(), [name](py::handle self) { return glem::get_setting(live<glem::GLEMConfig>(self), name); },
            [name](py::handle self, py::handle value) {
                glem::set_setting(live<glem::GLEMConfig>(self), name, setting_value(name, value));
            });
    }
}

void bind_records(py::module_& m) {
    py::class_<glem::PartitionInfo>(m, "PartitionInfo", glem_docs::kPartitionInfo)
        .def_readonly("id", &glem::PartitionInfo::id)
        .def_readonly("size", &glem::PartitionInfo::size)
        .def_readonly("mean_abs_z", &glem::PartitionInfo::mean_abs_z)
        .def_readonly("variance", &glem::PartitionInfo::variance);
    py::class_<glem::ParamRecommendation>(m, "ParamRecommendation", glem_docs::kParamRecommendation)
        .def_readonly("n_partitions", &glem::ParamRecommendation::n_partitions)
        .def_readonly("min_samples_leaf", &glem::ParamRecommendation::min_samples_leaf);
}

void bind_tree(py::module_& m) {
    py::class_<glem::PartitionTree>(m, "PartitionTree", glem_docs::kTree)
        .def("apply", on_object(&glem::PartitionTree::apply), "X"_a, glem_docs::kTreeApply)
        .def_property_readonly("feature_importances_",
                               [](py::handle self) {
                                   const std::vector<double>& v = live<glem::PartitionTree>(self).feature_importances();
                                   return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                                       v.data(), static_cast<Eigen::Index>(v.size())));
                               },
                               glem_docs::kTreeImportances)
        .def_property_readonly(
            "n_leaves", [](py::handle self) { return live<glem::PartitionTree>(self).n_leaves(); },
            glem_docs::kTreeLeaves);
}

// Whether X is a 2-D float64 array laid out in `Order`, which the fit reads
// in place.
template <int Order>
bool is_matrix(const py::object& X) {
    return py::array_t<double, Order>::check_(X) && py::reinterpret_borrow<py::array>(X).ndim() == 2;
}

// A hold on `object` that may be let go from any thread, the model's
// lock held or not: the interpreter lock is taken for the release. At
// interpreter exit, when no lock can be taken, the reference is left.
std::shared_ptr<const void> kept_alive(py::object object) {
    return std::shared_ptr<const void>(new py::object(std::move(object)), [](const void* held) {
        if (!Py_IsInitialized() || Py_IsFinalizing()) return;
        const py::gil_scoped_acquire interpreter;
        delete static_cast<const py::object*>(held);
    });
}

// X converted to a float64 matrix (a 1-D array is one column); a 3-D or
// non-numeric X is refused as an argument of the wrong type.
Eigen::MatrixXd converted_matrix(const py::object& X) {
    try {
        return py::cast<Eigen::MatrixXd>(X);
    } catch (const py::cast_error&) {
        throw py::type_error("fit(): incompatible function arguments: X must be a matrix of numbers (a 1-D array "
                             "is one column), got " + type_name(X));
    }
}

void bind_model(py::module_& m) {
    py::class_<GLEM> model(m, "GLEM", glem_docs::kModel);
    // The settings object is checked like self: a copy of an uninitialised
    // one would copy raw memory.
    model.def(py::init([](py::handle config, const py::kwargs& settings) {
                  return GLEM(with_settings(live<glem::GLEMConfig>(config), settings));
              }),
              "config"_a = glem::GLEMConfig())
        .def(
            "fit",
            // A view: a 2-D float64 array in either order reaches the fit,
            // which copies it once into the rows it keeps, with no copy in
            // between; anything else is converted once first. A read-only
            // column-major one is lent instead: the model reads it in place
            // and holds a reference to it, so a large table is held once.
            [](py::object self, const py::object& X, const py::object& y, const py::object& feature_types) {
                GLEM& model = live(self);
                auto target = optional_cast<Eigen::VectorXd>(y);
                auto types = optional_cast<std::vector<std::string>>(feature_types);
                const auto fit = [&](const auto& rows) {
                    py::gil_scoped_release release;
                    model.fit(rows, std::move(target), std::move(types));
                };
                if (is_matrix<py::array::f_style>(X) && !py::reinterpret_borrow<py::array>(X).writeable()) {
                    const py::array rows = py::reinterpret_borrow<py::array>(X);
                    fit(glem::TrainingRows(kept_alive(rows), static_cast<const double*>(rows.data()),
                                           rows.shape(0), rows.shape(1)));
                } else if (is_matrix<py::array::c_style>(X)) {
                    const py::array rows = py::reinterpret_borrow<py::array>(X);
                    fit(Eigen::Map<const glem::RowMatrixXd>(static_cast<const double*>(rows.data()), rows.shape(0),
                                                           rows.shape(1)));
                } else if (is_matrix<py::array::f_style>(X)) {
                    const py::array rows = py::reinterpret_borrow<py::array>(X);
                    fit(Eigen::Map<const Eigen::MatrixXd>(static_cast<const double*>(rows.data()), rows.shape(0),
                                                         rows.shape(1)));
                } else {
                    fit(converted_matrix(X));
                }
                return self;
            },
            "X"_a, "y"_a = py::none(), "feature_types"_a = py::none(), glem_docs::kFit)
        .def(
            "reduce",
            [](py::handle self, std::optional<int> n, std::optional<double> ratio, const std::string& method,
               bool variance_weighted, std::optional<int> n_parts, bool with_weights, bool covering) -> py::object {
                const GLEM& model = live(self);
                std::pair<glem::WeightedSubset, Eigen::MatrixXd> chosen;
                {
                    py::gil_scoped_release release;
                    chosen = model.reduce_with_rows(n, ratio, method, variance_weighted, n_parts, covering);
                }
                if (!with_weights) return py::cast(std::move(chosen.second));
                return py::make_tuple(std::move(chosen.second), weights_array(chosen.first.weights));
            },
            "n"_a = py::none(), "ratio"_a = py::none(), "method"_a = "centroid_fps", "variance_weighted"_a = true,
            "n_parts"_a = py::none(), "with_weights"_a = false, "covering"_a = false,
            glem_docs::kReduce)
        .def(
            "reduce_indices",
            [](py::handle self, std::optional<int> n, std::optional<double> ratio, const std::string& method,
               bool variance_weighted, std::optional<int> n_parts, bool with_weights, bool covering) -> py::object {
                const GLEM& model = live(self);
                glem::WeightedSubset subset;
                {
                    py::gil_scoped_release release;
                    subset = model.reduce_subset(n, ratio, method, variance_weighted, n_parts, covering);
                }
                if (!with_weights) return py::cast(subset.indices);
                return py::make_tuple(subset.indices, weights_array(subset.weights));
            },
            "n"_a = py::none(), "ratio"_a = py::none(), "method"_a = "centroid_fps", "variance_weighted"_a = true,
            "n_parts"_a = py::none(), "with_weights"_a = false, "covering"_a = false,
            glem_docs::kReduceIndices)
        .def(
            "reduce_by_group",
            [](py::handle self, const Eigen::VectorXi& groups, std::optional<int> n, std::optional<double> ratio,
               int floor, bool square_root_shares, const std::string& method) -> py::object {
                const GLEM& model = live(self);
                glem::WeightedSubset subset;
                {
                    py::gil_scoped_release release;
                    subset = model.reduce_by_group(
                        groups, n, ratio, floor,
                        square_root_shares ? glem::GroupShares::SquareRootOfSize : glem::GroupShares::Size, method);
                }
                return py::make_tuple(subset.indices, weights_array(subset.weights));
            },
            "groups"_a, "n"_a = py::none(), "ratio"_a = py::none(), "floor"_a = 0, "square_root_shares"_a = false,
            "method"_a = "kernel_herding", glem_docs::kReduceByGroup)
        .def("expand", on_model(&GLEM::expand), "n"_a, "variance_weighted"_a = true,
             "bandwidth"_a = py::none(), "generation_strategy"_a = "epanechnikov",
             "adaptive_bandwidth"_a = false, "n_parts"_a = py::none(), "seed"_a = py::none(), glem_docs::kExpand)
        .def("augment", on_model(&GLEM::augment), "n"_a, "variance_weighted"_a = true,
             "n_parts"_a = py::none(), glem_docs::kAugment)
        .def(
            "prepare_expander",
            [](py::object self) {
                const GLEM& model = live(self);
                {
                    py::gil_scoped_release release;
                    model.prepare_expander();
                }
                return self;
            },
            glem_docs::kPrepareExpander)
        .def("get_partitions", on_model(&GLEM::get_partitions), glem_docs::kGetPartitions)
        .def("compute_novelty", on_model(&GLEM::compute_novelty), "X"_a, glem_docs::kNovelty)
        .def("apply", on_model(&GLEM::apply), "X"_a, glem_docs::kApply)
        .def("_to_z", on_model(&GLEM::to_z), "X"_a, glem_docs::kToZ)
        // Copies, not views: a later fit replaces the arrays and the tree,
        // and what a caller holds must not change or vanish under it.
        .def_property_readonly(
            "X_z_",
            [](py::handle self) {
                return read_only_copy<Eigen::MatrixXd>(self, [](const GLEM& m) { return m.X_z(); });
            },
            glem_docs::kXz)
        .def_property_readonly(
            "partition_ids_",
            [](py::handle self) {
                return read_only_copy<Eigen::VectorXi>(self, [](const GLEM& m) { return m.partition_ids(); });
            },
            glem_docs::kPartitionIds)
        .def_property_readonly("unique_partitions_", on_model(&GLEM::unique_partitions), glem_docs::kUniquePartitions)
        .def_property_readonly(
            "tree_",
            [](py::handle self) { return read_locked(self, [](const GLEM& locked) { return locked.tree(); }); },
            glem_docs::kTreeProperty)
        .def_static("recommend_params", &GLEM::recommend_params, "X"_a, glem_docs::kRecommend, release_gil())
        .def_property_readonly(
            "fitted_",
            [](py::handle self) {
                if (!constructed<GLEM>(self)) return false;
                const GLEM& m = live(self);
                py::gil_scoped_release release;
                return m.is_fitted();
            },
            glem_docs::kFitted)
        .def_property_readonly(
            "config_",
            [](py::handle self) { return read_locked(self, [](const GLEM& locked) { return locked.config(); }); },
            glem_docs::kConfigProperty)
        .def_property_readonly(
            "feature_types_",
            [](py::handle self) { return read_locked(self, [](const GLEM& locked) { return locked.feature_types(); }); },
            glem_docs::kFeatureTypes)
        .def(
            "to_bytes",
            [](py::handle self) {
                const GLEM& m = live(self);
                std::vector<uint8_t> bytes;
                {
                    py::gil_scoped_release release;
                    bytes = m.to_bytes();
                }
                return to_python_bytes(bytes);
            },
            glem_docs::kToBytes)
        .def_static(
            "from_bytes", [](const py::buffer& data) { return model_from_bytes(buffer_bytes(data)); }, "data"_a,
            glem_docs::kFromBytes)
        // Pickling carries only the library's validated bytes, so loading a
        // model runs no Python code beyond finding this class.
        .def("__getstate__", [](py::object self) { return self.attr("to_bytes")(); });
    model.attr("__setstate__") = py::cpp_function(set_state, py::name("_set_state"), py::is_method(model), "state"_a);
}

// The accepted names of every option and setting, for callers that check a
// name before any work or list the choices.
void bind_names(py::module_& m) {
    m.attr("REDUCTION_METHODS") = py::tuple(py::cast(glem::reduction_method_names()));
    m.attr("GENERATION_STRATEGIES") = py::tuple(py::cast(glem::generation_strategy_names()));
    m.attr("SPLIT_STRATEGIES") = py::tuple(py::cast(glem::split_strategy_names()));
    m.attr("TARGET_MODES") = py::tuple(py::cast(glem::target_mode_names()));
    m.attr("SETTING_NAMES") = py::tuple(py::cast(glem::setting_names()));
}

void bind_functions(py::module_& m) {
    m.def("compute_pairwise_target", &glem::compute_pairwise_target, "X_z"_a,
          "Pairwise interaction target. O(n\u00b7d\u00b2). Returns z-scored n-vector.",
          release_gil());
    m.def("centroid_fps", &glem::centroid_fps, "X"_a, "budget"_a,
          "Centroid-seeded FPS. Returns vector of local indices.", release_gil());
    m.def("medoid_fps", &glem::medoid_fps, "X"_a, "budget"_a,
          "Medoid-seeded FPS. Returns vector of local indices.", release_gil());
    m.def("usable_cpu_count", &glem::usable_cpu_count,
          "CPUs this process may run on: its affinity mask, or fewer under a container's CPU quota.");
}

// Readable representations: a model's settings and shape, a record's figures.
std::string settings_text(const glem::GLEMConfig& config) {
    std::string text;
    for (const std::string& name : glem::setting_names()) {
        if (!text.empty()) text += ", ";
        text += name + "=" + py::repr(py::cast(glem::get_setting(config, name))).cast<std::string>();
    }
    return text;
}

// What a model's repr shows, read under its shared lock so that a fit running
// in another thread cannot change it half-way.
struct ModelSummary {
    bool fitted = false;
    Eigen::Index rows = 0;
    Eigen::Index columns = 0;
    int32_t partitions = 0;
    glem::GLEMConfig config;
};

std::string model_text(py::handle self) {
    if (!constructed<GLEM>(self)) return "GLEM(not initialised)";
    const GLEM& model = live(self);
    ModelSummary summary;
    {
        py::gil_scoped_release release;
        const bool fitted = model.is_fitted();
        summary = model.read([fitted](const GLEM& locked) {
            return ModelSummary{fitted, locked.X_z().rows(), locked.X_z().cols(),
                                static_cast<int32_t>(locked.tree().n_leaves()), locked.config()};
        });
    }
    if (!summary.fitted) return "GLEM(not fitted; " + settings_text(summary.config) + ")";
    return py::str("GLEM(fitted to {:,} rows x {} columns, {} partitions; {})")
        .format(summary.rows, summary.columns, summary.partitions, settings_text(summary.config))
        .cast<std::string>();
}

template <class T>
py::class_<T> registered(py::module_& m, const char* name) {
    return py::reinterpret_borrow<py::class_<T>>(m.attr(name));
}

void bind_reprs(py::module_& m) {
    registered<glem::GLEMConfig>(m, "GLEMConfig").def("__repr__", [](py::handle self) -> std::string {
        if (!constructed<glem::GLEMConfig>(self)) return "GLEMConfig(not initialised)";
        return "GLEMConfig(" + settings_text(live<glem::GLEMConfig>(self)) + ")";
    });
    registered<glem::PartitionInfo>(m, "PartitionInfo").def("__repr__", [](const glem::PartitionInfo& info) {
        return py::str("PartitionInfo(id={}, size={}, mean_abs_z={:.4g}, variance={:.4g})")
            .format(info.id, info.size, info.mean_abs_z, info.variance);
    });
    registered<glem::ParamRecommendation>(m, "ParamRecommendation")
        .def("__repr__", [](const glem::ParamRecommendation& recommendation) {
            return py::str("ParamRecommendation(n_partitions={}, min_samples_leaf={})")
                .format(recommendation.n_partitions, recommendation.min_samples_leaf);
        });
    registered<GLEM>(m, "GLEM").def("__repr__", &model_text);
}

}  // namespace

PYBIND11_MODULE(_glem_cpp, m) {
    m.doc() = "glem (Generative Local Expansion Model): native C++ backend of the glem package";
    bind_config(m);
    bind_records(m);
    bind_tree(m);
    bind_model(m);
    bind_functions(m);
    bind_names(m);
    bind_reprs(m);
}
