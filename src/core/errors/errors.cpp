#include "core/errors/errors.hpp"
