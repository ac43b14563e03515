#include "high/y.h"
