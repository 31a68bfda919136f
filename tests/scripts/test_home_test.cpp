#include "tests/scripts/script_session.h"
