// The model facade: owns the settings and every fitted component.
#pragma once

#include <string>

#include "glem/config.hpp"

namespace glem {

class GLEM {
public:
    // The model keeps its own copy of the settings; it does no work until fit.
    explicit GLEM(GLEMConfig config = GLEMConfig());

    // Exact, case-sensitive names; anything else throws std::invalid_argument.
    static ReductionMethod parse_reduction_method(const std::string& s);
    static GenerationStrategy parse_generation_strategy(const std::string& s);

    const GLEMConfig& config() const noexcept { return config_; }
    bool is_fitted() const noexcept { return fitted_; }

private:
    GLEMConfig config_;
    bool fitted_ = false;
};

}  // namespace glem
