// Settings by name: every field of GLEMConfig read and written through its
// field name, for callers that hold settings as name/value pairs (keyword
// arguments of the Python module), and the accepted names of every option.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "glem/config.hpp"

namespace glem {

// A setting as a caller without the C++ types holds it. The option settings
// (split_strategy, target_mode, generation_strategy) are names.
using SettingValue = std::variant<bool, int64_t, double, std::string>;

// Every field of GLEMConfig, in declaration order.
const std::vector<std::string>& setting_names();

// Sets one field. An int setting takes an int that fits 32 bits, a float
// setting an int or a float, a bool setting a bool, bandwidth any string and
// an option setting one of its accepted names. Throws std::invalid_argument
// for an unknown setting or option name (the message lists the accepted
// ones) and for a value of the wrong kind; `config` is then unchanged.
void set_setting(GLEMConfig& config, const std::string& name, const SettingValue& value);

// The field's value; an option setting reports its first-listed name. Throws
// std::invalid_argument for an unknown setting name.
SettingValue get_setting(const GLEMConfig& config, const std::string& name);

// Throws std::invalid_argument naming the first setting a fit cannot use:
// n_partitions, min_samples_leaf or max_depth below 1, n_bins outside
// 2 .. 256, a y_weight, l2_regularization, l1_regularization or
// min_split_gain that is negative or not finite, a feature_fraction outside
// (0, 1], a bandwidth parse_bandwidth_scale refuses. Every fit and every load
// of model bytes calls it first.
void check_settings(const GLEMConfig& config);

// Accepted names of each option, in table order: the snake_case name of a
// value first, then its CamelCase one.
std::vector<std::string> reduction_method_names();
std::vector<std::string> generation_strategy_names();
std::vector<std::string> split_strategy_names();
std::vector<std::string> target_mode_names();

// Exact and case-sensitive, like GLEM::parse_reduction_method. Throw
// std::invalid_argument "Unknown split strategy: " or "Unknown target mode: "
// followed by the rejected string.
SplitStrategy parse_split_strategy(const std::string& s);
int32_t parse_target_mode(const std::string& s);

}  // namespace glem
