// Everything a check needs: QUARN_CHECK, the assertions and the runner.
#pragma once

#include "assertions.h"
#include "registry.h"
#include "runner.h"
