// The option name tables and the settings-by-name codecs. Both parsers of
// the model read these tables too, so every accepted spelling lives here once.
#include "glem/settings.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <optional>
#include <stdexcept>

#include "glem/model.hpp"

namespace glem {

namespace {

// One accepted spelling and the value it stands for. Several rows may share a value as aliases.
// Row order matters: first_name gives back the first row that holds a value, so the spelling to be
// reported must stand before its aliases.
template <class Value>
struct NamedOption {
    const char* name;
    Value value;
};

// No entry of kSettings uses this table; it serves GLEM::parse_reduction_method and
// reduction_method_names.
constexpr NamedOption<ReductionMethod> kReductionMethods[] = {
    {"centroid_fps", ReductionMethod::CentroidFPS},
    {"CentroidFPS", ReductionMethod::CentroidFPS},
    {"medoid_fps", ReductionMethod::MedoidFPS},
    {"MedoidFPS", ReductionMethod::MedoidFPS},
    {"variance", ReductionMethod::VarianceOrdered},
    {"variance_ordered", ReductionMethod::VarianceOrdered},
    {"VarianceOrdered", ReductionMethod::VarianceOrdered},
    {"stratified", ReductionMethod::Stratified},
    {"Stratified", ReductionMethod::Stratified},
    {"orthant_stratified", ReductionMethod::OrthantStratified},
    {"OrthantStratified", ReductionMethod::OrthantStratified},
    {"kernel_herding", ReductionMethod::KernelHerding},
    {"KernelHerding", ReductionMethod::KernelHerding},
};

// The lower-case spelling comes first in each pair, so get_setting reports BootstrapNoise as
// "bootstrap". A strategy with no row here could be neither set by name nor read back, because
// first_name throws for it.
constexpr NamedOption<GenerationStrategy> kGenerationStrategies[] = {
    {"epanechnikov", GenerationStrategy::Epanechnikov},
    {"Epanechnikov", GenerationStrategy::Epanechnikov},
    {"multivariate_kde", GenerationStrategy::MultivariateKDE},
    {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
    {"bootstrap", GenerationStrategy::BootstrapNoise},
    {"BootstrapNoise", GenerationStrategy::BootstrapNoise},
    {"copula", GenerationStrategy::UnivariateCopula},
    {"UnivariateCopula", GenerationStrategy::UnivariateCopula},
    {"auto", GenerationStrategy::Auto},
    {"Auto", GenerationStrategy::Auto},
    {"simplex_mixup", GenerationStrategy::SimplexMixup},
    {"SimplexMixup", GenerationStrategy::SimplexMixup},
    {"laplace", GenerationStrategy::Laplace},
    {"Laplace", GenerationStrategy::Laplace},
    {"conditional_trees", GenerationStrategy::ConditionalTrees},
    {"ConditionalTrees", GenerationStrategy::ConditionalTrees},
};

constexpr NamedOption<SplitStrategy> kSplitStrategies[] = {
    {"best", Best},
    {"Best", Best},
    {"random", Random},
    {"Random", Random},
};

// The synthetic targets of a fit, by target_mode value.
constexpr NamedOption<int32_t> kTargetModes[] = {
    {"pairwise", 0}, {"Pairwise", 0}, {"hart", 1},    {"Hart", 1},
    {"sum", 2},      {"Sum", 2},      {"pyramid", 3}, {"Pyramid", 3},
};

// Scans for an exact, case-sensitive match: "best" and "Best" are found because both have a row,
// while "BEST" gives nullopt. N is deduced from the array, so a table can grow without a length
// being kept in step.
template <class Value, std::size_t N>
std::optional<Value> find_option(const NamedOption<Value> (&options)[N], const std::string& s) {
    for (const auto& option : options)
        if (s == option.name) return option.value;
    return std::nullopt;
}

// Aliases are listed too, in table order: the split strategies give best, Best, random, Random.
template <class Value, std::size_t N>
std::vector<std::string> names_of(const NamedOption<Value> (&options)[N]) {
    std::vector<std::string> names;
    for (const auto& option : options) names.emplace_back(option.name);
    return names;
}

// The separator goes in only once text is non-empty, so there is none at either end, and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Used by the public parse functions; the codecs go through parse_listing_names instead, whose
// message also lists the spellings.
template <class Value, std::size_t N>
Value parse_option(const NamedOption<Value> (&options)[N], const std::string& s, const char* what) {
    if (const auto value = find_option(options, s)) return *value;
    throw std::invalid_argument(std::string("Unknown ") + what + ": " + s);
}

// The keyword path has no other place to learn the accepted names, so its
// message lists them.
template <class Value, std::size_t N>
Value parse_listing_names(const NamedOption<Value> (&options)[N], const std::string& s, const char* what) {
    if (const auto value = find_option(options, s)) return *value;
    throw std::invalid_argument(std::string("Unknown ") + what + ": " + s + " (accepted: " +
                                joined(names_of(options)) + ")");
}

// The reverse of find_option. Where a value has aliases, the earliest row wins, so target mode 0
// gives "pairwise" and not "Pairwise". The value is cast to an integer for the message because a
// scoped enum has no to_string.
template <class Value, std::size_t N>
std::string first_name(const NamedOption<Value> (&options)[N], Value value, const char* what) {
    for (const auto& option : options)
        if (option.value == value) return option.name;
    throw std::invalid_argument(std::string(what) + " value " +
                                std::to_string(static_cast<int64_t>(value)) + " has no name");
}

// kKinds is indexed by the variant's alternative number, so its order must match the order of the
// types in SettingValue. Reordering one without the other would mislabel values in the error
// messages.
const char* kind_of(const SettingValue& value) {
    static constexpr const char* kKinds[] = {"a bool", "an int", "a float", "a str"};
    return kKinds[value.index()];
}

// Being noreturn matters to the decoders: they dereference the get_if pointer right after a failed
// check would have thrown, and RealCodec::decode ends on this call without a return.
[[noreturn]] void wrong_kind(const std::string& name, const char* expected, const SettingValue& value) {
    throw std::invalid_argument(name + " takes " + expected + ", got " + kind_of(value));
}

// How a field type travels as a SettingValue. Bools are never taken for
// numbers: a True where a count belongs is a mistake, not a 1.
struct IntCodec {
    static SettingValue encode(int32_t v) { return static_cast<int64_t>(v); }
    static int32_t decode(const std::string& name, const SettingValue& value) {
        const int64_t* v = std::get_if<int64_t>(&value);
        if (!v) wrong_kind(name, "an int", value);
        // The range is checked on the 64-bit value, before narrowing: 2147483647 passes, and
        // 2147483648 is refused instead of wrapping to a negative count.
        if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument(name + " " + std::to_string(*v) + " does not fit 32 bits");
        return static_cast<int32_t>(*v);
    }
};

// Takes whole numbers as well, so 1 given for y_weight is stored as 1.0. A bool is a separate
// alternative that get_if does not convert, so it ends in wrong_kind. NaN, infinite and negative
// values pass here; check_settings refuses them.
template <class Real>
struct RealCodec {
    static SettingValue encode(Real v) { return static_cast<double>(v); }
    static Real decode(const std::string& name, const SettingValue& value) {
        if (const double* v = std::get_if<double>(&value)) return static_cast<Real>(*v);
        if (const int64_t* v = std::get_if<int64_t>(&value)) return static_cast<Real>(*v);
        wrong_kind(name, "a float", value);
    }
};

// The strictness runs both ways: an integer 0 or 1 is refused here, just as IntCodec refuses a
// bool.
struct BoolCodec {
    static SettingValue encode(bool v) { return v; }
    static bool decode(const std::string& name, const SettingValue& value) {
        const bool* v = std::get_if<bool>(&value);
        if (!v) wrong_kind(name, "a bool", value);
        return *v;
    }
};

// Returns a reference into value, not a copy, so it must not outlive the SettingValue passed in.
const std::string& text_of(const std::string& name, const SettingValue& value) {
    const std::string* v = std::get_if<std::string>(&value);
    if (!v) wrong_kind(name, "a str", value);
    return *v;
}

// Any text is taken as it is; whether a bandwidth makes sense is left to check_settings.
struct TextCodec {
    static SettingValue encode(const std::string& v) { return v; }
    static std::string decode(const std::string& name, const SettingValue& value) {
        return text_of(name, value);
    }
};

struct SplitStrategyCodec {
    static SettingValue encode(SplitStrategy v) {
        // Every value other than Random behaves as Best.
        return first_name(kSplitStrategies, v == Random ? Random : Best, "split strategy");
    }
    static SplitStrategy decode(const std::string& name, const SettingValue& value) {
        return parse_listing_names(kSplitStrategies, text_of(name, value), "split strategy");
    }
};

struct TargetModeCodec {
    // The fallback keeps first_name from throwing, but reading is then not an exact copy: a stored
    // 7 is reported as "sum", and setting that name back stores 2.
    static SettingValue encode(int32_t v) {
        // Values outside 0 .. 3 behave as the sum target.
        return first_name(kTargetModes, v >= 0 && v <= 3 ? v : 2, "target mode");
    }
    static int32_t decode(const std::string& name, const SettingValue& value) {
        return parse_listing_names(kTargetModes, text_of(name, value), "target mode");
    }
};

// Unlike the split strategy and target mode codecs, this one has no fallback, so encoding a value
// missing from the table throws.
struct GenerationStrategyCodec {
    static SettingValue encode(GenerationStrategy v) {
        return first_name(kGenerationStrategies, v, "generation strategy");
    }
    static GenerationStrategy decode(const std::string& name, const SettingValue& value) {
        return parse_listing_names(kGenerationStrategies, text_of(name, value), "generation strategy");
    }
};

// One row of the settings table: a name and the type-erased access to its field. The setter is
// also given the name so that the codec can put it in its error messages.
struct SettingField {
    const char* name;
    SettingValue (*get)(const GLEMConfig&);
    void (*set)(GLEMConfig&, const std::string&, const SettingValue&);
};

// Builds a row from a pointer to member. As Field and Codec are template arguments, the lambdas
// capture nothing and so convert to plain function pointers. Decoding finishes before the
// assignment, so a refused value leaves the field as it was.
template <auto Field, class Codec>
constexpr SettingField field(const char* name) {
    return {name, [](const GLEMConfig& c) { return Codec::encode(c.*Field); },
            [](GLEMConfig& c, const std::string& n, const SettingValue& v) { c.*Field = Codec::decode(n, v); }};
}

// Row order is the order setting_names reports. A GLEMConfig field can be reached by name only if
// it has a row here, and its codec decides which kinds of value it takes.
const SettingField kSettings[] = {
    field<&GLEMConfig::n_partitions, IntCodec>("n_partitions"),
    field<&GLEMConfig::min_samples_leaf, IntCodec>("min_samples_leaf"),
    field<&GLEMConfig::max_depth, IntCodec>("max_depth"),
    field<&GLEMConfig::n_bins, IntCodec>("n_bins"),
    field<&GLEMConfig::n_threads, IntCodec>("n_threads"),
    field<&GLEMConfig::random_state, IntCodec>("random_state"),
    field<&GLEMConfig::y_weight, RealCodec<double>>("y_weight"),
    field<&GLEMConfig::auto_tune, BoolCodec>("auto_tune"),
    field<&GLEMConfig::bandwidth, TextCodec>("bandwidth"),
    field<&GLEMConfig::split_strategy, SplitStrategyCodec>("split_strategy"),
    field<&GLEMConfig::l2_regularization, RealCodec<double>>("l2_regularization"),
    field<&GLEMConfig::l1_regularization, RealCodec<double>>("l1_regularization"),
    field<&GLEMConfig::target_mode, TargetModeCodec>("target_mode"),
    field<&GLEMConfig::generation_strategy, GenerationStrategyCodec>("generation_strategy"),
    field<&GLEMConfig::skip_expander, BoolCodec>("skip_expander"),
    field<&GLEMConfig::feature_fraction, RealCodec<double>>("feature_fraction"),
    field<&GLEMConfig::min_split_gain, RealCodec<double>>("min_split_gain"),
};

// The reference points into the static table, so it stays valid. An unknown name throws with the
// full list of settings.
const SettingField& find_setting(const std::string& name) {
    for (const SettingField& setting : kSettings)
        if (name == setting.name) return setting;
    throw std::invalid_argument("Unknown setting: " + name + " (accepted: " + joined(setting_names()) + ")");
}

}  // namespace

// The list is built once, on the first call, and later calls share it, so the returned reference
// stays good for later use.
const std::vector<std::string>& setting_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const SettingField& setting : kSettings) all.emplace_back(setting.name);
        return all;
    }();
    return names;
}

