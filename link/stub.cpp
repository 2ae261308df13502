#include "ulka_types.h"
