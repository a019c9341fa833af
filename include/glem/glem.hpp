// Umbrella header: the whole public interface of the library.
#pragma once

#include "glem/config.hpp"
#include "glem/settings.hpp"
#include "glem/thread_pool.hpp"
#include "glem/whitener.hpp"
#include "glem/binner.hpp"
#include "glem/targets.hpp"
#include "glem/partition_tree.hpp"
#include "glem/reduction.hpp"
#include "glem/expander.hpp"
#include "glem/model.hpp"