// Checks the name, the kind of value and, for integers, the 32-bit fit, but not the setting's own
// limits: n_partitions = 0 is stored here and refused only when check_settings runs.
void set_setting(GLEMConfig& config, const std::string& name, const SettingValue& value) {
    find_setting(name).set(config, name, value);
}

// Named options come back as text, not numbers, in a form that set_setting accepts under the same
// name.
SettingValue get_setting(const GLEMConfig& config, const std::string& name) {
    return find_setting(name).get(config);
}

std::vector<std::string> reduction_method_names() { return names_of(kReductionMethods); }
std::vector<std::string> generation_strategy_names() { return names_of(kGenerationStrategies); }
std::vector<std::string> split_strategy_names() { return names_of(kSplitStrategies); }
std::vector<std::string> target_mode_names() { return names_of(kTargetModes); }

namespace {

// Value can be any streamable type. The stream's default precision applies, so a double is shown
// with six significant digits.
template <class Value>
[[noreturn]] void refuse_setting(const char* name, const std::string& rule, Value value) {
    std::ostringstream message;
    message << name << " must be " << rule << ", got " << value;
    throw std::invalid_argument(message.str());
}

void require_at_least_one(const char* name, int32_t value) {
    if (value < 1) refuse_setting(name, ">= 1", value);
}

// NaN fails every comparison, so it is refused with the negative values.
void require_non_negative(const char* name, double value) {
    // The isfinite test is there for positive infinity, which passes the comparison with zero.
    if (!(value >= 0.0 && std::isfinite(value))) refuse_setting(name, "finite and >= 0", value);
}

}  // namespace

