#pragma once

#include "glem/config.hpp"
