#include "model_test_support.hpp"