// Throws at the first rule broken, so only one problem is reported at a time. GLEM::from_bytes
// turns std::invalid_argument from here into its own malformed-bytes error, so a new check should
// throw that type too. n_threads, random_state, split_strategy and target_mode are not checked
// here.
void check_settings(const GLEMConfig& config) {
    require_at_least_one("n_partitions", config.n_partitions);
    require_at_least_one("min_samples_leaf", config.min_samples_leaf);
    require_at_least_one("max_depth", config.max_depth);
    Binner::check_n_bins(config.n_bins);
    require_non_negative("y_weight", config.y_weight);
    require_non_negative("l2_regularization", config.l2_regularization);
    require_non_negative("l1_regularization", config.l1_regularization);
    require_non_negative("min_split_gain", config.min_split_gain);
    // Written as a negated range so that NaN is refused as well; 0 is refused and exactly 1 is
    // accepted.
    if (!(config.feature_fraction > 0.0 && config.feature_fraction <= 1.0))
        refuse_setting("feature_fraction", "in (0, 1]", config.feature_fraction);
    // Nothing is kept from this call; it matters only for the exception it may raise on the text.
    parse_bandwidth_scale(config.bandwidth);
}

SplitStrategy parse_split_strategy(const std::string& s) {
    return parse_option(kSplitStrategies, s, "split strategy");
}

int32_t parse_target_mode(const std::string& s) { return parse_option(kTargetModes, s, "target mode"); }

ReductionMethod GLEM::parse_reduction_method(const std::string& s) {
    return parse_option(kReductionMethods, s, "reduction method");
}

GenerationStrategy GLEM::parse_generation_strategy(const std::string& s) {
    return parse_option(kGenerationStrategies, s, "generation strategy");
}

}  // namespace glem
