#include "high/high.h"

#include "high/high_testing.h"
